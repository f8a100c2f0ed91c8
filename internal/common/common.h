#pragma once
// Small shared pieces: logging, times, Base64, UTF-8 and random names.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorbel {

// ---- logging ---------------------------------------------------------------

// Writes one line to standard error: local "2006/01/02 15:04:05 " + msg + "\n".
void logLine(std::string_view msg);

// ---- times -----------------------------------------------------------------

// A wall-clock instant with nanosecond precision and the zone offset it is
// shown in. The default value is the unset time, 0001-01-01T00:00:00Z.
struct Time {
  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01 UTC

  int64_t seconds = kZeroSeconds;  // since the Unix epoch, UTC
  int32_t nanos = 0;               // 0..999999999
  int32_t offset = 0;              // seconds east of UTC

  static Time now();                              // the clock, local offset
  static Time fromUnixMillisLocal(int64_t ms);    // local offset
  static Time fromUnixNanosLocal(int64_t ns);

  bool isZero() const { return seconds == kZeroSeconds && nanos == 0; }
  int64_t unixMillis() const;  // fraction of a millisecond dropped
  int64_t unixNanos() const;
  // Same instant, same offset.
  bool operator==(const Time&) const = default;
};

// Local offset of the machine (TZ decides) at the given instant.
int32_t localOffsetAt(int64_t unixSeconds);

// RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z" for a
// zero offset.
std::string formatRFC3339(const Time& t);
void appendRFC3339(std::string& out, const Time& t);
Result<Time> parseRFC3339(std::string_view s);

// ---- Base64 (standard alphabet, padded) -------------------------------------

std::string base64Encode(std::string_view data);
void appendBase64(std::string& out, std::string_view data);
Result<std::string> base64Decode(std::string_view text);

// ---- UTF-8 -----------------------------------------------------------------

struct Rune {
  int32_t cp;    // code point, or -1 for an invalid byte
  uint32_t len;  // bytes taken (1 for an invalid byte)
};
// Decodes the sequence at the start of s (s must not be empty). Overlong
// forms, surrogates and values above U+10FFFF are invalid.
Rune decodeRune(std::string_view s);
bool validUTF8(std::string_view s);
// Every invalid byte becomes U+FFFD.
std::string toValidUTF8(std::string_view s);
void appendRune(std::string& out, int32_t cp);

// ---- ASCII -----------------------------------------------------------------

// Equal ignoring the case of ASCII letters only.
bool equalFoldASCII(std::string_view a, std::string_view b);
std::string toLowerASCII(std::string_view s);
// 0..15 for a hexadecimal digit of either case, else -1.
int hexDigitValue(char c);

// ---- HTTP header text ---------------------------------------------------------

// A character allowed in header names and parameter names (tchar).
bool isTokenChar(char c);
// Non-empty and made of tchar only.
bool isToken(std::string_view s);
// No control characters but tab: nothing that could end a header line early
// or smuggle in another one.
bool validHeaderValue(std::string_view v);
// "content-type" → "Content-Type"; a name that is not a token stays as it is.
std::string canonicalHeaderKey(std::string_view name);

// ---- random ----------------------------------------------------------------

// n bytes from the cryptographic source as 2n lower-case hex digits.
Result<std::string> randomHex(size_t n);

// ---- misc ------------------------------------------------------------------

// strerror of an errno value, in the lower-case form of our messages.
std::string errnoText(int err);

}  // namespace quorbel

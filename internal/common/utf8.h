#pragma once
// UTF-8: decoding one character, validity, repair, and Unicode white space.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorbel {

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

// White space as Unicode defines it (White_Space): the ASCII set, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isUnicodeSpace(int32_t cp);
// s without Unicode white space at both ends; an invalid byte is not space.
std::string_view trimUnicodeSpace(std::string_view s);

// Text fit for XML 1.0 and HTML content and attribute values: markup
// characters as entities, invalid UTF-8 and the control characters XML
// forbids as U+FFFD.
std::string markupEscaped(std::string_view raw);

}  // namespace quorbel

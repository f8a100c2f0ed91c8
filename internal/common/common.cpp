/*
 * Shared helpers: timestamped stderr logging, Time values taken from the system clock with the
 * local zone offset, RFC 3339 formatting and strict parsing, Base64, UTF-8 checking and repair,
 * quoting for messages, HTTP header text, and random hex names. The time code goes between Unix
 * seconds and calendar dates through day counts, with floorDiv keeping instants before the epoch
 * right. The UTF-8 code is built on decodeRune, whose {-1, 1} result lets validUTF8, toValidUTF8
 * and quote step one byte past any bad byte. The only shared state is the logging mutex.
 */
#include "common/common.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>

namespace quorbel {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Days since 1970-01-01 from a civil date and back (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day ends each year. 146097 is the day count of one
  // 400-year era (400 × 365 + 97 leap days), and 719468 is what this count gives for the epoch
  // date, so that date maps to day 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t y;
  unsigned m, d;
};

Civil civilFromDays(int64_t z) {
  // The inverse of daysFromCivil. It moves day 0 back to the start of the March-based count,
  // splits off whole eras with floor division so that negative days work, and rebuilds year, month
  // and day, putting January and February back into the next year.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

// Rounds toward negative infinity, unlike /. For floorDiv(-1500, 1000) the first quotient is -1;
// the remainder -500 is nonzero and the signs differ, so it returns -2.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Writes v in decimal, padded on the left with zeros to width digits. The sign is not counted, so
// (-5, 4) gives "-0005". Negating through uint64_t keeps the lowest int64_t from overflowing.
void appendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  bool neg = v < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  while (n < width) buf[n++] = '0';
  if (neg) out.push_back('-');
  while (n) out.push_back(buf[--n]);
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12, because it indexes the table directly.
unsigned daysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n digits at s[pos]; false when they are not all digits.
bool readDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Returns -1 for '=' and for any other byte outside the alphabet; base64Decode handles the padding
// before it calls this.
int8_t base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// ---- logging ---------------------------------------------------------------

void logLine(std::string_view msg) {
  // One mutex for all calls keeps lines from different threads from interleaving. It is held only
  // around the write loop.
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(n + msg.size() + 1);
  line.append(prefix, n).append(msg).push_back('\n');
  std::lock_guard lock(mu);
  const char* p = line.data();
  size_t left = line.size();
  // Partial writes are resumed and EINTR is retried. Any other error, or a write of zero bytes,
  // drops the rest of the line without a report.
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

// ---- times -----------------------------------------------------------------

int32_t localOffsetAt(int64_t unixSeconds) {
  // tm_gmtoff is the offset in seconds east of UTC at that instant. A failed conversion gives 0,
  // which formats as Z.
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Time Time::now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fromUnixNanosLocal(ns);
}

Time Time::fromUnixNanosLocal(int64_t ns) {
  Time t;
  // Floor division keeps nanos in [0, 1e9) for instants before the epoch: -1 ns becomes seconds -1
  // and nanos 999999999.
  t.seconds = floorDiv(ns, 1000000000);
  t.nanos = static_cast<int32_t>(ns - t.seconds * 1000000000);
  t.offset = localOffsetAt(t.seconds);
  return t;
}

Time Time::fromUnixMillisLocal(int64_t ms) {
  Time t;
  t.seconds = floorDiv(ms, 1000);
  // fromUnixMillisLocal(-1500) gives seconds -2 and nanos 500000000.
  t.nanos = static_cast<int32_t>((ms - t.seconds * 1000) * 1000000);
  t.offset = localOffsetAt(t.seconds);
  return t;
}

// With nanos in [0, 1e9), as the constructors here produce it, the truncating division also
// floors.
int64_t Time::unixMillis() const { return seconds * 1000 + nanos / 1000000; }
int64_t Time::unixNanos() const { return seconds * 1000000000 + nanos; }

void appendRFC3339(std::string& out, const Time& t) {
  // The wall-clock time is seconds shifted by the offset. Floor division by 86400 leaves secs in
  // [0, 86400) even for negative times.
  int64_t local = t.seconds + t.offset;
  int64_t days = floorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  Civil c = civilFromDays(days);
  appendDigits(out, c.y, 4);
  out.push_back('-');
  appendDigits(out, c.m, 2);
  out.push_back('-');
  appendDigits(out, c.d, 2);
  out.push_back('T');
  appendDigits(out, secs / 3600, 2);
  out.push_back(':');
  appendDigits(out, secs / 60 % 60, 2);
  out.push_back(':');
  appendDigits(out, secs % 60, 2);
  // The fraction keeps nine digits minus trailing zeros: nanos 500000000 prints as .5 and 1500
  // prints as .0000015. Zero nanos print no fraction.
  if (t.nanos != 0) {
    char frac[9];
    int32_t v = t.nanos;
    for (int i = 8; i >= 0; --i, v /= 10) frac[i] = static_cast<char>('0' + v % 10);
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, static_cast<size_t>(len));
  }
  // An offset of 0 prints as Z. Leftover seconds in an offset are dropped, since only hours and
  // minutes are written.
  if (t.offset == 0) {
    out.push_back('Z');
    return;
  }
  int32_t off = t.offset;
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  appendDigits(out, off / 3600, 2);
  out.push_back(':');
  appendDigits(out, off / 60 % 60, 2);
}

std::string formatRFC3339(const Time& t) {
  std::string out;
  // 35 is the longest form with a four-digit year: 19 characters of date and time, 10 of fraction
  // and 6 of offset.
  out.reserve(35);
  appendRFC3339(out, t);
  return out;
}

Result<Time> parseRFC3339(std::string_view s) {
  auto bad = [&] { return fail("parsing time " + quote(s) + " as RFC 3339: bad format"); };
  int y, mo, d, h, mi, se;
  // The first 19 characters must be exactly YYYY-MM-DDTHH:MM:SS, with 'T' in either case. A size
  // of at least 20 leaves room for a zone, so reading s[19] below stays in range.
  if (s.size() < 20 || !readDigits(s, 0, 4, y) || s[4] != '-' || !readDigits(s, 5, 2, mo) ||
      s[7] != '-' || !readDigits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') ||
      !readDigits(s, 11, 2, h) || s[13] != ':' || !readDigits(s, 14, 2, mi) || s[16] != ':' ||
      !readDigits(s, 17, 2, se))
    return bad();
  // A day past the end of its month, leap years included, is refused, and so is a seconds value of
  // 60.
  if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > daysIn(y, static_cast<unsigned>(mo)) ||
      h > 23 || mi > 59 || se > 59)
    return fail("parsing time " + quote(s) + ": value out of range");
  size_t pos = 19;
  int32_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    // Any number of fraction digits is read, but only the first nine count: .1234567891 keeps
    // 123456789 ns. Fewer digits are scaled up, so .5 becomes 500000000.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int32_t offset = 0;
  // A zone is required: Z or z, or ±HH:MM with the colon. Anything after the zone fails the final
  // length check.
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!readDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !readDigits(s, pos + 4, 2, om))
      return bad();
    if (oh > 23 || om > 59) return fail("parsing time " + quote(s) + ": time zone offset out of range");
    // +05:30 gives 19800 and -05:30 gives -19800.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  Time t;
  int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // Subtracting the offset turns the wall-clock time into Unix seconds. The offset is kept so that
  // formatting gives the same zone back, except that -00:00 comes back as Z.
  t.seconds = days * 86400 + h * 3600 + mi * 60 + se - offset;
  t.nanos = nanos;
  t.offset = offset;
  return t;
}

// ---- Base64 ----------------------------------------------------------------

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit value, so three input bytes take
// two lookups instead of four.
struct PairTable {
  char pairs[4096][2];
  constexpr PairTable() : pairs() {
    for (int v = 0; v < 4096; ++v) {
      pairs[v][0] = kBase64Alphabet[v >> 6];
      pairs[v][1] = kBase64Alphabet[v & 63];
    }
  }
};
constexpr PairTable kBase64Pairs;

}  // namespace

void appendBase64(std::string& out, std::string_view data) {
  size_t start = out.size();
  // The new tail is sized for every three-byte group, the last one padded: 4 bytes of data take (4
  // + 2) / 3 × 4 = 8 characters.
  out.resize(start + (data.size() + 2) / 3 * 4);
  char* o = out.data() + start;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size(), i = 0;
  // Each full group is 24 bits, read as two 12-bit halves; each half indexes kBase64Pairs for two
  // characters.
  for (; i + 3 <= n; i += 3, o += 4) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    std::memcpy(o, kBase64Pairs.pairs[v >> 12], 2);
    std::memcpy(o + 2, kBase64Pairs.pairs[v & 0xFFF], 2);
  }
  // A tail of one byte gives two characters and '=='. A tail of two bytes gives three characters
  // and '='.
  if (n - i == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    o[0] = kBase64Alphabet[v >> 18];
    o[1] = kBase64Alphabet[(v >> 12) & 63];
    o[2] = '=';
    o[3] = '=';
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    o[0] = kBase64Alphabet[v >> 18];
    o[1] = kBase64Alphabet[(v >> 12) & 63];
    o[2] = kBase64Alphabet[(v >> 6) & 63];
    o[3] = '=';
  }
}

std::string base64Encode(std::string_view data) {
  std::string out;
  appendBase64(out, data);
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  // Line breaks are ignored, as most encoders wrap long output.
  std::string joined;
  std::string_view s = text;
  if (s.find_first_of("\r\n") != std::string_view::npos) {
    joined.reserve(s.size());
    for (char c : s)
      if (c != '\r' && c != '\n') joined.push_back(c);
    s = joined;
  }
  auto illegal = [](size_t at) { return fail("illegal base64 data at input byte " + std::to_string(at)); };
  // Once line breaks are removed, the length must be a multiple of 4. Ten characters fail at byte
  // 8, where the incomplete group starts. Error offsets count positions in that joined text.
  if (s.size() % 4 != 0) return illegal(s.size() / 4 * 4);
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    // Padding is recognized only in the final group, so an '=' anywhere else fails as an illegal
    // byte. Padded positions shift in zero bits, and each pad drops one output byte.
    int pad = last && s[i + 3] == '=' ? (s[i + 2] == '=' ? 2 : 1) : 0;
    uint32_t acc = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (k >= 4 - static_cast<size_t>(pad)) {
        acc <<= 6;
        continue;
      }
      int8_t v = base64Value(static_cast<unsigned char>(s[i + k]));
      if (v < 0) return illegal(i + k);
      acc = (acc << 6) | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<char>(acc >> 16));
    if (pad < 2) out.push_back(static_cast<char>(acc >> 8));
    if (pad < 1) out.push_back(static_cast<char>(acc));
  }
  return out;
}

// ---- UTF-8 -----------------------------------------------------------------

Rune decodeRune(std::string_view s) {
  // s must hold at least one byte. An invalid or truncated sequence yields {-1, 1}, so callers
  // skip only the first byte and try again at the next.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  unsigned char c = p[0];
  if (c < 0x80) return {c, 1};
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only start overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return {-1, 1};
    return {static_cast<int32_t>(((c & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 2) return {-1, 1};
    unsigned char c1 = p[1];
    // The bounds on the second byte refuse overlong three-byte forms after E0 and the surrogate
    // range after ED.
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(2)) return {-1, 1};
    return {static_cast<int32_t>(((c & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 2) return {-1, 1};
    unsigned char c1 = p[1];
    // After F0 the bound refuses overlong forms, and after F4 it stops at 0x10FFFF. Lead bytes
    // from F5 up fall through to the invalid case.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(2) || !cont(3)) return {-1, 1};
    return {static_cast<int32_t>(((c & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                                 (p[3] & 0x3F)),
            4};
  }
  return {-1, 1};
}

bool validUTF8(std::string_view s) {
  // Bodies are mostly ASCII and can be 64 MiB: runs of ASCII are skipped
  // eight bytes at a time.
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    // A word with no high bit set is eight ASCII bytes. The first word that has one passes control
    // to the byte-by-byte loop and then to decodeRune.
    uint64_t word = 0;
    while (end - p >= 8 && (std::memcpy(&word, p, 8), (word & 0x8080808080808080ULL) == 0)) p += 8;
    while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
    if (p == end) return true;
    Rune r = decodeRune(std::string_view(p, static_cast<size_t>(end - p)));
    if (r.cp < 0) return false;
    p += r.len;
  }
  return true;
}

void appendRune(std::string& out, int32_t cp) {
  // Negative values, values past 0x10FFFF and surrogates are written as 0xFFFD. For example 0xE9
  // gives 0xC3 0xA9, from 0xC0 | 0xE9 >> 6 and 0x80 | 0xE9 & 0x3F.
  if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    // Each failed decode replaces one byte, so a three-byte sequence cut off after two bytes
    // becomes two replacement sequences.
    Rune r = decodeRune(s.substr(i));
    if (r.cp < 0)
      out.append("\xEF\xBF\xBD");
    else
      out.append(s.substr(i, r.len));
    i += r.len;
  }
  return out;
}

// ---- quoting ---------------------------------------------------------------

namespace {

// Code points above 0x7F that are not printable: controls, format
// characters, separators other than the plain space, private use and
// non-characters.
bool printable(int32_t cp) {
  // Everything below 0xA0 counts as not printable. quote only asks about decoded code points from
  // 0x80 up.
  if (cp < 0xA0) return false;
  if (cp == 0xAD || cp == 0x061C || cp == 0x180E || cp == 0x1680 || cp == 0x202F ||
      cp == 0x205F || cp == 0x3000 || cp == 0xFEFF)
    return false;
  if (cp == 0xA0) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  // Matches the last two code points of every plane, such as 0x1FFFE and 0x1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  if (cp >= 0xE0000 && cp <= 0xE007F) return false;
  if (cp >= 0xF0000) return false;
  return true;
}

}  // namespace

// Wraps s in double quotes. Printable text is copied as it is, and backslash, quote, control
// bytes, bad UTF-8 and unprintable code points are escaped.
std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      Rune r = decodeRune(s.substr(i));
      // A byte that does not start a valid sequence is shown as \x with two lowercase hex digits,
      // one byte at a time.
      if (r.cp < 0) {
        out.append("\\x").push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      } else if (printable(r.cp)) {
        out.append(s.substr(i, r.len));
      } else if (r.cp < 0x10000) {
        out.append("\\u");
        for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r.cp >> shift) & 15]);
      } else {
        out.append("\\U");
        for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r.cp >> shift) & 15]);
      }
      i += r.len;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      default:
        // Other control bytes and DEL are shown in hex: 0x01 becomes \x01 and 0x7F becomes \x7f.
        if (c < 0x20 || c == 0x7F) {
          out.append("\\x").push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// ---- ASCII -----------------------------------------------------------------

namespace {
char foldASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (foldASCII(a[i]) != foldASCII(b[i])) return false;
  return true;
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = foldASCII(c);
  return out;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- HTTP header text ---------------------------------------------------------

bool isTokenChar(char c) {
  // The tchar set of HTTP field names: letters, digits and the listed marks.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

bool validHeaderValue(std::string_view v) {
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    // Control bytes other than HT are refused, and so is DEL; bytes from 0x80 up are allowed.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // A name that is not a token comes back unchanged. Otherwise the first character and each
  // character after '-' are upper-cased, and the rest lower-cased. "content-TYPE" gives
  // "Content-Type", and "x-1a" gives "X-1a", because the digit uses up the upper-case turn.
  if (!isToken(out)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// ---- random ----------------------------------------------------------------

Result<std::string> randomHex(size_t n) {
  // n random bytes become 2n lowercase hex characters; n is passed to RAND_bytes as an int.
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1)
    return fail("generate name: random source failed");
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string errnoText(int err) {
  char buf[256];
  // This is the strerror_r that returns a char pointer, which may point into buf or somewhere
  // else.
  const char* msg = strerror_r(err, buf, sizeof buf);
  std::string s = msg ? msg : "unknown error";
  // The first letter is lower-cased so the text can sit inside a longer message, unless the second
  // letter is also upper case. "Permission denied" gives "permission denied", while a message that
  // starts with two capitals stays as it is.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace quorbel

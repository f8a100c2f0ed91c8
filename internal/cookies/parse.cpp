/*
 * Parses Set-Cookie lines and cookie dates, and provides the domain, path and control-character
 * checks that the jar applies. parseSetCookie splits a line at its first ';' into the name-value
 * pair and the attributes, then passes each attribute to applyAttribute. For Expires, that calls
 * parseCookieDate, which cuts the text into tokens at delimiters. Each token goes to
 * readDateToken, which fills at most one of time, day, month and year. Then the date is
 * range-checked and converted to Unix seconds.
 */
#include "cookies/parse.h"

#include <array>
#include <limits>

#include "common/ascii.h"
#include "common/net.h"
#include "cookies/cookies.h"

namespace quorbel::cookies {

namespace {

// WSP of the cookie grammar: SP and HTAB.
std::string_view trimWSP(std::string_view s) { return trimHTTPSpace(s); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ---- cookie-date ------------------------------------------------------------------

bool isDateDelimiter(unsigned char c) {
  // The delimiters are tab, SP through '/', ';' through '@', '[' through '`' and '{' through '~'.
  // Digits, ':' and letters are not delimiters, so "10:18:14" stays one token.
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// 1*max DIGIT at the front of s, followed by nothing or a non-digit; the
// count of digits taken, 0 when s does not start so.
size_t leadingDigits(std::string_view s, size_t min, size_t max, int& value) {
  size_t n = 0;
  value = 0;
  while (n < s.size() && isDigit(s[n])) {
    // More than max digits yields 0, so "12345" is neither a day nor a year, and the value cannot
    // overflow an int.
    if (n == max) return 0;
    value = value * 10 + (s[n] - '0');
    ++n;
  }
  return n >= min ? n : 0;
}

// hms-time: 1*2DIGIT ":" 1*2DIGIT ":" 1*2DIGIT ( non-digit *OCTET )
bool readTime(std::string_view token, int& h, int& m, int& s) {
  size_t n = leadingDigits(token, 1, 2, h);
  if (n == 0 || n >= token.size() || token[n] != ':') return false;
  token.remove_prefix(n + 1);
  n = leadingDigits(token, 1, 2, m);
  if (n == 0 || n >= token.size() || token[n] != ':') return false;
  token.remove_prefix(n + 1);
  return leadingDigits(token, 1, 2, s) != 0;
}

int readMonth(std::string_view token) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  // Only the first three letters are compared, so "June" and "Junk" both give 6.
  if (token.size() < 3) return 0;
  for (size_t i = 0; i < kMonths.size(); ++i)
    if (equalFoldASCII(token.substr(0, 3), kMonths[i])) return static_cast<int>(i) + 1;
  return 0;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : kDays[static_cast<size_t>(m - 1)];
}

// Days since 1970-01-01 of a civil date (Howard Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Example: for 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 584388 +
  // 135080 - 719468 gives 0.
  return era * 146097 + doe - 719468;
}

struct DateParts {
  // A negative hour, day or year, or a month of 0, means that part has not been seen yet. Minute
  // and second are only set together with the hour.
  int hour = -1, minute = 0, second = 0, day = -1, month = 0, year = -1;
};

void readDateToken(std::string_view token, DateParts& p) {
  int h = 0, m = 0, s = 0, v = 0;
  // The slots are tried in the order time, day, month, year, and a filled slot takes no more
  // tokens. For "Wed, 09 Jun 2021 10:18:14 GMT", "09" becomes the day, "Jun" the month, "2021" the
  // year (it is too long for a day) and "10:18:14" the time, while "Wed" and "GMT" match nothing.
  if (p.hour < 0 && readTime(token, h, m, s)) {
    p.hour = h;
    p.minute = m;
    p.second = s;
  } else if (p.day < 0 && leadingDigits(token, 1, 2, v)) {
    p.day = v;
  } else if (p.month == 0 && readMonth(token)) {
    p.month = readMonth(token);
  } else if (p.year < 0 && leadingDigits(token, 2, 4, v)) {
    p.year = v;
  }
}

// ---- attributes -------------------------------------------------------------------

std::optional<int64_t> readMaxAge(std::string_view v) {
  if (v.empty() || !(isDigit(v.front()) || v.front() == '-')) return std::nullopt;
  const bool negative = v.front() == '-';
  std::string_view digits = negative ? v.substr(1) : v;
  if (digits.empty()) return std::nullopt;
  int64_t n = 0;
  // Before each digit, a value above kCap is pulled back to kCap, so n * 10 + digit stays within
  // int64_t. An overlong Max-Age therefore gives a huge age rather than overflowing.
  constexpr int64_t kCap = std::numeric_limits<int64_t>::max() / 10 - 10;
  for (char c : digits) {
    if (!isDigit(c)) return std::nullopt;
    n = n > kCap ? kCap : n * 10 + (c - '0');
  }
  return negative ? -n : n;
}

void applyAttribute(ParsedCookie& c, std::string_view name, std::string_view value) {
  // An oversized value drops the whole attribute, as if it were absent.
  if (value.size() > kMaxAttributeValueBytes) return;
  if (equalFoldASCII(name, "expires")) {
    // An unreadable Expires leaves any earlier one in place.
    if (auto at = parseCookieDate(value)) c.expires = *at;
  } else if (equalFoldASCII(name, "max-age")) {
    if (auto age = readMaxAge(value)) c.maxAge = *age;
  } else if (equalFoldASCII(name, "domain")) {
    if (value.empty()) return;
    // ".Example.COM" becomes "example.com", while an empty Domain was ignored above.
    if (value.front() == '.') value.remove_prefix(1);
    c.domain = toLowerASCII(value);
  } else if (equalFoldASCII(name, "path")) {
    // A path not starting with '/' becomes empty, which makes cookieFor fall back to the default
    // path.
    c.path = !value.empty() && value.front() == '/' ? std::string(value) : std::string();
  } else if (equalFoldASCII(name, "secure")) {
    c.secure = true;
  } else if (equalFoldASCII(name, "httponly")) {
    c.httpOnly = true;
  } else if (equalFoldASCII(name, "samesite")) {
    // An unknown value resets SameSite to the default, even after an earlier valid one.
    c.sameSite.clear();
    for (std::string_view known : {kSameSiteStrict, kSameSiteLax, kSameSiteNone})
      if (equalFoldASCII(value, known)) c.sameSite = known;
  }
}

}  // namespace

bool hasCookieControl(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != 0x09) || c == 0x7F) return true;
  return false;
}

std::optional<int64_t> parseCookieDate(std::string_view text) {
  DateParts p;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isDateDelimiter(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !isDateDelimiter(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) readDateToken(text.substr(start, i - start), p);
  }
  // Two-digit years map to 1970 through 2069, so "21" becomes 2021 and "85" becomes 1985.
  if (p.year >= 70 && p.year <= 99) p.year += 1900;
  if (p.year >= 0 && p.year <= 69) p.year += 2000;
  if (p.hour < 0 || p.day < 0 || p.month == 0 || p.year < 0) return std::nullopt;
  if (p.day < 1 || p.day > 31 || p.year < 1601 || p.hour > 23 || p.minute > 59 || p.second > 59) return std::nullopt;
  // This refuses days the month lacks, such as Feb 29 in 2023.
  if (p.day > daysInMonth(p.year, p.month)) return std::nullopt;
  return daysFromCivil(p.year, p.month, p.day) * 86400 + p.hour * 3600 + p.minute * 60 + p.second;
}

std::optional<ParsedCookie> parseSetCookie(std::string_view line) {
  // A control character anywhere refuses the whole line.
  if (line.size() > kMaxSetCookieBytes || hasCookieControl(line)) return std::nullopt;
  size_t semi = line.find(';');
  std::string_view pair = line.substr(0, semi);
  std::string_view attributes = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
  ParsedCookie c;
  size_t eq = pair.find('=');
  // With no '=', the whole trimmed pair is the value and the name stays empty.
  if (eq == std::string_view::npos) {
    c.value = std::string(trimWSP(pair));
  } else {
    c.name = std::string(trimWSP(pair.substr(0, eq)));
    c.value = std::string(trimWSP(pair.substr(eq + 1)));
  }
  if (c.name.size() + c.value.size() > kMaxNameValueBytes) return std::nullopt;
  if (c.name.empty() && c.value.empty()) return std::nullopt;
  while (!attributes.empty()) {
    semi = attributes.find(';');
    std::string_view av = attributes.substr(0, semi);
    attributes = semi == std::string_view::npos ? std::string_view() : attributes.substr(semi + 1);
    eq = av.find('=');
    std::string_view name = trimWSP(av.substr(0, eq));
    // An attribute without '=' gets an empty value, which is all Secure and HttpOnly need.
    std::string_view value = eq == std::string_view::npos ? std::string_view() : trimWSP(av.substr(eq + 1));
    applyAttribute(c, name, value);
  }
  return c;
}

bool domainMatch(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  if (isIPLiteral(host) || domain.empty() || host.size() <= domain.size()) return false;
  return host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool pathMatch(std::string_view requestPath, std::string_view cookiePath) {
  if (!requestPath.starts_with(cookiePath)) return false;
  if (requestPath.size() == cookiePath.size()) return true;
  // "/docs" matches "/docs" and "/docs/a" but not "/docsx".
  return cookiePath.ends_with('/') || requestPath[cookiePath.size()] == '/';
}

std::string defaultPath(std::string_view requestPath) {
  if (requestPath.empty() || requestPath.front() != '/') return "/";
  size_t last = requestPath.rfind('/');
  // "/a" gives "/" and "/a/b" gives "/a".
  if (last == 0) return "/";
  return std::string(requestPath.substr(0, last));
}

}  // namespace quorbel::cookies

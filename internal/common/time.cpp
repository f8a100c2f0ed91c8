/*
 * Converts between Time values and RFC 3339 text. To format, it adds the offset to the UTC
 * seconds, splits the result into days and seconds of the day with floorDiv, and maps the days to
 * a date with civilFromDays. To parse, it checks the fixed layout, maps the date to days with
 * daysFromCivil and subtracts the offset. Local offsets come from localtime_r, so the process's TZ
 * decides them.
 */
#include "common/time.h"

#include <chrono>
#include <ctime>

namespace quorbel {

namespace {

// Days since 1970-01-01 from a civil date and back (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March so the leap day ends the year; 719468 is the day count from 0000-03-01
  // to 1970-01-01, so 1970-01-01 (y=1969, doy=306, doe=135080, era=4) gives 0.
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
  // Inverse of daysFromCivil: it moves day 0 to 0000-03-01, finds the 400-year era and the year
  // within it net of leap days, then the March-based month, and puts January and February into the
  // following year.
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

// Rounds toward negative infinity: floorDiv(-1, 1000) is -1 where / gives 0, which keeps nanos and
// the seconds of a day nonnegative before 1970.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void appendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  bool neg = v < 0;
  // Negating as unsigned keeps the most negative int64 representable; buf is filled low digit
  // first and read back reversed, so -5 at width 4 gives "-0005".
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

}  // namespace

int32_t localOffsetAt(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // A failed conversion gives offset 0, which the formatter shows as Z.
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Time Time::now() {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return fromUnixNanosLocal(ns);
}

Time Time::fromUnixNanosLocal(int64_t ns) {
  Time t;
  t.seconds = floorDiv(ns, 1000000000);
  t.nanos = static_cast<int32_t>(ns - t.seconds * 1000000000);
  t.offset = localOffsetAt(t.seconds);
  return t;
}

Time Time::fromUnixMillisLocal(int64_t ms) {
  Time t;
  t.seconds = floorDiv(ms, 1000);
  // For example, ms = -1 gives seconds -1 and nanos 999000000.
  t.nanos = static_cast<int32_t>((ms - t.seconds * 1000) * 1000000);
  t.offset = localOffsetAt(t.seconds);
  return t;
}

int64_t Time::unixMillis() const { return seconds * 1000 + nanos / 1000000; }
int64_t Time::unixNanos() const { return seconds * 1000000000 + nanos; }

void appendRFC3339(std::string& out, const Time& t) {
  // The offset is added first so the printed fields are local: seconds 0 at offset 19800 prints
  // 1970-01-01T05:30:00+05:30.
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
  if (t.nanos != 0) {
    char frac[9];
    int32_t v = t.nanos;
    // All nine digits are written right-aligned and trailing zeros dropped: nanos 123000 prints
    // .000123, and 500000000 prints .5.
    for (int i = 8; i >= 0; --i, v /= 10) frac[i] = static_cast<char>('0' + v % 10);
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, static_cast<size_t>(len));
  }
  if (t.offset == 0) {
    out.push_back('Z');
    return;
  }
  int32_t off = t.offset;
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  // Only the hours and minutes of the offset are written; any seconds in it are dropped.
  appendDigits(out, off / 3600, 2);
  out.push_back(':');
  appendDigits(out, off / 60 % 60, 2);
}

std::string formatRFC3339(const Time& t) {
  std::string out;
  out.reserve(35);
  appendRFC3339(out, t);
  return out;
}

Result<Time> parseRFC3339(std::string_view s) {
  auto bad = [&] { return fail("parsing time " + quote(s) + " as RFC 3339: bad format"); };
  int y, mo, d, h, mi, se;
  // Twenty characters is the shortest valid form (YYYY-MM-DDTHH:MM:SSZ), so every fixed index
  // here, and s[19] below, is in range.
  if (s.size() < 20 || !readDigits(s, 0, 4, y) || s[4] != '-' || !readDigits(s, 5, 2, mo) || s[7] != '-' ||
      !readDigits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !readDigits(s, 11, 2, h) || s[13] != ':' ||
      !readDigits(s, 14, 2, mi) || s[16] != ':' || !readDigits(s, 17, 2, se))
    return bad();
  // Day limits follow the month and leap year, so 2023-02-29 is out of range; a leap second (:60)
  // is rejected too.
  if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > daysIn(y, static_cast<unsigned>(mo)) || h > 23 ||
      mi > 59 || se > 59)
    return fail("parsing time " + quote(s) + ": value out of range");
  size_t pos = 19;
  int32_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped; fewer than nine are scaled up below, so .5
      // becomes 500000000.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!readDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !readDigits(s, pos + 4, 2, om))
      return bad();
    if (oh > 23 || om > 59) return fail("parsing time " + quote(s) + ": time zone offset out of range");
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  Time t;
  int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // Subtracting the offset gives UTC, so 2000-01-01T01:00:00+01:00 has the same seconds as
  // 2000-01-01T00:00:00Z; offset is kept so formatting writes +01:00 again.
  t.seconds = days * 86400 + h * 3600 + mi * 60 + se - offset;
  t.nanos = nanos;
  t.offset = offset;
  return t;
}

}  // namespace quorbel

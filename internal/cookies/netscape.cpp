/*
 * Reads and writes one line of the Netscape cookie file. readNetscapeLine strips a trailing CR and
 * the HttpOnly marker, splits the rest at tabs into six or seven fields, reads the flags and the
 * expiry, and fills a Cookie without applying any jar rule. appendNetscapeLine goes the other way,
 * writing the same fields in the same order, and refuses any cookie that has no expiry or whose
 * name, value or path would break the tab and line layout.
 */
#include "cookies/netscape.h"

#include <array>
#include <charconv>
#include <cstdint>

namespace quorbel::cookies {

namespace {

// curl puts this before the line of an HttpOnly cookie; without it, a leading '#' makes the line a
// comment.
constexpr std::string_view kHttpOnlyPrefix = "#HttpOnly_";

std::optional<bool> readFlag(std::string_view s) {
  if (s == "TRUE") return true;
  if (s == "FALSE") return false;
  return std::nullopt;
}

std::optional<int64_t> readExpires(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A leading '-', trailing text such as "12x" and a number too large for int64_t all fail here.
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// Splits at every tab (an empty field stays a field); false when there are
// not 6 or 7 fields (curl writes 7; 6 is a cookie with an empty value).
bool splitFields(std::string_view line, std::array<std::string_view, 7>& f) {
  size_t n = 0;
  while (true) {
    // The check comes before each store, so an eighth field returns false instead of writing past
    // the array.
    if (n == f.size()) return false;
    size_t tab = line.find('\t');
    f[n++] = line.substr(0, tab);
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  // With six fields the value is empty.
  if (n == 6) f[6] = {};
  return n >= 6;
}

}  // namespace

LineKind readNetscapeLine(std::string_view line, Cookie& out) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  const bool httpOnly = line.starts_with(kHttpOnlyPrefix);
  if (httpOnly) line.remove_prefix(kHttpOnlyPrefix.size());
  // The marker is stripped before the comment test, so a "#HttpOnly_" line is read as a cookie and
  // not skipped.
  if (!httpOnly && (line.empty() || line.front() == '#')) return LineKind::ignorable;
  if (line.size() > kMaxSetCookieBytes) return LineKind::garbage;
  std::array<std::string_view, 7> f;
  if (!splitFields(line, f)) return LineKind::garbage;
  auto subdomains = readFlag(f[1]);
  auto secure = readFlag(f[3]);
  auto expires = readExpires(f[4]);
  if (!subdomains || !secure || !expires || f[0].empty()) return LineKind::garbage;
  Cookie c;
  c.domain = std::string(f[0].starts_with('.') ? f[0].substr(1) : f[0]);
  c.hostOnly = !*subdomains;
  c.path = std::string(f[2]);
  c.secure = *secure;
  // An expiry of 0 leaves expires unset, which makes it a session cookie.
  if (*expires != 0) c.expires = *expires;
  c.name = std::string(f[5]);
  c.value = std::string(f[6]);
  c.httpOnly = httpOnly;
  out = std::move(c);
  return LineKind::cookie;
}

bool appendNetscapeLine(std::string& out, const Cookie& c) {
  auto unwritable = [](const std::string& s) { return s.find_first_of("\t\r\n") != std::string::npos; };
  // Only cookies with an expiry are written; the domain is not checked for tabs.
  if (!c.expires || unwritable(c.name) || unwritable(c.value) || unwritable(c.path)) return false;
  if (c.httpOnly) out += kHttpOnlyPrefix;
  if (!c.hostOnly) out += '.';
  out.append(c.domain).append(c.hostOnly ? "\tFALSE\t" : "\tTRUE\t");
  out.append(c.path).append(c.secure ? "\tTRUE\t" : "\tFALSE\t");
  out.append(std::to_string(*c.expires)).append("\t");
  out.append(c.name).append("\t").append(c.value).append("\n");
  return true;
}

}  // namespace quorbel::cookies

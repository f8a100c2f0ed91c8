#pragma once
// The Set-Cookie reader and the cookie-date reader (RFC 6265bis 5.1.1 and
// 5.6), and the matching rules of domains and paths. Internal to the
// package.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorbel::cookies {

// What one Set-Cookie line says, before the rules of the store apply.
struct ParsedCookie {
  std::string name;
  std::string value;
  std::optional<int64_t> expires;     // Unix seconds, from Expires
  std::optional<int64_t> maxAge;      // seconds, from Max-Age
  std::optional<std::string> domain;  // lower case, leading dot dropped; never empty
  std::optional<std::string> path;    // empty: the default path
  bool secure = false;
  bool httpOnly = false;
  std::string sameSite;  // "Strict", "Lax", "None" or empty
};

// A CTL other than HTAB: a line holding one is ignored whole.
bool hasCookieControl(std::string_view s);

// The cookie a Set-Cookie line describes; none for a line a browser
// ignores (control characters, name and value over the limit, both empty).
std::optional<ParsedCookie> parseSetCookie(std::string_view line);

// A cookie-date as Unix seconds; none when it is no date.
std::optional<int64_t> parseCookieDate(std::string_view text);

// host lies at or under domain (both lower case); an IP address matches
// only itself.
bool domainMatch(std::string_view host, std::string_view domain);

// The cookie path cookiePath covers requestPath.
bool pathMatch(std::string_view requestPath, std::string_view cookiePath);

// The path a cookie without a Path attribute gets from the request path.
std::string defaultPath(std::string_view requestPath);

}  // namespace quorbel::cookies

#pragma once
// The cookie jar of a workspace: what Set-Cookie lines store and what the
// Cookie header of a request carries, by the rules browsers follow
// (RFC 6265bis): domain and host-only matching, paths, Secure, HttpOnly,
// SameSite, expiry, public suffixes refused as cookie domains, and the
// browsers' limits. It reads and writes the Netscape cookie file that curl
// reads with -b.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/time.h"
#include "model/model.h"

namespace quorbel::cookies {

// The browsers' bounds: name and value together, one attribute's value, the
// cookies of one site (registrable domain) and of the whole jar.
inline constexpr size_t kMaxNameValueBytes = 4096;
inline constexpr size_t kMaxAttributeValueBytes = 1024;
inline constexpr size_t kMaxCookiesPerSite = 180;
inline constexpr size_t kMaxCookies = 3000;
// The most a Set-Cookie line, a cookie file and one line of it may hold.
inline constexpr size_t kMaxSetCookieBytes = 8192;
inline constexpr size_t kMaxFileBytes = size_t{16} << 20;

// SameSite as the Set-Cookie said it; kSameSiteDefault when it said none
// or something else.
inline constexpr std::string_view kSameSiteDefault = "";
inline constexpr std::string_view kSameSiteStrict = "Strict";
inline constexpr std::string_view kSameSiteLax = "Lax";
inline constexpr std::string_view kSameSiteNone = "None";

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;  // lower case, without a leading dot
  std::string path;
  std::optional<int64_t> expires;  // Unix seconds; none: a session cookie
  bool hostOnly = true;
  bool secure = false;
  bool httpOnly = false;
  std::string sameSite;  // one of the kSameSite values
  int64_t created = 0;   // Unix seconds
  bool operator==(const Cookie&) const = default;
};

// What reading a cookie file found: the cookies taken and the lines that
// were no cookie (comments, blank lines and expired cookies are neither).
struct FileReport {
  size_t loaded = 0;
  size_t skipped = 0;
};

// A thread-safe jar. Its one lock is never held across I/O: the owner reads
// and writes the file text outside it.
class Jar {
 public:
  Jar();
  ~Jar();
  Jar(const Jar&) = delete;
  Jar& operator=(const Jar&) = delete;

  // Stores what the Set-Cookie lines of a response to url say; returns the
  // cookies stored or deleted, in line order, without their values. Lines
  // the rules refuse are ignored, as a browser ignores them.
  std::vector<model::CookieSet> store(std::string_view url, std::span<const std::string> setCookieLines, Time now);

  // The Cookie header value for a request to url; empty when no cookie
  // applies. Longer paths come first, then earlier creation.
  std::string header(std::string_view url, Time now);

  // The live cookies, optionally those whose domain equals or lies under
  // domain; sorted by domain, path and name.
  std::vector<Cookie> list(std::string_view domain = {}, Time now = Time::now()) const;
  // Adds or replaces a cookie as the user gives it; a domain that is a
  // public suffix, an empty or oversized name and value, a control
  // character or a path not starting with "/" fail.
  Status add(Cookie c, Time now);
  // Removes the cookies of domain (exactly; with path and name when they are
  // not empty); returns how many.
  size_t remove(std::string_view domain, std::string_view path = {}, std::string_view name = {});
  void clear();

  // Adds the cookies of a Netscape cookie file. A file with more unreadable
  // cookie lines than readable ones (expired cookies are readable), or
  // larger than kMaxFileBytes, is damaged: an error, and nothing is added,
  // so that the caller can set it aside. Expiry 0 reads as a session cookie.
  Result<FileReport> readNetscape(std::string_view text, Time now);
  // The persistent cookies that are still live, as a Netscape cookie file.
  // SameSite has no place in that format and is not written; a cookie whose
  // name or value holds a tab cannot be written either.
  std::string writeNetscape(Time now) const;

  // One more for every change the cookie file would show (sending cookies
  // changes nothing): the owner writes when it moved.
  uint64_t changes() const;
  size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorbel::cookies

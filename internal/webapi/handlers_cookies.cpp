// The workspace's cookie jar over the API: list, add or replace, delete; and
// the jar an execution uses when the settings keep cookies.

#include <boost/url/parse.hpp>
#include <set>

#include "common/ascii.h"
#include "cookies/cookies.h"
#include "store/cookie_file.h"
#include "webapi/envelope.h"
#include "webapi/events.h"
#include "webapi/handlers.h"
#include "webapi/hub.h"
#include "webapi/state.h"

namespace quorbel::webapi {

namespace {

// A cookie as the API shows and takes it; "expires" absent: a session cookie.
struct CookieRecord {
  std::string Name;
  std::string Value;
  std::string Domain;
  std::string Path;
  // A zero Time stands for a session cookie and is left out of the JSON.
  Time Expires;
  bool HostOnly = false;
  bool Secure = false;
  bool HttpOnly = false;
  std::string SameSite;
};
constexpr auto jsonFields(std::type_identity<CookieRecord>) {
  using json::field;
  return std::tuple{field("name", &CookieRecord::Name),
                    field("value", &CookieRecord::Value),
                    field("domain", &CookieRecord::Domain),
                    field("path", &CookieRecord::Path),
                    field("expires", &CookieRecord::Expires, json::kOmitEmpty),
                    field("hostOnly", &CookieRecord::HostOnly),
                    field("secure", &CookieRecord::Secure),
                    field("httpOnly", &CookieRecord::HttpOnly),
                    field("sameSite", &CookieRecord::SameSite, json::kOmitEmpty)};
}

CookieRecord recordOf(const cookies::Cookie& c) {
  CookieRecord r{c.name, c.value, c.domain, c.path, {}, c.hostOnly, c.secure, c.httpOnly, c.sameSite};
  // A cookie's expiry is in unix seconds and Time takes milliseconds, so expires 90 becomes 90000
  // ms. A cookie without an expiry keeps the zero Time.
  if (c.expires) r.Expires = Time::fromUnixMillisLocal(*c.expires * 1000);
  return r;
}

cookies::Cookie cookieOf(const CookieRecord& r) {
  cookies::Cookie c;
  c.name = r.Name;
  c.value = r.Value;
  c.domain = r.Domain;
  // An empty path becomes "/".
  c.path = r.Path.empty() ? "/" : r.Path;
  // Only a nonzero Expires sets an expiry, so a record without one adds a session cookie.
  if (!r.Expires.isZero()) c.expires = r.Expires.seconds;
  c.hostOnly = r.HostOnly;
  c.secure = r.Secure;
  c.httpOnly = r.HttpOnly;
  c.sameSite = r.SameSite;
  return c;
}

void announce(const Deps& d, std::string domain) {
  // Marks the cookie file as changed, then tells the clients which domain changed; each call
  // announces one domain.
  d.cookieFile.changed();
  d.hub.broadcast(kCookiesChanged, CookiesChanged{std::move(domain)});
}

}  // namespace

cookies::Jar* workspaceJar(const Deps& d) {
  // Null when the settings keep no cookies; otherwise, the jar held by the cookie file.
  if (!d.state.keepsCookies()) return nullptr;
  return &d.cookieFile.jar();
}

void cookiesStored(const Deps& d, const model::Response& resp) {
  if (!resp.CookiesSet) return;
  // The set drops repeated domains. Two cookies for a.test and one for b.test give two
  // announcements, in sorted order.
  std::set<std::string> domains;
  for (const auto& c : *resp.CookiesSet) domains.insert(c.Domain);
  for (const auto& domain : domains) announce(d, domain);
}

void cookiesChangedBy(const Deps& d, std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  // The host is lowercased. A URL that does not parse is announced as an empty domain, which
  // stands for every domain.
  announce(d, u ? toLowerASCII(u->encoded_host_address()) : std::string());
}

void handleListCookies(const Deps& d, ApiRequest& req, ApiResponse& res) {
  std::vector<CookieRecord> out;
  // The list, save and delete endpoints use the cookie file's jar directly, whether or not the
  // settings keep cookies.
  for (const auto& c : d.cookieFile.jar().list(req.queryValue("domain"))) out.push_back(recordOf(c));
  writeJSON(res, 200, out);
}

void handleSaveCookie(const Deps& d, ApiRequest& req, ApiResponse& res) {
  CookieRecord in;
  if (auto st = readJSON(req, in); !st) return writeError(res, 400, st.error());
  if (in.Name.empty()) return writeError(res, 400, Error{"name required"});
  if (in.Domain.empty()) return writeError(res, 400, Error{"domain required"});
  cookies::Cookie c = cookieOf(in);
  // The domain is copied for the announcement before the cookie moves into add. A cookie the jar
  // refuses answers 400 and announces nothing.
  std::string domain = c.domain;
  if (auto st = d.cookieFile.jar().add(std::move(c), Time::now()); !st) return writeError(res, 400, st.error());
  announce(d, std::move(domain));
  writeNoContent(res);
}

void handleDeleteCookies(const Deps& d, ApiRequest& req, ApiResponse& res) {
  std::string domain = req.queryValue("domain");
  std::string path = req.queryValue("path"), name = req.queryValue("name");
  // Example: ?name=sid without a domain answers 400, while a request with no query at all clears
  // the whole jar.
  if (domain.empty() && (!path.empty() || !name.empty()))
    return writeError(res, 400, Error{"domain required with path or name"});
  cookies::Jar& jar = d.cookieFile.jar();
  if (domain.empty())
    jar.clear();
  else
    jar.remove(domain, path, name);
  // After a clear the domain is empty, which announces every domain.
  announce(d, std::move(domain));
  writeNoContent(res);
}

}  // namespace quorbel::webapi

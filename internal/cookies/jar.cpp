#include <libpsl.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "common/ascii.h"
#include "common/net.h"
#include "cookies/cookies.h"
#include "cookies/netscape.h"
#include "cookies/parse.h"

namespace quorbel::cookies {

namespace {

namespace urls = boost::urls;

// Browsers keep no cookie longer than 400 days (RFC 6265bis 5.6.1, 5.6.2).
constexpr int64_t kMaxLifetimeSeconds = int64_t{400} * 86400;
// The expiry of a cookie that deletes its namesake (Max-Age of 0 or less).
constexpr int64_t kEarliest = std::numeric_limits<int64_t>::min();

struct PslFree {
  void operator()(psl_ctx_t* p) const { psl_free(p); }
};

// The public suffix list: the system's newest, else the one built into
// libpsl; loaded once, then only read.
const psl_ctx_t* suffixList() {
  static const std::unique_ptr<psl_ctx_t, PslFree> latest(psl_latest(nullptr));
  return latest ? latest.get() : psl_builtin();
}

// Unknown top-level names count as public suffixes too (the list's "*"
// rule), as in browsers: "localhost" or "test" is no cookie domain.
bool publicSuffix(const std::string& domain) {
  const psl_ctx_t* list = suffixList();
  if (!list) return domain.find('.') == std::string::npos;
  return psl_is_public_suffix2(list, domain.c_str(), PSL_TYPE_ANY) != 0;
}

// The site a domain belongs to, whose cookies share one limit: its
// registrable domain, or the domain itself for an address or a suffix.
std::string siteOf(const std::string& domain) {
  const psl_ctx_t* list = suffixList();
  if (!list || isIPLiteral(domain)) return domain;
  const char* site = psl_registrable_domain(list, domain.c_str());
  return site ? std::string(site) : domain;
}

bool asciiOnly(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool expired(const Cookie& c, int64_t now) { return c.expires && *c.expires <= now; }

Time unixTime(int64_t seconds) {
  Time t;
  t.seconds = seconds;
  return t;
}

// What a request URL tells the rules: its host, path and whether it is a
// secure channel.
struct Target {
  std::string host;
  std::string path;
  bool secure = false;
};

std::optional<Target> targetOf(std::string_view url) {
  auto u = urls::parse_uri(url);
  if (!u || !u->has_authority()) return std::nullopt;
  Target t;
  const std::string scheme = toLowerASCII(u->scheme());
  t.secure = scheme == "https" || scheme == "wss";
  t.host = u->host_type() == urls::host_type::ipv6 ? std::string(u->host_address()) : toLowerASCII(u->encoded_host());
  if (t.host.ends_with('.')) t.host.pop_back();
  t.path = u->encoded_path();
  if (t.host.empty()) return std::nullopt;
  return t;
}

bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFoldASCII(s.substr(0, prefix.size()), prefix);
}

// The name prefixes' promises (RFC 6265bis 4.1.3): "__Secure-" only with
// Secure, "__Host-" also host-only with the path "/".
bool keepsPrefixRules(const Cookie& c) {
  if (c.name.empty()) return !hasPrefix(c.value, "__Secure-") && !hasPrefix(c.value, "__Host-");
  if (hasPrefix(c.name, "__Secure-")) return c.secure;
  if (hasPrefix(c.name, "__Host-")) return c.secure && c.hostOnly && c.path == "/";
  return true;
}

std::optional<int64_t> expiryOf(const ParsedCookie& p, int64_t now) {
  const int64_t latest = now + kMaxLifetimeSeconds;
  if (p.maxAge) return *p.maxAge <= 0 ? kEarliest : now + std::min(*p.maxAge, kMaxLifetimeSeconds);
  if (p.expires) return std::min(*p.expires, latest);
  return std::nullopt;
}

// Where a cookie lives (RFC 6265bis 5.7, steps 5 and 6): a Domain
// attribute naming a public suffix or an address is the request host's own
// (host-only) when it equals that host and refused otherwise; any other
// must be the host or lie above it.
bool placeDomain(Cookie& c, std::optional<std::string> attribute, const std::string& host) {
  if (!attribute || (*attribute == host && (isIPLiteral(host) || publicSuffix(host)))) {
    c.domain = host;
    c.hostOnly = true;
    return true;
  }
  if (!asciiOnly(*attribute) || publicSuffix(*attribute) || !domainMatch(host, *attribute)) return false;
  c.domain = std::move(*attribute);
  c.hostOnly = false;
  return true;
}

// The cookie a parsed line makes for a response from t, by the rules that
// need no stored cookie; none when a browser would ignore it.
std::optional<Cookie> cookieFor(ParsedCookie p, const Target& t, int64_t now) {
  Cookie c;
  if (p.secure && !t.secure) return std::nullopt;
  if (!placeDomain(c, std::move(p.domain), t.host)) return std::nullopt;
  c.name = std::move(p.name);
  c.value = std::move(p.value);
  c.path = p.path && !p.path->empty() ? std::move(*p.path) : defaultPath(t.path);
  c.expires = expiryOf(p, now);
  c.secure = p.secure;
  c.httpOnly = p.httpOnly;
  c.sameSite = std::move(p.sameSite);
  c.created = now;
  if (c.sameSite == kSameSiteNone && !c.secure) return std::nullopt;
  if (!keepsPrefixRules(c)) return std::nullopt;
  return c;
}

// The checks of a cookie that comes whole (from the user or a file): it
// must be one a response could have set, and one the Cookie header can
// carry.
Status checkWhole(Cookie& c) {
  c.domain = toLowerASCII(c.domain.starts_with('.') ? std::string_view(c.domain).substr(1) : c.domain);
  if (c.path.empty()) c.path = "/";
  if (c.name.empty() && c.value.empty()) return fail("cookie has no name and no value");
  if (c.name.size() + c.value.size() > kMaxNameValueBytes) return fail("cookie name and value exceed 4096 bytes");
  if (hasCookieControl(c.name) || hasCookieControl(c.value)) return fail("cookie holds a control character");
  if (c.name.find_first_of(";=") != std::string::npos || c.value.find(';') != std::string::npos)
    return fail("cookie name or value holds a separator");
  if (c.domain.empty() || !(isHostName(c.domain) || isIPLiteral(c.domain)))
    return fail("invalid cookie domain " + quote(c.domain));
  if (!c.hostOnly && publicSuffix(c.domain)) return fail("cookie domain " + quote(c.domain) + " is a public suffix");
  if (!c.path.starts_with('/') || c.path.size() > kMaxAttributeValueBytes || hasCookieControl(c.path))
    return fail("invalid cookie path " + quote(c.path));
  if (c.sameSite != kSameSiteDefault && c.sameSite != kSameSiteStrict && c.sameSite != kSameSiteLax &&
      c.sameSite != kSameSiteNone)
    return fail("invalid samesite " + quote(c.sameSite));
  return {};
}

model::CookieSet reportOf(const Cookie& c, bool deleted) {
  model::CookieSet r;
  r.Name = c.name;
  r.Domain = c.domain;
  r.Path = c.path;
  if (c.expires && !deleted) r.Expires = unixTime(*c.expires);
  r.Secure = c.secure;
  r.HttpOnly = c.httpOnly;
  r.HostOnly = c.hostOnly;
  r.SameSite = c.sameSite;
  r.Deleted = deleted;
  return r;
}

}  // namespace

// ---- the store ------------------------------------------------------------------------

struct Jar::Impl {
  struct Entry {
    Cookie cookie;
    uint64_t order = 0;  // creation order, kept when a cookie is replaced
    uint64_t used = 0;   // last creation or sending, for eviction
  };
  // The cookies of one domain.
  struct Bucket {
    std::string site;
    std::vector<Entry> entries;
  };
  using Buckets = std::map<std::string, Bucket, std::less<>>;
  // The domains of one site and how many cookies they hold.
  struct Site {
    size_t count = 0;
    std::set<std::string, std::less<>> domains;
  };
  struct Slot {
    std::string domain;
    size_t index = 0;
  };
  enum class Effect { none, stored, deleted };

  mutable std::mutex mu;  // over everything below
  Buckets byDomain;
  std::map<std::string, Site, std::less<>> sites;
  size_t total = 0;
  size_t secureCount = 0;
  uint64_t clock = 0;  // orders creations and uses
  uint64_t changes = 0;

  void erase(Buckets::iterator bucket, size_t i) {
    auto& entries = bucket->second.entries;
    if (entries[i].cookie.secure) --secureCount;
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
    --total;
    if (auto s = sites.find(bucket->second.site); s != sites.end()) {
      --s->second.count;
      if (entries.empty()) s->second.domains.erase(bucket->first);
      if (s->second.count == 0) sites.erase(s);
    }
    if (entries.empty()) byDomain.erase(bucket);
  }

  // A non-secure response may not set a cookie that a Secure one of the
  // same name covers (RFC 6265bis 5.7, step 16).
  bool shadowedBySecure(const Cookie& c) const {
    if (secureCount == 0) return false;
    for (const auto& [domain, bucket] : byDomain) {
      if (!domainMatch(domain, c.domain) && !domainMatch(c.domain, domain)) continue;
      for (const Entry& e : bucket.entries)
        if (e.cookie.secure && e.cookie.name == c.name && pathMatch(c.path, e.cookie.path)) return true;
    }
    return false;
  }

  // The entry to evict among the buckets of domains: an expired one first,
  // else the one used longest ago.
  template <class Domains>
  std::optional<Slot> victim(const Domains& domains, int64_t now) const {
    std::optional<Slot> best;
    uint64_t bestUsed = 0;
    bool bestExpired = false;
    for (const auto& domain : domains) {
      auto bucket = byDomain.find(domain);
      if (bucket == byDomain.end()) continue;
      const auto& entries = bucket->second.entries;
      for (size_t i = 0; i < entries.size(); ++i) {
        const bool gone = expired(entries[i].cookie, now);
        if (best && (bestExpired > gone || (bestExpired == gone && entries[i].used >= bestUsed))) continue;
        best = Slot{bucket->first, i};
        bestUsed = entries[i].used;
        bestExpired = gone;
      }
    }
    return best;
  }

  bool evict(const std::optional<Slot>& v) {
    if (!v) return false;
    erase(byDomain.find(v->domain), v->index);
    return true;
  }

  void enforceLimits(const std::string& site, int64_t now) {
    for (auto s = sites.find(site); s != sites.end() && s->second.count > kMaxCookiesPerSite; s = sites.find(site))
      if (!evict(victim(std::vector<std::string>(s->second.domains.begin(), s->second.domains.end()), now))) break;
    while (total > kMaxCookies) {
      std::vector<std::string> all;
      for (const auto& [domain, bucket] : byDomain) all.push_back(domain);
      if (!evict(victim(all, now))) break;
    }
  }

  // Stores c, replacing its namesake (same name, domain, host-only flag
  // and path) with its creation kept; an expired c only deletes.
  Effect insert(Cookie c, const std::string& site, int64_t now) {
    uint64_t order = ++clock;
    bool replaced = false;
    if (auto bucket = byDomain.find(c.domain); bucket != byDomain.end()) {
      auto& entries = bucket->second.entries;
      for (size_t i = 0; i < entries.size(); ++i) {
        const Cookie& old = entries[i].cookie;
        if (old.name != c.name || old.hostOnly != c.hostOnly || old.path != c.path) continue;
        order = entries[i].order;
        c.created = old.created;
        erase(bucket, i);
        replaced = true;
        break;
      }
    }
    if (expired(c, now)) return replaced ? Effect::deleted : Effect::none;
    if (c.secure) ++secureCount;
    ++total;
    Site& s = sites[site];
    ++s.count;
    s.domains.insert(c.domain);
    Bucket& bucket = byDomain[c.domain];
    bucket.site = site;
    bucket.entries.push_back(Entry{std::move(c), order, ++clock});
    enforceLimits(site, now);
    return Effect::stored;
  }
};

Jar::Jar() : impl_(std::make_unique<Impl>()) {}
Jar::~Jar() = default;

std::vector<model::CookieSet> Jar::store(std::string_view url, std::span<const std::string> setCookieLines, Time now) {
  std::vector<model::CookieSet> out;
  auto target = targetOf(url);
  if (!target) return out;
  // The parsing and the public suffix look-ups happen before the lock.
  std::vector<std::pair<Cookie, std::string>> ready;
  for (const std::string& line : setCookieLines) {
    auto parsed = parseSetCookie(line);
    if (!parsed) continue;
    auto c = cookieFor(std::move(*parsed), *target, now.seconds);
    if (!c) continue;
    std::string site = siteOf(c->domain);
    ready.emplace_back(std::move(*c), std::move(site));
  }
  std::lock_guard lock(impl_->mu);
  for (auto& [c, site] : ready) {
    if (!target->secure && impl_->shadowedBySecure(c)) continue;
    model::CookieSet report = reportOf(c, false);
    auto effect = impl_->insert(std::move(c), site, now.seconds);
    if (effect == Impl::Effect::none) continue;
    report.Deleted = effect == Impl::Effect::deleted;
    if (report.Deleted) report.Expires = {};
    out.push_back(std::move(report));
    ++impl_->changes;
  }
  return out;
}

std::string Jar::header(std::string_view url, Time now) {
  auto target = targetOf(url);
  if (!target) return {};
  const std::string path = target->path.empty() ? "/" : target->path;
  std::lock_guard lock(impl_->mu);
  std::vector<Impl::Entry*> hits;
  std::string_view domain = target->host;
  const bool address = isIPLiteral(domain);
  while (true) {
    if (auto bucket = impl_->byDomain.find(domain); bucket != impl_->byDomain.end()) {
      for (Impl::Entry& e : bucket->second.entries) {
        const Cookie& c = e.cookie;
        if (expired(c, now.seconds) || (c.hostOnly && domain != target->host)) continue;
        if ((c.secure && !target->secure) || !pathMatch(path, c.path)) continue;
        hits.push_back(&e);
      }
    }
    size_t dot = domain.find('.');
    if (address || dot == std::string_view::npos) break;
    domain.remove_prefix(dot + 1);
  }
  std::sort(hits.begin(), hits.end(), [](const Impl::Entry* a, const Impl::Entry* b) {
    if (a->cookie.path.size() != b->cookie.path.size()) return a->cookie.path.size() > b->cookie.path.size();
    return a->order < b->order;
  });
  std::string out;
  for (Impl::Entry* e : hits) {
    if (!out.empty()) out += "; ";
    if (!e->cookie.name.empty()) out.append(e->cookie.name).append("=");
    out += e->cookie.value;
    e->used = ++impl_->clock;
  }
  return out;
}

std::vector<Cookie> Jar::list(std::string_view domain, Time now) const {
  const std::string filter = toLowerASCII(domain.starts_with('.') ? domain.substr(1) : domain);
  std::vector<Cookie> out;
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& [d, bucket] : impl_->byDomain) {
      if (!filter.empty() && !domainMatch(d, filter)) continue;
      for (const auto& e : bucket.entries)
        if (!expired(e.cookie, now.seconds)) out.push_back(e.cookie);
    }
  }
  std::sort(out.begin(), out.end(), [](const Cookie& a, const Cookie& b) {
    return std::tie(a.domain, a.path, a.name) < std::tie(b.domain, b.path, b.name);
  });
  return out;
}

Status Jar::add(Cookie c, Time now) {
  if (auto st = checkWhole(c); !st) return st;
  if (c.created == 0) c.created = now.seconds;
  std::string site = siteOf(c.domain);
  std::lock_guard lock(impl_->mu);
  if (impl_->insert(std::move(c), site, now.seconds) != Impl::Effect::none) ++impl_->changes;
  return {};
}

size_t Jar::remove(std::string_view domain, std::string_view path, std::string_view name) {
  const std::string d = toLowerASCII(domain.starts_with('.') ? domain.substr(1) : domain);
  std::lock_guard lock(impl_->mu);
  size_t removed = 0;
  auto bucket = impl_->byDomain.find(d);
  for (size_t i = bucket == impl_->byDomain.end() ? 0 : bucket->second.entries.size(); i-- > 0;) {
    const Cookie& c = bucket->second.entries[i].cookie;
    if ((!path.empty() && c.path != path) || (!name.empty() && c.name != name)) continue;
    const bool last = bucket->second.entries.size() == 1;
    impl_->erase(bucket, i);
    ++removed;
    if (last) break;
  }
  if (removed > 0) ++impl_->changes;
  return removed;
}

void Jar::clear() {
  std::lock_guard lock(impl_->mu);
  if (impl_->total > 0) ++impl_->changes;
  impl_->byDomain.clear();
  impl_->sites.clear();
  impl_->total = 0;
  impl_->secureCount = 0;
}

// ---- the cookie file ------------------------------------------------------------------

Result<FileReport> Jar::readNetscape(std::string_view text, Time now) {
  if (text.size() > kMaxFileBytes) return fail("cookie file damaged: larger than 16 MiB");
  FileReport report;
  size_t expiredLines = 0;  // readable, only out of date
  std::vector<std::pair<Cookie, std::string>> ready;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    Cookie c;
    LineKind kind = readNetscapeLine(line, c);
    if (kind == LineKind::ignorable) continue;
    if (kind == LineKind::garbage || !checkWhole(c)) {
      ++report.skipped;
      continue;
    }
    c.created = now.seconds;
    if (expired(c, now.seconds)) {
      ++expiredLines;
      continue;
    }
    std::string site = siteOf(c.domain);
    ready.emplace_back(std::move(c), std::move(site));
  }
  report.loaded = ready.size();
  const size_t readable = report.loaded + expiredLines;
  if (report.skipped > readable)
    return fail("cookie file damaged: " + std::to_string(report.skipped) + " of " +
                std::to_string(report.skipped + readable) + " cookie lines unreadable");
  std::lock_guard lock(impl_->mu);
  for (auto& [c, site] : ready) impl_->insert(std::move(c), site, now.seconds);
  if (!ready.empty()) ++impl_->changes;
  return report;
}

std::string Jar::writeNetscape(Time now) const {
  std::vector<std::pair<uint64_t, Cookie>> live;
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& [domain, bucket] : impl_->byDomain)
      for (const auto& e : bucket.entries)
        if (e.cookie.expires && !expired(e.cookie, now.seconds)) live.emplace_back(e.order, e.cookie);
  }
  // Creation order, so that a jar read back sends its cookies in the same order.
  std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out(kNetscapeHeader);
  for (const auto& [order, c] : live) appendNetscapeLine(out, c);
  return out;
}

uint64_t Jar::changes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->changes;
}

size_t Jar::size() const {
  std::lock_guard lock(impl_->mu);
  return impl_->total;
}

}  // namespace quorbel::cookies

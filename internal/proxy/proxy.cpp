/*
 * Parses URLs and proxy URLs with Boost.URL and picks a proxy from the process environment.
 * parseURLLowerScheme is the common parser: it rejects a leftover non-numeric port and lower-cases
 * the scheme. parseProxyURL builds a ProxyURL from its result through proxyOf. environmentProxy
 * reads the proxy variables and asks bypassesProxy, which walks the comma-separated NO_PROXY
 * entries through noProxyMatches, inCIDR and sameIP. The only state these functions read is the
 * environment.
 */
#include "proxy/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cstdlib>

#include "common/ascii.h"
#include "common/net.h"

namespace quorbel {

namespace urls = boost::urls;

namespace {

// An exact match; callers pass schemes that parseURLLowerScheme has already lower-cased.
bool proxyScheme(std::string_view s) { return s == "http" || s == "https" || s == "socks5" || s == "socks5h"; }

ProxyURL proxyOf(const urls::url& u) {
  ProxyURL p;
  p.scheme = std::string(u.scheme());
  // host_address gives an IPv6 literal without its brackets, as ProxyURL.host expects.
  p.host = std::string(u.host_address());
  if (u.has_port()) p.port = std::string(u.port());
  p.hasUserinfo = u.has_userinfo();
  p.hasPassword = u.has_password();
  p.user = std::string(u.user());
  p.password = std::string(u.password());
  p.text = std::string(u.buffer());
  return p;
}

// The first non-empty value of two variables (upper-case name first).
std::string envEither(const char* upper, const char* lower) {
  // An empty variable counts as unset, so an empty NO_PROXY falls back to no_proxy.
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

bool inCIDR(const std::string& host, std::string_view cidr) {
  size_t slash = cidr.find('/');
  std::string net(cidr.substr(0, slash));
  std::string_view length = cidr.substr(slash + 1);
  // "10.0.0.0/" names no network; read as /0 it would cover every address.
  if (length.empty()) return false;
  int bits = 0;
  for (char c : length) {
    // Checking bits before the next digit keeps it at most 1289, so it cannot overflow; anything
    // over the address width is refused after the family is known.
    if (c < '0' || c > '9' || bits > 128) return false;
    bits = bits * 10 + (c - '0');
  }
  std::array<unsigned char, 16> a{}, b{};
  size_t len = 0;
  // The network and the host must be of the same family; an IPv4 network never matches an IPv6
  // host.
  if (inet_pton(AF_INET, net.c_str(), a.data()) == 1 && inet_pton(AF_INET, host.c_str(), b.data()) == 1) {
    len = 4;
  } else if (inet_pton(AF_INET6, net.c_str(), a.data()) == 1 && inet_pton(AF_INET6, host.c_str(), b.data()) == 1) {
    len = 16;
  } else {
    return false;
  }
  if (bits > static_cast<int>(len * 8)) return false;
  for (size_t i = 0; i < len && bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

bool sameIP(const std::string& x, const std::string& y) {
  std::array<unsigned char, 16> a{}, b{};
  // Both arrays start zeroed and only the parsed bytes are written, so comparing all 16 bytes is
  // right for IPv4 too, and "::1" equals "0:0::1".
  if (inet_pton(AF_INET, x.c_str(), a.data()) == 1) return inet_pton(AF_INET, y.c_str(), b.data()) == 1 && a == b;
  if (inet_pton(AF_INET6, x.c_str(), a.data()) == 1) return inet_pton(AF_INET6, y.c_str(), b.data()) == 1 && a == b;
  return false;
}

// One NO_PROXY entry: "*", an address or network, or a domain that also
// covers its subdomains ("example.com", ".example.com", "*.example.com"),
// each with an optional port.
bool noProxyMatches(std::string entry, const std::string& host, const std::string& port) {
  if (entry == "*") return true;
  // Networks apply only to address hosts; a host name is never resolved to test it.
  if (entry.find('/') != std::string::npos) return isIPLiteral(host) && inCIDR(host, entry);
  auto split = splitHostPort(entry);
  if (!split || split->host.empty()) return false;
  std::string entryHost = std::move(split->host), entryPort = std::move(split->port);
  bool portOK = entryPort.empty() || entryPort == port;
  if (isIPLiteral(entryHost)) return isIPLiteral(host) && sameIP(entryHost, host) && portOK;
  // "*.example.com" becomes ".example.com" and matches "a.example.com" but not "example.com"; a
  // bare "example.com" also gets the dot, which keeps "badexample.com" out, and matches
  // "example.com" itself through the exact comparison below.
  if (entryHost.starts_with("*.")) entryHost.erase(0, 1);
  bool bare = entryHost.front() != '.';
  if (bare) {
    std::string dotted(1, '.');
    dotted += entryHost;
    entryHost = std::move(dotted);
  }
  bool hostOK = host.ends_with(entryHost) || (bare && host == entryHost.substr(1));
  return hostOK && portOK;
}

bool bypassesProxy(std::string_view hostIn, std::string_view port) {
  const std::string host = toLowerASCII(hostIn);
  // Loopback goes direct whatever NO_PROXY says.
  if (host == "localhost" || isLoopbackIP(host) || isMappedLoopbackIP(host)) return true;
  std::string list = envEither("NO_PROXY", "no_proxy");
  size_t start = 0;
  // Empty entries, such as from ",," or a trailing comma, are skipped; an empty list makes one
  // empty pass and stops.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string entry = toLowerASCII(trimASCIISpace(
        std::string_view(list).substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (!entry.empty() && noProxyMatches(entry, host, std::string(port))) return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

}  // namespace

std::expected<urls::url, URLFault> parseURLLowerScheme(std::string_view text) {
  auto parsed = urls::parse_uri_reference(text);
  if (!parsed) return std::unexpected(URLFault::Syntax);
  urls::url u(*parsed);
  // A path right after the authority must start with "/"; anything else is
  // what is left of a port that is not a number.
  if (u.has_authority() && !u.encoded_path().empty() && u.encoded_path().front() != '/')
    return std::unexpected(URLFault::PortNotNumber);
  if (u.has_scheme()) {
    std::string scheme = toLowerASCII(u.scheme());
    if (scheme != u.scheme()) u.set_scheme(scheme);
  }
  return u;
}

std::expected<ProxyURL, ProxyError> parseProxyURL(std::string_view text, bool fromEnvironment) {
  auto u = parseURLLowerScheme(text);
  if (fromEnvironment && (!u || !proxyScheme(u->scheme()))) {
    std::string withScheme = "http://";
    withScheme.append(text);
    auto guessed = parseURLLowerScheme(withScheme);
    if (guessed && !guessed->encoded_host().empty()) return proxyOf(*guessed);
  }
  if (!u) return std::unexpected(ProxyError{ProxyFault::NotURL, u.error(), {}});
  if (!proxyScheme(u->scheme()))
    return std::unexpected(ProxyError{ProxyFault::UnsupportedScheme, {}, std::string(u->scheme())});
  if (!u->has_authority() || u->encoded_host().empty()) return std::unexpected(ProxyError{ProxyFault::NoHost, {}, {}});
  return proxyOf(*u);
}

std::string environmentProxy(bool tls, std::string_view host, std::string_view port) {
  std::string raw = tls ? envEither("HTTPS_PROXY", "https_proxy") : envEither("HTTP_PROXY", "http_proxy");
  // The variable's text is returned unparsed; its parsing and errors are left to parseProxyURL.
  if (raw.empty() || bypassesProxy(host, port)) return {};
  return raw;
}

std::optional<ProxyScheme> proxySchemeOf(std::string_view type) {
  // Matching is exact, so "Basic" gives none.
  if (type == "basic") return ProxyScheme::Basic;
  if (type == "digest") return ProxyScheme::Digest;
  if (type == "ntlm") return ProxyScheme::NTLM;
  if (type == "negotiate") return ProxyScheme::Negotiate;
  return std::nullopt;
}

std::string withoutUserinfo(std::string_view proxyURL) {
  auto u = urls::parse_uri_reference(proxyURL);
  // Text that does not parse, or has no userinfo, comes back unchanged.
  if (!u || !u->has_userinfo()) return std::string(proxyURL);
  urls::url out(*u);
  out.remove_userinfo();
  return std::string(out.buffer());
}

}  // namespace quorbel

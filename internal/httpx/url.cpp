#include "httpx/url.h"

#include <boost/url/parse.hpp>

#include "common/ascii.h"
#include "common/proxy.h"
#include "common/result.h"
#include "httpx/httpx.h"
#include "httpx/text.h"

namespace quorbel::httpx {

namespace urls = boost::urls;

namespace {

std::string parseProblem(std::string_view text, URLFault fault) {
  return "parse " + quote(text) + ": " +
         (fault == URLFault::PortNotNumber ? "invalid port after host" : syntaxProblem(text));
}

}  // namespace

// ---- URLs ------------------------------------------------------------------------------

std::string syntaxProblem(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return "invalid control character in URL";
  }
  for (char c : text)
    if (!isURIChar(c)) return "invalid character " + quote(std::string(1, c)) + " in URL";
  for (size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1))
    if (i + 2 >= text.size() || hexDigitValue(text[i + 1]) < 0 || hexDigitValue(text[i + 2]) < 0)
      return "invalid URL escape " + quote(text.substr(i, 3));
  return "not a valid URL";
}

Result<urls::url> parseURL(std::string_view text) {
  auto u = parseURLLowerScheme(text);
  if (u) return std::move(*u);
  return fail(parseProblem(text, u.error()));
}

std::string hostOf(const urls::url_view& u) {
  switch (u.host_type()) {
    case urls::host_type::ipv4: return u.host_ipv4_address().to_string();
    case urls::host_type::ipv6: return u.host_ipv6_address().to_string();
    default: return toLowerASCII(u.host());
  }
}

std::string portOf(const urls::url_view& u) {
  if (u.has_port() && !u.port().empty()) return std::string(u.port());
  return u.scheme() == "https" ? "443" : "80";
}

// ---- proxies ---------------------------------------------------------------------------

Result<std::string> checkProxy(const std::string& text, bool bareHostAllowed) {
  auto p = parseProxyURL(text, bareHostAllowed);
  if (p) return p->text;
  std::string why;
  switch (p.error().fault) {
    case ProxyFault::NotURL: why = parseProblem(text, p.error().urlFault); break;
    case ProxyFault::UnsupportedScheme: why = "unsupported proxy scheme " + quote(p.error().scheme); break;
    case ProxyFault::NoHost: why = "no host"; break;
  }
  return fail("invalid proxy URL " + quote(text) + ": " + why);
}

Result<std::string> proxyFromEnvironment(std::string_view url) {
  auto u = parseURL(url);
  if (!u) return std::string();
  std::string scheme(u->scheme());
  if (scheme != "http" && scheme != "https") return std::string();
  std::string proxy = environmentProxy(scheme == "https", hostOf(*u), portOf(*u));
  if (proxy.empty()) return std::string();
  return checkProxy(proxy, true);
}

// ---- assembly ------------------------------------------------------------------------------------

Result<std::string> buildURL(const model::Request& req) {
  std::string_view text = trimASCIISpace(req.URL);
  if (text.empty()) return fail("URL is empty");
  std::string full = text.find("://") == std::string_view::npos ? "http://" + std::string(text) : std::string(text);
  auto parsed = parseURL(full);
  if (!parsed) return wrap("invalid URL", parsed.error());
  urls::url& u = *parsed;
  if (!u.has_authority() || u.encoded_host().empty()) return fail("invalid URL: no host in " + quote(req.URL));
  if (req.Query && !req.Query->empty()) {
    FormValues values = u.has_query() ? parseQuery(u.encoded_query()) : FormValues{};
    for (const auto& kv : *req.Query)
      if (kv.Enabled && !kv.Key.empty()) values[kv.Key].push_back(kv.Value);
    std::string query = encodeForm(values);
    if (query.empty())
      u.remove_query();
    else
      u.set_encoded_query(query);
  }
  return std::string(u.buffer());
}

}  // namespace quorbel::httpx

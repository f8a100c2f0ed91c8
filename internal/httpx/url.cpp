#include "httpx/url.h"

#include <boost/url/parse.hpp>

#include "common/common.h"
#include "common/proxyenv.h"
#include "httpx/httpx.h"
#include "httpx/text.h"

namespace quorbel::httpx {

namespace urls = boost::urls;

namespace {

bool uriChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool proxyScheme(std::string_view s) { return s == "http" || s == "https" || s == "socks5" || s == "socks5h"; }

}  // namespace

// ---- URLs ------------------------------------------------------------------------------

std::string syntaxProblem(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return "invalid control character in URL";
  }
  for (char c : text)
    if (!uriChar(c)) return "invalid character " + quote(std::string(1, c)) + " in URL";
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1))
    if (i + 2 >= text.size() || !hex(text[i + 1]) || !hex(text[i + 2]))
      return "invalid URL escape " + quote(text.substr(i, 3));
  return "not a valid URL";
}

Result<urls::url> parseURL(std::string_view text) {
  auto parsed = urls::parse_uri_reference(text);
  if (!parsed) return fail("parse " + quote(text) + ": " + syntaxProblem(text));
  urls::url u(*parsed);
  // A path right after the authority must start with "/"; anything else is
  // what is left of a port that is not a number.
  if (u.has_authority() && !u.encoded_path().empty() && u.encoded_path().front() != '/')
    return fail("parse " + quote(text) + ": invalid port after host");
  if (u.has_scheme()) {
    std::string scheme = toLowerASCII(u.scheme());
    if (scheme != u.scheme()) u.set_scheme(scheme);
  }
  return u;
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
  auto u = parseURL(text);
  if (bareHostAllowed && (!u || !proxyScheme(u->scheme()))) {
    auto guessed = parseURL("http://" + text);
    if (guessed && !guessed->encoded_host().empty()) return std::string(guessed->buffer());
  }
  auto invalid = [&](std::string why) { return fail("invalid proxy URL " + quote(text) + ": " + why); };
  if (!u) return invalid(u.error().message);
  if (!proxyScheme(u->scheme())) return invalid("unsupported proxy scheme " + quote(u->scheme()));
  if (!u->has_authority() || u->encoded_host().empty()) return invalid("no host");
  return std::string(u->buffer());
}

Result<std::string> proxyFromEnvironment(std::string_view url) {
  auto u = parseURL(url);
  if (!u) return std::string();
  std::string scheme(u->scheme());
  std::string proxy = scheme == "https" ? envEither("HTTPS_PROXY", "https_proxy")
                      : scheme == "http" ? envEither("HTTP_PROXY", "http_proxy")
                                         : std::string();
  if (proxy.empty() || bypassesProxy(hostOf(*u), portOf(*u))) return std::string();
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
    if (query.empty()) u.remove_query();
    else u.set_encoded_query(query);
  }
  return std::string(u.buffer());
}

}  // namespace quorbel::httpx

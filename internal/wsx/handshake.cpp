#include "wsx/handshake.h"

#include <boost/url/parse.hpp>
#include <charconv>

#include "common/auth.h"
#include "common/common.h"
#include "common/form.h"
#include "common/proxyenv.h"

namespace quorbel::wsx {

namespace urls = boost::urls;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kDefaultHandshakeLimit = 30s;

// ---- text helpers ----------------------------------------------------------------

std::optional<uint16_t> parsePort(std::string_view digits) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// ---- URLs ------------------------------------------------------------------------

bool isURIChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

// The URL parser only says that it failed; naming the first character that
// no URL may hold is what usually helps.
std::string urlParseError(std::string_view text) {
  for (char c : text)
    if (!isURIChar(static_cast<unsigned char>(c)))
      return "parse " + quote(text) + ": invalid character " + quote(std::string(1, c));
  return "parse " + quote(text) + ": malformed URL";
}

uint16_t portOf(const urls::url& u, uint16_t fallback) {
  if (!u.has_port() || u.port().empty()) return fallback;
  return parsePort(u.port()).value_or(fallback);
}

std::string requestTarget(const urls::url& u) {
  std::string target(u.encoded_path());
  if (target.empty()) target = "/";
  if (u.has_query()) target.append("?").append(u.encoded_query());
  return target;
}

// ---- handshake headers -------------------------------------------------------------

// Replaces every value the user's rows gave for name.
void setHeader(HeaderList& headers, const std::string& name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return h.first == name; });
  headers.emplace_back(name, std::move(value));
}

void applyAuth(HeaderList& headers, urls::url& u, const model::Auth& auth) {
  auto param = authParam(model::authFields(auth));
  if (!param) return;
  if (param->inQuery) {
    std::string_view query = u.has_query() ? std::string_view(u.encoded_query()) : std::string_view();
    u.set_encoded_query(setFormParam(query, param->name, param->value));
  } else {
    setHeader(headers, param->name, std::move(param->value));
  }
}

// The handshake sets these itself; a second copy from the user would make
// the request ambiguous.
bool reservedHeader(const std::string& name, bool offeringSubprotocols) {
  return name == "Upgrade" || name == "Connection" || name == "Sec-Websocket-Key" || name == "Sec-Websocket-Version" ||
         name == "Sec-Websocket-Extensions" || (offeringSubprotocols && name == "Sec-Websocket-Protocol");
}

// ---- proxies -----------------------------------------------------------------------

Result<ProxySpec> proxySpec(const urls::url& u) {
  std::string scheme = toLowerASCII(u.scheme());
  if (scheme != "http" && scheme != "socks5") return fail("proxy: unknown scheme: " + scheme);
  ProxySpec p;
  p.socks = scheme == "socks5";
  p.host = std::string(u.host_address());
  if (p.host.empty()) return fail("proxy: no host in " + quote(std::string(u.buffer())));
  if (u.has_port() && !u.port().empty() && !parsePort(u.port()))
    return fail("proxy: invalid port " + quote(std::string(":").append(u.port())));
  p.port = portOf(u, p.socks ? 1080 : 80);
  // An HTTP proxy gets Basic credentials only with a password; SOCKS5 takes
  // a user name alone.
  if (u.has_userinfo() && (p.socks || u.has_password()))
    p.credentials = ProxyCredentials{std::string(u.user()), std::string(u.password())};
  return p;
}

// An environment value without a usable scheme is an HTTP proxy address.
Result<urls::url> parseEnvProxy(const std::string& raw) {
  auto parsed = urls::parse_uri_reference(raw);
  if (parsed) {
    std::string scheme = toLowerASCII(parsed->scheme());
    if (scheme == "http" || scheme == "https" || scheme == "socks5") return urls::url(*parsed);
  }
  std::string withScheme = "http://" + raw;
  if (auto parsedWith = urls::parse_uri(withScheme)) return urls::url(*parsedWith);
  return fail("invalid proxy address " + quote(raw) + ": " + urlParseError(raw));
}

Result<std::optional<urls::url>> proxyFromEnvironment(bool tls, const std::string& host, uint16_t port) {
  std::string raw = tls ? envEither("HTTPS_PROXY", "https_proxy") : envEither("HTTP_PROXY", "http_proxy");
  if (raw.empty() || bypassesProxy(host, std::to_string(port)))
    return std::optional<urls::url>();
  auto u = parseEnvProxy(raw);
  if (!u) return std::unexpected(u.error());
  return std::optional<urls::url>(std::move(*u));
}

}  // namespace

// ---- URLs ------------------------------------------------------------------------

Result<urls::url> normaliseURL(std::string_view raw) {
  std::string text(trimASCIISpace(raw));
  if (text.empty()) return fail("URL is empty");
  if (text.find("://") == std::string::npos) text = "ws://" + text;
  auto parsed = urls::parse_uri(text);
  if (!parsed) return fail("invalid URL: " + urlParseError(text));
  urls::url u = *parsed;
  std::string scheme = toLowerASCII(u.scheme());
  if (scheme == "http") scheme = "ws";
  if (scheme == "https") scheme = "wss";
  if (scheme != "ws" && scheme != "wss")
    return fail("unsupported scheme " + quote(toLowerASCII(u.scheme())) + ", expected ws or wss");
  if (!u.has_authority() || u.encoded_host().empty()) return fail("invalid URL: no host in " + quote(text));
  if (u.has_port() && !u.port().empty() && !parsePort(u.port()))
    return fail("invalid URL: invalid port " + quote(std::string(":").append(u.port())));
  u.set_scheme(scheme);
  return u;
}

// ---- proxies -----------------------------------------------------------------------

Result<std::optional<urls::url>> parseProxySetting(const std::string& text) {
  if (text.empty()) return std::optional<urls::url>();
  auto parsed = urls::parse_uri_reference(text);
  if (!parsed) return fail("invalid proxy URL " + quote(text) + ": " + urlParseError(text));
  return std::optional<urls::url>(urls::url(*parsed));
}

// ---- the plan of one handshake ---------------------------------------------------

Result<Dial> planDial(urls::url& u, const model::Request& req, const std::optional<urls::url>& proxyURL) {
  Dial d;
  d.tls = u.scheme() == "wss";
  d.host = std::string(u.host_address());
  d.port = portOf(u, d.tls ? 443 : 80);
  d.insecure = req.Settings.InsecureSkipVerify;
  d.limit = req.Settings.TimeoutMs > 0 ? std::chrono::milliseconds(req.Settings.TimeoutMs) : kDefaultHandshakeLimit;
  if (req.WS.Subprotocols) {
    for (const auto& p : *req.WS.Subprotocols) {
      if (!d.subprotocols.empty()) d.subprotocols += ", ";
      d.subprotocols += p;
    }
  }

  HeaderList headers;
  if (req.Headers)
    for (const auto& kv : *req.Headers)
      if (kv.Enabled && !kv.Key.empty()) headers.emplace_back(canonicalHeaderKey(kv.Key), kv.Value);
  applyAuth(headers, u, req.Auth);

  d.hostHeader = std::string(u.encoded_host_and_port());
  bool hostSeen = false;
  for (auto& [name, value] : headers) {
    if (!validHeaderValue(value)) return fail("websocket: invalid value of header " + name);
    if (name == "Host") {
      if (!hostSeen && !value.empty()) d.hostHeader = value;
      hostSeen = true;
      continue;
    }
    if (reservedHeader(name, !d.subprotocols.empty())) return fail("websocket: duplicate header not allowed: " + name);
    if (!isToken(name)) return fail("websocket: invalid header name " + quote(name));
    d.headers.emplace_back(std::move(name), std::move(value));
  }
  d.target = requestTarget(u);

  std::optional<urls::url> chosen = proxyURL;
  if (!chosen) {
    auto fromEnv = proxyFromEnvironment(d.tls, d.host, d.port);
    if (!fromEnv) return std::unexpected(fromEnv.error());
    chosen = std::move(*fromEnv);
  }
  if (chosen) {
    auto spec = proxySpec(*chosen);
    if (!spec) return std::unexpected(spec.error());
    d.proxy = std::move(*spec);
  }
  return d;
}

HandshakeOutcome failed(std::string why) {
  HandshakeOutcome o;
  o.error = std::move(why);
  return o;
}

}  // namespace quorbel::wsx

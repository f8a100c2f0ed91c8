/*
 * Builds the plan of one WebSocket handshake before any socket exists. It normalises the URL to ws
 * or wss, turns the request's header rows and auth into handshake headers or a query parameter,
 * and may presign the target. It then picks an HTTP CONNECT or SOCKS5 proxy from the settings or,
 * failing that, the environment. planDial is the centre: it takes a URL already passed through
 * normaliseURL and a proxy choice from parseProxySetting, and may rewrite that URL's query for
 * query-placed auth. The cookie helpers run on either side of the handshake: addJarCookies merges
 * the jar into the planned headers, and keepJarCookies stores the answer's Set-Cookie lines.
 */
#include "wsx/handshake.h"

#include <boost/url/parse.hpp>
#include <charconv>

#include "auth/auth.h"
#include "auth/sigv4.h"
#include "common/ascii.h"
#include "common/form.h"
#include "common/httptext.h"
#include "common/net.h"
#include "common/result.h"
#include "common/time.h"
#include "proxy/proxy.h"
#include "wsx/graphql_ws.h"

namespace quorbel::wsx {

namespace urls = boost::urls;

namespace {

// ---- text helpers ----------------------------------------------------------------

// ---- URLs ------------------------------------------------------------------------

// The URL parser only says that it failed; naming the first character that
// no URL may hold is what usually helps.
std::string urlParseError(std::string_view text) {
  for (char c : text)
    if (!isURIChar(c)) return "parse " + quote(text) + ": invalid character " + quote(std::string(1, c));
  // Every character is allowed here, so the fault lies in how the pieces are put together.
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
  // Names are compared exactly, so a row only matches in the same spelling; the new value goes to
  // the end of the list.
  std::erase_if(headers, [&](const auto& h) { return h.first == name; });
  headers.emplace_back(name, std::move(value));
}

// paramOf yields nothing for kinds that place no parameter, and then neither the headers nor the
// URL change.
void applyAuth(HeaderList& headers, urls::url& u, const model::Auth& auth) {
  auto param = auth::paramOf(auth);
  if (!param) return;
  if (param->inQuery) {
    // A URL without a query starts from no parameters, so the result holds just this one.
    std::string_view query = u.has_query() ? std::string_view(u.encoded_query()) : std::string_view();
    u.set_encoded_query(setFormParam(query, param->name, param->value));
  } else {
    setHeader(headers, param->name, std::move(param->value));
  }
}

// The handshake's GET signed in the query (a presigned URL, as API Gateway
// and IoT take): only Host is signed, as the handshake's own headers (the
// key above all) are made later; a GET carries no body.
Result<std::string> presignedTarget(const auth::sigv4::Config& config, const std::string& target,
                                    const std::string& host) {
  // The host is the Host header planDial settled on, so the signature covers what is actually
  // sent.
  const auth::sigv4::HeaderList signedHeaders{{"Host", host}};
  // The payload hash is either the unsigned marker or the SHA-256 of the empty body, because the
  // GET carries none.
  const std::string payload =
      config.unsignedPayload ? std::string(auth::sigv4::kUnsignedPayload) : auth::sigv4::sha256Hex("");
  // The signature is made for the current time, and the signer's URL (path plus signed query)
  // becomes the whole request target.
  auto s = auth::sigv4::sign(config, {"GET", target, &signedHeaders, payload}, Time::now());
  if (!s) return wrap("websocket", s.error());
  return std::move(s->url);
}

// The handshake sets these itself; a second copy from the user would make
// the request ambiguous.
bool reservedHeader(const std::string& name, bool offeringSubprotocols) {
  // Names arrive in canonicalHeaderKey's spelling. Sec-Websocket-Protocol is reserved only when
  // the handshake sends its own offer; with none, a user row may set it.
  return name == "Upgrade" || name == "Connection" || name == "Sec-Websocket-Key" || name == "Sec-Websocket-Version" ||
         name == "Sec-Websocket-Extensions" || (offeringSubprotocols && name == "Sec-Websocket-Protocol");
}

// ---- proxies -----------------------------------------------------------------------

// The settings' proxy credentials, which replace any in the proxy URL; none
// when they name no type. The dialers speak Basic and Digest only.
Result<std::optional<ProxyCredentials>> explicitCredentials(const std::optional<model::ProxyAuth>& pa, bool socks) {
  // With no settings or an empty type, the credentials found in the proxy URL stand.
  if (!pa || pa->Type.empty()) return std::nullopt;
  auto scheme = proxySchemeOf(pa->Type);
  if (!scheme) return fail("proxy: unknown proxy auth type " + quote(pa->Type));
  // The WebSocket dialers cannot run these multi-round schemes, so the error points to the two
  // they take.
  if (*scheme == ProxyScheme::NTLM || *scheme == ProxyScheme::Negotiate)
    return fail("proxy: " + quote(pa->Type) +
                " proxy auth is for HTTP requests only; WebSocket connections support basic and digest");
  // A SOCKS5 proxy has no challenge to answer with a digest.
  if (socks && *scheme == ProxyScheme::Digest)
    return fail("proxy: \"digest\" proxy auth needs an HTTP proxy; a SOCKS5 proxy takes basic");
  // The third field records whether the dialer must answer with Digest rather than Basic.
  return ProxyCredentials{pa->Username, pa->Password, *scheme == ProxyScheme::Digest};
}

Result<ProxySpec> proxySpec(const ProxyChoice& choice, const std::optional<model::ProxyAuth>& pa) {
  // Each parse fault kept by parseProxySetting or the environment reading becomes its own error
  // text here.
  if (!choice.parsed) {
    const ProxyError& e = choice.parsed.error();
    switch (e.fault) {
      case ProxyFault::NotURL:
        return fail("invalid proxy address " + quote(choice.text) + ": " + urlParseError(choice.text));
      case ProxyFault::UnsupportedScheme: return fail("proxy: unknown scheme: " + e.scheme);
      case ProxyFault::NoHost: return fail("proxy: no host in " + quote(choice.text));
    }
  }
  const ProxyURL& u = *choice.parsed;
  // The dialers speak plain TCP to an HTTP CONNECT or a SOCKS5 proxy and
  // nothing else.
  if (u.scheme != "http" && u.scheme != "socks5") return fail("proxy: unknown scheme: " + u.scheme);
  // Only the two schemes tested just above get this far.
  ProxySpec p;
  p.socks = u.scheme == "socks5";
  p.host = u.host;
  std::optional<uint16_t> port = parsePort(u.port);
  if (!u.port.empty() && !port) return fail("proxy: invalid port " + quote(std::string(":").append(u.port)));
  p.port = u.port.empty() ? (p.socks ? 1080 : 80) : *port;
  // An HTTP proxy gets Basic credentials only with a password; SOCKS5 takes
  // a user name alone.
  if (u.hasUserinfo && (p.socks || u.hasPassword)) p.credentials = ProxyCredentials{u.user, u.password};
  // The settings' credentials win only when explicitCredentials returns some; otherwise those from
  // the URL stay.
  auto chosen = explicitCredentials(pa, p.socks);
  // The error is passed on unchanged.
  if (!chosen) return std::unexpected(chosen.error());
  if (*chosen) p.credentials = std::move(*chosen);
  return p;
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
  // The scheme is compared in lower case, and the error names it in lower case too.
  std::string scheme = toLowerASCII(u.scheme());
  if (scheme == "http") scheme = "ws";
  if (scheme == "https") scheme = "wss";
  if (scheme != "ws" && scheme != "wss")
    return fail("unsupported scheme " + quote(toLowerASCII(u.scheme())) + ", expected ws or wss");
  if (!u.has_authority() || u.encoded_host().empty()) return fail("invalid URL: no host in " + quote(text));
  if (u.has_port() && !u.port().empty() && !parsePort(u.port()))
    return fail("invalid URL: invalid port " + quote(std::string(":").append(u.port())));
  // The scheme is written back only after every check, so a returned URL always says ws or wss.
  u.set_scheme(scheme);
  return u;
}

// ---- proxies -----------------------------------------------------------------------

Result<std::optional<ProxyChoice>> parseProxySetting(const std::string& text) {
  // Only text that is no URL at all fails here. Other faults stay inside the choice until
  // proxySpec reads it during planDial, where they fail the handshake.
  if (text.empty()) return std::optional<ProxyChoice>();
  // The settings' text is read with false, and the environment's in planDial with true.
  ProxyChoice choice{text, parseProxyURL(text, false)};
  if (!choice.parsed && choice.parsed.error().fault == ProxyFault::NotURL)
    return fail("invalid proxy URL " + quote(text) + ": " + urlParseError(text));
  return std::optional<ProxyChoice>(std::move(choice));
}

// ---- the plan of one handshake ---------------------------------------------------

Result<Dial> planDial(urls::url& u, const model::Request& req, const std::optional<ProxyChoice>& fixedProxy) {
  // Steps run in order: endpoint and TLS, host override, limit, offer, headers and auth, header
  // checks, target and presigning, proxy. Each failure ends the plan with its own error.
  Dial d;
  d.tls = u.scheme() == "wss";
  d.host = std::string(u.host_address());
  // With no port in the URL, wss uses 443 and ws uses 80.
  d.port = portOf(u, d.tls ? 443 : 80);
  d.insecure = req.Settings.InsecureSkipVerify;
  auto tls = model::tlsSetupOf(req.Settings);
  if (!tls) return std::unexpected(tls.error());
  d.identity = std::move(tls->identity);
  d.ca = std::move(tls->ca);
  // The override is looked up by host and decimal port. connectPort keeps the URL's port unless
  // the override names one; from_chars leaves it unchanged when the text does not parse.
  if (const HostOverride* o = findHostOverride(tls->overrides, d.host, std::to_string(d.port))) {
    d.connectHost = o->address;
    d.connectPort = d.port;
    if (!o->addressPort.empty())
      std::from_chars(o->addressPort.data(), o->addressPort.data() + o->addressPort.size(), d.connectPort);
  }
  // A zero or negative timeout setting means the model's default.
  d.limit = std::chrono::milliseconds(req.Settings.TimeoutMs > 0 ? req.Settings.TimeoutMs : model::kDefaultTimeoutMs);
  // A GraphQL session offers the sub-protocols it speaks, and no others.
  if (req.Protocol == kGraphQLProtocol) {
    // The GraphQL offer replaces whatever sub-protocols the request lists.
    d.subprotocols = kGraphQLOffer;
  } else if (req.WS.Subprotocols) {
    // The list is joined with ", ": ["a", "b"] is offered as "a, b".
    for (const auto& p : *req.WS.Subprotocols) {
      if (!d.subprotocols.empty()) d.subprotocols += ", ";
      d.subprotocols += p;
    }
  }

  HeaderList headers;
  // Disabled rows and rows with an empty key are skipped; keys are canonicalised, and repeated
  // names stay in row order.
  if (req.Headers)
    for (const auto& kv : *req.Headers)
      if (kv.Enabled && !kv.Key.empty()) headers.emplace_back(canonicalHeaderKey(kv.Key), kv.Value);
  // A parameter kind goes on a handshake, and a signer that presigns the
  // URL; any other would leave the handshake unauthenticated without a word.
  const auth::Kind* kind = auth::kindOf(req.Auth.Type);
  // Only a signer that presigns the query is used; a header-signing config leaves presign empty
  // and is refused just below.
  std::optional<auth::sigv4::Config> presign;
  if (kind && kind->hook == auth::Hook::Signer) {
    auto config = kind->signer(req.Auth);
    if (!config) return wrap("websocket", config.error());
    if (config->inQuery) presign = std::move(*config);
  }
  // A type that kindOf does not know passes this check, and applyAuth then adds nothing for it.
  if (kind && kind->hook != auth::Hook::Param && !presign)
    return fail("websocket: " + quote(req.Auth.Type) + " auth is not available for WebSocket handshakes");
  // Auth comes after the rows, so its header replaces any row with the same name.
  applyAuth(headers, u, req.Auth);

  // The Host header defaults to the URL's encoded host and port, for example "h:8080".
  d.hostHeader = std::string(u.encoded_host_and_port());
  bool hostSeen = false;
  // Values are checked before the Host test, so a bad Host value fails too. Only the first
  // non-empty Host row takes effect. Host rows never reach d.headers, because hostHeader carries
  // Host on its own.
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
  // The target is taken after applyAuth, so a query-placed key is part of it.
  d.target = requestTarget(u);
  // Presigning waits until hostHeader is final, because the host is signed.
  if (presign) {
    auto target = presignedTarget(*presign, d.target, d.hostHeader);
    if (!target) return std::unexpected(target.error());
    d.target = std::move(*target);
  }

  // A proxy from the settings wins; the environment is asked only without one, and an empty answer
  // means a direct connection.
  std::optional<ProxyChoice> chosen = fixedProxy;
  if (!chosen) {
    std::string raw = environmentProxy(d.tls, d.host, std::to_string(d.port));
    if (!raw.empty()) chosen = ProxyChoice{raw, parseProxyURL(raw, true)};
  }
  if (chosen) {
    // The choice may hold a parse fault, or a scheme, port or credential that does not fit, and
    // any of these fails the plan here.
    auto spec = proxySpec(*chosen, req.Settings.ProxyAuth);
    if (!spec) return std::unexpected(spec.error());
    d.proxy = std::move(*spec);
  }
  return d;
}

// Only the error is set: status stays 0 and there are no headers.
HandshakeOutcome failed(std::string why) {
  HandshakeOutcome o;
  o.error = std::move(why);
  return o;
}

// ---- cookies -----------------------------------------------------------------------

void addJarCookies(Dial& d, const urls::url& u, cookies::Jar& jar) {
  // The jar is asked about the full URL at the current time; an empty answer leaves the headers as
  // they are.
  std::string fromJar = jar.header(u.buffer(), Time::now());
  if (fromJar.empty()) return;
  // Only the first Cookie header is merged: jar "a=1" and own "b=2" give "a=1; b=2", and an empty
  // own value gives just "a=1".
  for (auto& [name, value] : d.headers) {
    if (name != "Cookie") continue;
    value = value.empty() ? fromJar : fromJar + "; " + value;
    return;
  }
  // With no Cookie row, the jar's cookies go in as a new header at the end.
  d.headers.emplace_back("Cookie", std::move(fromJar));
}

void keepJarCookies(const HandshakeOutcome& o, const urls::url& u, cookies::Jar& jar) {
  // With no headers in the outcome, there is nothing to store.
  if (!o.headers) return;
  std::vector<std::string> lines;
  // Names are compared exactly, so the answer's header names must already be in canonical
  // spelling.
  for (const auto& kv : *o.headers)
    if (kv.Key == "Set-Cookie") lines.push_back(kv.Value);
  if (!lines.empty()) jar.store(u.buffer(), lines, Time::now());
}

}  // namespace quorbel::wsx

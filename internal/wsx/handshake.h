#pragma once
// The plan of one handshake, made before any socket exists: the normalised
// URL, the headers the user's rows and auth give, the proxy, the limit.
// Internal to the WebSocket engine.

#include <boost/url/url.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "cookies/cookies.h"
#include "model/model.h"
#include "proxy/proxy.h"
#include "wsx/dialers.h"

namespace quorbel::wsx {

// The URL with its scheme made ws or wss; a bare host:port means ws.
Result<boost::urls::url> normaliseURL(std::string_view raw);

// A proxy text and what the common reading made of it.
struct ProxyChoice {
  std::string text;
  std::expected<ProxyURL, ProxyError> parsed;
};

// The proxy of the settings; none for an empty text. Only a text that is no
// URL at all fails here; an unusable proxy fails the handshake.
Result<std::optional<ProxyChoice>> parseProxySetting(const std::string& text);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ProxySpec {
  bool socks = false;
  std::string host;
  uint16_t port = 0;
  std::optional<ProxyCredentials> credentials;
};

struct Dial {
  std::string host;  // name or address literal, without brackets
  uint16_t port = 0;
  // Where the connection goes when a host override applies (an address
  // literal); host still names the server for SNI, Host and verification.
  std::string connectHost;
  uint16_t connectPort = 0;
  bool tls = false;
  bool insecure = false;
  std::shared_ptr<const ClientIdentity> identity;  // presented to the server; null: none
  std::shared_ptr<const CABundle> ca;              // trusted besides the system's store
  std::optional<ProxySpec> proxy;
  std::string hostHeader;
  std::string target;  // path and query
  HeaderList headers;
  std::string subprotocols;  // the offer as sent; empty for none
  std::chrono::milliseconds limit{};
};

// Fills in auth (an API key may go into u's query) and picks the proxy:
// fixedProxy when given, else the environment's for the target.
Result<Dial> planDial(boost::urls::url& u, const model::Request& req, const std::optional<ProxyChoice>& fixedProxy);

struct HandshakeOutcome {
  std::string error;  // empty on success
  int64_t status = 0;
  model::List<model::KV> headers;
  std::string subprotocol;
};

HandshakeOutcome failed(std::string why);

// The jar's cookies for u go into the handshake, before the request's own:
// its first Cookie header becomes "jar; own".
void addJarCookies(Dial& d, const boost::urls::url& u, cookies::Jar& jar);

// The Set-Cookie lines of a handshake's answer go into the jar.
void keepJarCookies(const HandshakeOutcome& o, const boost::urls::url& u, cookies::Jar& jar);

}  // namespace quorbel::wsx

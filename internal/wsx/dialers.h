#pragma once
// Tunnels through a proxy over a socket that is already connected to it:
// HTTP CONNECT and SOCKS5. When a dialer reports success the socket carries
// the target's byte stream and nothing of the proxy exchange is left unread.
//
// Internal to the WebSocket engine. The dialers set no time limit of their
// own: the caller's handshake deadline closes the socket, which ends them.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace quorbel::wsx {

struct ProxyCredentials {
  std::string user;
  std::string password;
  // Basic goes along with the first CONNECT; Digest answers the proxy's 407.
  bool digest = false;
};

// The text of a network failure in the lower-case form of our messages; the
// end of a stream reads "unexpected EOF".
std::string errorText(const boost::system::error_code& ec);
// The peer ended the byte stream (TCP end of file, or TLS without a
// close_notify).
bool endOfStream(const boost::system::error_code& ec);

// Runs on the socket's executor, exactly once.
using DialHandler = std::function<void(Status)>;

// Asks an HTTP proxy to CONNECT to host:port and waits for a 2xx answer.
// Basic credentials go along with the request; Digest credentials answer a
// 407 with a second CONNECT, on the same connection when the proxy keeps it
// open, else on a new one to the same address. Each answer's header is read
// up to a size limit, the body of a 407 too.
void asyncHTTPConnect(boost::asio::ip::tcp::socket& socket, std::string host, uint16_t port,
                      std::optional<ProxyCredentials> credentials, DialHandler done);

// SOCKS5 CONNECT to host:port (RFC 1928); a host name is passed to the proxy
// unresolved. User name and password authentication (RFC 1929) is offered
// when credentials are given.
void asyncSOCKS5Connect(boost::asio::ip::tcp::socket& socket, std::string host, uint16_t port,
                        std::optional<ProxyCredentials> credentials, DialHandler done);

// ---- proxy challenges (internal; exposed for tests) ----

// One challenge of a Proxy-Authenticate (or WWW-Authenticate) field: the
// scheme in lower case and its parameters, names in lower case, quoted
// values unescaped.
struct AuthChallenge {
  std::string scheme;
  std::vector<std::pair<std::string, std::string>> params;
  // The value of a parameter; empty when absent.
  std::string param(std::string_view name) const;
};

// Every challenge of one field value (several may share a field, and quoted
// values may hold commas). Text that is no challenge ends the list.
std::vector<AuthChallenge> parseChallenges(std::string_view field);

// The Proxy-Authorization value that answers the strongest Digest challenge
// among offered (SHA-256 before MD5, each also "-sess"; qop "auth" when
// offered, else "auth-int", else none), with nc=00000001 and cnonce.
Result<std::string> digestAnswer(const std::vector<AuthChallenge>& offered, const ProxyCredentials& credentials,
                                 std::string_view method, std::string_view uri, std::string_view cnonce);

}  // namespace quorbel::wsx

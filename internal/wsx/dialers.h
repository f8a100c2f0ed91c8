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

#include "common/result.h"

namespace quorbel::wsx {

struct ProxyCredentials {
  std::string user;
  std::string password;
};

// The text of a network failure in the lower-case form of our messages; the
// end of a stream reads "unexpected EOF".
std::string errorText(const boost::system::error_code& ec);
// The peer ended the byte stream (TCP end of file, or TLS without a
// close_notify).
bool endOfStream(const boost::system::error_code& ec);

// Runs on the socket's executor, exactly once.
using DialHandler = std::function<void(Status)>;

// Asks an HTTP proxy to CONNECT to host:port and waits for a 2xx answer;
// Basic proxy credentials go along when given.
void asyncHTTPConnect(boost::asio::ip::tcp::socket& socket, std::string host, uint16_t port,
                      std::optional<ProxyCredentials> credentials, DialHandler done);

// SOCKS5 CONNECT to host:port (RFC 1928); a host name is passed to the proxy
// unresolved. User name and password authentication (RFC 1929) is offered
// when credentials are given.
void asyncSOCKS5Connect(boost::asio::ip::tcp::socket& socket, std::string host, uint16_t port,
                        std::optional<ProxyCredentials> credentials, DialHandler done);

}  // namespace quorbel::wsx

#pragma once
// Proxies: the URL that names one, read the same way for every engine, and
// the choice the process environment makes.

#include <boost/url/url.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorbel {

// Why a text is not a URL.
enum class URLFault {
  Syntax,         // not RFC 3986
  PortNotNumber,  // text after the host's colon that is no port ("h:8x")
};

// RFC 3986 syntax (a reference: the scheme may be missing), the scheme in
// lower case.
std::expected<boost::urls::url, URLFault> parseURLLowerScheme(std::string_view text);

// A proxy URL as the engines read it.
struct ProxyURL {
  std::string scheme;  // "http", "https" (TLS to the proxy), "socks5" or "socks5h"
  std::string host;    // name or address, without brackets
  std::string port;    // as written; empty: the scheme's default
  bool hasUserinfo = false;
  bool hasPassword = false;
  std::string user;      // decoded
  std::string password;  // decoded
  std::string text;      // the URL, scheme in lower case ("http://" supplied to a bare address)
};

// Why a text names no proxy; each engine words it in its own messages.
enum class ProxyFault {
  NotURL,             // why: urlFault
  UnsupportedScheme,  // a scheme other than the four above, or none
  NoHost,
};
struct ProxyError {
  ProxyFault fault;
  URLFault urlFault = URLFault::Syntax;
  std::string scheme;  // the scheme found, lower case (UnsupportedScheme)
};

// Reads a proxy URL; the scheme is matched in any letter case. A value from
// the environment may also be a bare "host:port", read as an http proxy.
std::expected<ProxyURL, ProxyError> parseProxyURL(std::string_view text, bool fromEnvironment);

// The raw value of HTTPS_PROXY (tls) or HTTP_PROXY, either letter case, for
// a connection to host:port; empty when it goes direct. Loopback hosts
// ("localhost", 127.0.0.0/8, ::1, also IPv6-mapped) always go direct, and so
// do hosts that NO_PROXY names: "*", an address or a network, or a domain
// with or without a leading "." or "*." (a bare domain covers itself and its
// subdomains), each with an optional port.
std::string environmentProxy(bool tls, std::string_view host, std::string_view port);

// How credentials for a proxy go (Settings' proxyAuth type).
enum class ProxyScheme { Basic, Digest, NTLM, Negotiate };

// The scheme a proxyAuth type names ("basic", "digest", "ntlm",
// "negotiate"); none for any other text.
std::optional<ProxyScheme> proxySchemeOf(std::string_view type);

// The proxy URL without its user name and password: explicit proxy
// credentials replace those in the URL. A text that is no URL stays as it is.
std::string withoutUserinfo(std::string_view proxyURL);

}  // namespace quorbel

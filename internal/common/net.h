#pragma once
// Host text: address literals and loopback tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorbel {

// An IPv4 or IPv6 address as inet_pton reads it: no brackets, no zone.
bool isIPLiteral(std::string_view host);
bool isIPv6Literal(std::string_view host);
// The host as it stands before ":port": an IPv6 address in brackets, any
// other host as it is.
std::string bracketIPv6(std::string_view host);
// A DNS name: dot-separated labels of letters, digits, "-" and "_", each
// 1 to 63 bytes, at most 253 bytes in all, an ending dot allowed.
bool isHostName(std::string_view host);
// "localhost" and the names under it, which stay on this machine (RFC 6761).
// host must be in lower case.
bool isLoopbackName(std::string_view host);
// 127.0.0.0/8 or ::1.
bool isLoopbackIP(std::string_view host);
// An IPv4 loopback address in its IPv6-mapped form (::ffff:127.0.0.0/104).
bool isMappedLoopbackIP(std::string_view host);

// "host:port" taken apart: "h:1" → {h, 1}; "[::1]:8" → {::1, 8}; "[::1]" and
// "h" → no port; a bare IPv6 address ("::1", more than one colon without
// brackets) is all host. The port is not checked here (see parsePort).
// Nothing for an empty text, a bracket left open or text after "]" that is
// not ":port".
struct HostPort {
  std::string host;
  std::string port;  // empty when none is written
};
std::optional<HostPort> splitHostPort(std::string_view text);
// A port number: decimal digits only, at most 65535.
std::optional<uint16_t> parsePort(std::string_view text);

}  // namespace quorbel

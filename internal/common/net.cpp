/*
 * Tests and splits host text without any lookup. The address tests share one inet_pton wrapper, so
 * a host is a literal exactly when the system parser accepts it. isHostName, splitHostPort and
 * parsePort walk the text byte by byte.
 */
#include "common/net.h"

#include <arpa/inet.h>

#include <string>

namespace quorbel {

namespace {

// inet_pton wants a terminated string, and would read one with a NUL inside
// only up to it.
template <class Addr>
bool parse(int family, std::string_view host, Addr& out) {
  // inet_pton returns 1 only for an address it read whole.
  return host.find('\0') == std::string_view::npos && inet_pton(family, std::string(host).c_str(), &out) == 1;
}
bool parseV4(std::string_view host, in_addr& out) { return parse(AF_INET, host, out); }
bool parseV6(std::string_view host, in6_addr& out) { return parse(AF_INET6, host, out); }

}  // namespace

bool isIPLiteral(std::string_view host) {
  in_addr v4{};
  return parseV4(host, v4) || isIPv6Literal(host);
}

bool isIPv6Literal(std::string_view host) {
  in6_addr v6{};
  return parseV6(host, v6);
}

std::string bracketIPv6(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return std::string(host);
  return std::string("[").append(host).append("]");
}

bool isHostName(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  // One ending dot is dropped first, so "a." counts as the name "a", while "." alone is left empty
  // and refused.
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      // An empty label, as in "a..b" or after a leading dot, is refused.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  // Refuses text that still ends in a dot after the strip, such as "a..".
  return label > 0;
}

bool isLoopbackName(std::string_view host) {
  // The size test keeps ".localhost" itself, whose first label is empty, from matching.
  return host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"));
}

bool isLoopbackIP(std::string_view host) {
  in_addr v4{};
  // s_addr is in network order; after ntohl its top byte is the first octet.
  if (parseV4(host, v4)) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return parseV6(host, v6) && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool isMappedLoopbackIP(std::string_view host) {
  in6_addr v6{};
  // Bytes 12 to 15 of a mapped address hold the IPv4 address, so byte 12 is its first octet.
  return parseV6(host, v6) && IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::optional<HostPort> splitHostPort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    return HostPort{std::string(text.substr(1, close - 1)), std::string(rest.empty() ? rest : rest.substr(1))};
  }
  size_t colon = text.find(':');
  // Two or more colons without brackets make a bare IPv6 address, all host.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
    return HostPort{std::string(text), ""};
  return HostPort{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

std::optional<uint16_t> parsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so a long run of digits cannot overflow v: "65536" fails at its
    // last digit.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

}  // namespace quorbel

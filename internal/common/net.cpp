#include "common/net.h"

#include <arpa/inet.h>

#include <string>

namespace quorbel {

namespace {

// inet_pton wants a terminated string.
bool parseV4(std::string_view host, in_addr& out) { return inet_pton(AF_INET, std::string(host).c_str(), &out) == 1; }
bool parseV6(std::string_view host, in6_addr& out) { return inet_pton(AF_INET6, std::string(host).c_str(), &out) == 1; }

}  // namespace

bool isIPLiteral(std::string_view host) {
  in_addr v4{};
  return parseV4(host, v4) || isIPv6Literal(host);
}

bool isIPv6Literal(std::string_view host) {
  in6_addr v6{};
  return parseV6(host, v6);
}

bool isLoopbackName(std::string_view host) {
  return host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"));
}

bool isLoopbackIP(std::string_view host) {
  in_addr v4{};
  if (parseV4(host, v4)) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return parseV6(host, v6) && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool isMappedLoopbackIP(std::string_view host) {
  in6_addr v6{};
  return parseV6(host, v6) && IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace quorbel

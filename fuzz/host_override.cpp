// Host override rules ("host[:port]" → "address[:port]"). Input:
//   line 1: the rule's host
//   line 2: its address
//
// An accepted rule names a host name or an address literal (lower case) and
// an address literal, with ports of 1 to 65535 in their plain form or none; libcurl's
// connect-to line made from it reads back to the same four fields; and the
// rule is found again for its host on its port.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/net.h"
#include "input.h"
#include "tls/identity.h"

namespace {

using quorbel::fuzz::require;

bool validPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.size() > 5 || port.starts_with('0')) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  int n = std::stoi(std::string(port));
  return n >= 1 && n <= 65535;
}

// One field of a connect-to line, as libcurl reads it: a bracketed address,
// or up to the next colon.
std::string_view field(std::string_view& line) {
  size_t end = 0;
  if (line.starts_with('[')) end = line.find(']') + 1;
  end = line.find(':', end);
  std::string_view f = line.substr(0, end);
  line = end == std::string_view::npos ? std::string_view() : line.substr(end + 1);
  if (f.starts_with('[') && f.ends_with(']')) f = f.substr(1, f.size() - 2);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorbel::fuzz::Input in(data, size);
  std::string from(in.line());
  std::string to(in.line());
  auto rules = quorbel::parseHostOverrides({{from, to}});
  if (!rules) return 0;
  require(rules->size() == 1, "one row gives one rule");
  const quorbel::HostOverride& r = rules->front();
  require(quorbel::isHostName(r.host) || quorbel::isIPLiteral(r.host), "the host is a name or an address");
  require(r.host == quorbel::toLowerASCII(r.host), "the host is in lower case");
  require(quorbel::isIPLiteral(r.address), "the address is an address literal");
  require(validPort(r.port) && validPort(r.addressPort), "ports are 1 to 65535 or none");

  std::string line =
      quorbel::bracketIPv6(r.host) + ":" + r.port + ":" + quorbel::bracketIPv6(r.address) + ":" + r.addressPort;
  std::string_view rest = line;
  std::string_view host = field(rest), port = field(rest), address = field(rest), addressPort = rest;
  require(host == r.host && port == r.port && address == r.address && addressPort == r.addressPort,
          "the connect-to line reads back to the rule");

  require(quorbel::findHostOverride(*rules, quorbel::toUpperASCII(r.host), r.port.empty() ? "443" : r.port) == &r,
          "the rule is found for its host on its port");
  return 0;
}

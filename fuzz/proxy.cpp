// Proxy URLs and the proxy the environment chooses. Input:
//   line 1: a proxy URL, also set as HTTP_PROXY and HTTPS_PROXY
//   line 2: NO_PROXY
//   line 3: the host of a connection
//   line 4: its port
//   line 5: "tls" for an https connection
//
// A proxy URL that reads, reads again from its own text to the same proxy;
// the environment's choice is its raw value or a direct connection, and a
// NO_PROXY that names the host makes it direct.

#include <cstdlib>
#include <string>
#include <string_view>

#include "common/net.h"
#include "input.h"
#include "proxy/proxy.h"

namespace {

using quorbel::fuzz::require;

bool sameProxy(const quorbel::ProxyURL& a, const quorbel::ProxyURL& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port && a.hasUserinfo == b.hasUserinfo &&
         a.hasPassword == b.hasPassword && a.user == b.user && a.password == b.password && a.text == b.text;
}

void checkProxyURL(std::string_view text, bool fromEnvironment) {
  auto p = quorbel::parseProxyURL(text, fromEnvironment);
  if (!p) return;
  auto again = quorbel::parseProxyURL(p->text, false);
  require(again.has_value(), "a proxy URL's text reads as a proxy URL");
  require(sameProxy(*p, *again), "a proxy URL's text reads back to the same proxy");
}

// Host names as URLs give them, and IP literals: a NO_PROXY entry of the
// host itself names exactly it.
bool plainHost(std::string_view host) {
  if (host.empty()) return false;
  if (quorbel::isIPLiteral(host)) return true;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

void setVariable(const char* name, std::string_view value) { setenv(name, std::string(value).c_str(), 1); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Only the input decides: the upper-case names are set on every run.
  for (const char* name : {"http_proxy", "https_proxy", "no_proxy"}) unsetenv(name);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorbel::fuzz::Input in(data, size);
  std::string_view proxy = in.line();
  std::string_view noProxy = in.line();
  std::string_view host = in.line();
  std::string_view port = in.line();
  bool tls = in.line() == "tls";

  checkProxyURL(proxy, false);
  checkProxyURL(proxy, true);

  setVariable("HTTP_PROXY", proxy);
  setVariable("HTTPS_PROXY", proxy);
  setVariable("NO_PROXY", noProxy);
  std::string chosen = quorbel::environmentProxy(tls, host, port);
  // The environment holds text up to the first NUL.
  std::string_view raw = proxy.substr(0, proxy.find('\0'));
  require(chosen.empty() || chosen == raw, "the environment's proxy is its raw value or none");

  if (!plainHost(host)) return 0;
  setVariable("NO_PROXY", host);
  require(quorbel::environmentProxy(tls, host, port).empty(), "a NO_PROXY entry of the host makes it direct");
  return 0;
}

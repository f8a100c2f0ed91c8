#include "webapi/server.h"

#include <algorithm>

#include "common/ascii.h"
#include "common/net.h"
#include "common/result.h"
#include "webapi/envelope.h"
#include "webapi/handlers.h"

namespace quorbel::webapi {

namespace {

// The host of "host", "host:port", "[v6]" or "[v6]:port", lower case.
std::string hostOnly(std::string_view hostport) {
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return toLowerASCII(hostport);
    return toLowerASCII(hostport.substr(1, close - 1));
  }
  auto colon = hostport.find(':');
  if (colon != std::string_view::npos && hostport.find(':', colon + 1) == std::string_view::npos)
    hostport = hostport.substr(0, colon);
  return toLowerASCII(hostport);
}

bool listed(const std::vector<std::string>& list, std::string_view value) {
  std::string v = toLowerASCII(value);
  return std::any_of(list.begin(), list.end(), [&](const std::string& item) { return toLowerASCII(item) == v; });
}

bool originAllowed(std::string_view origin, const std::vector<std::string>& allowed) {
  if (listed(allowed, "*") || listed(allowed, origin)) return true;
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view rest = origin.substr(sep + 3);
  rest = rest.substr(0, rest.find('/'));
  std::string host = hostOnly(rest);
  return isLoopbackName(host) || isLoopbackIP(host);
}

bool hostAllowed(std::string_view hostHeader, const std::vector<std::string>& allowed) {
  std::string host = hostOnly(hostHeader);
  if (isLoopbackName(host) || isIPLiteral(host)) return true;
  return listed(allowed, host) || listed(allowed, hostHeader);
}

}  // namespace

std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    auto comma = s.find(',');
    std::string_view item = trimHTTPSpace(s.substr(0, comma));
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

Server::Server(Deps deps, ServerOptions opts)
    : deps_(std::move(deps)), opts_(std::move(opts)), router_(routes(deps_)) {}

Plan Server::plan(std::string_view method, std::string_view path) const {
  if (method == "OPTIONS") return {true, 0, false};
  auto m = router_.match(method, path);
  if (!m.route) return {true, 0, false};
  return {m.route->runsInline, m.route->bodyLimit, m.route->takesOver};
}

void Server::serve(ApiRequest& req, ApiResponse& res) {
  res.setHeader("Access-Control-Allow-Origin", "*");
  res.setHeader("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
  res.setHeader("Access-Control-Allow-Headers", "Content-Type");
  // This process reads local files and sends them anywhere, so only local
  // pages may drive it, and only under a name that cannot be rebound.
  std::string_view host = req.header("Host");
  if (!host.empty() && !hostAllowed(host, opts_.allowedHosts)) return writeError(res, 403, Error{"host not allowed"});
  if (req.hasHeader("Origin") && !originAllowed(req.header("Origin"), opts_.allowedOrigins))
    return writeError(res, 403, Error{"origin not allowed"});
  if (req.method == "OPTIONS") return writeNoContent(res);
  router_.serve(req, res);
}

}  // namespace quorbel::webapi

#include "webapi/server.h"

#include <algorithm>

#include "common/ascii.h"
#include "common/net.h"
#include "common/result.h"
#include "webapi/envelope.h"
#include "webapi/handlers.h"

namespace quorbel::webapi {

namespace {

// The host of "host", "host:port", "[v6]" or "[v6]:port", lower case; a
// text of no such form as it is (it then matches no allowed host).
std::string hostOnly(std::string_view hostport) {
  auto split = splitHostPort(hostport);
  return toLowerASCII(split ? std::string_view(split->host) : hostport);
}

bool listed(const std::vector<std::string>& list, std::string_view value) {
  std::string v = toLowerASCII(value);
  return std::any_of(list.begin(), list.end(), [&](const std::string& item) { return toLowerASCII(item) == v; });
}

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isSchemeChar(char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; }
bool isHostChar(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isV6Char(char c) { return hexDigitValue(c) >= 0 || c == ':' || c == '.'; }
bool isPort(std::string_view s) { return !s.empty() && s.size() <= 5 && std::ranges::all_of(s, isDigit); }

// The host of an origin, which is exactly scheme "://" host [":" port]:
// anything else (user information, a path, a query, a fragment, a port that
// is not digits) could make two readers see two different hosts, as with
// "http://localhost:x@evil.example". Empty when the origin is not of that form.
std::string originHost(std::string_view origin) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0 || !isAlpha(origin[0])) return {};
  if (!std::ranges::all_of(origin.substr(0, sep), isSchemeChar)) return {};
  std::string_view rest = origin.substr(sep + 3);
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return {};
    host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    if (host.empty() || !std::ranges::all_of(host, isV6Char)) return {};
  } else {
    host = rest.substr(0, rest.find(':'));
    rest.remove_prefix(host.size());
    if (host.empty() || !std::ranges::all_of(host, isHostChar)) return {};
  }
  if (!rest.empty() && (rest.front() != ':' || !isPort(rest.substr(1)))) return {};
  return toLowerASCII(host);
}

bool originAllowed(std::string_view origin, const std::vector<std::string>& allowed) {
  if (listed(allowed, "*") || listed(allowed, origin)) return true;
  std::string host = originHost(origin);
  return !host.empty() && (isLoopbackName(host) || isLoopbackIP(host));
}

void setCORS(ApiResponse& res) {
  res.setHeader("Access-Control-Allow-Origin", "*");
  res.setHeader("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
  res.setHeader("Access-Control-Allow-Headers", "Content-Type");
}

size_t headerCount(const ApiRequest& req, std::string_view name) {
  return static_cast<size_t>(
      std::ranges::count_if(req.headers, [&](const auto& h) { return equalFoldASCII(h.first, name); }));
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
  if (method == "OPTIONS") return {.runsInline = true, .cheap = preflightIsCheap(path)};
  auto m = router_.match(method, path);
  if (!m.route) return {.runsInline = true};
  const Route& r = *m.route;
  return {.runsInline = r.runsInline,
          .bodyLimit = r.bodyLimit,
          .takesOver = r.takesOver,
          .streamsBody = r.streamsBody,
          .quick = r.quick,
          .cheap = r.cheap};
}

// A page may have to ask before its cancel: the preflight is as cheap as
// the request it asks about.
bool Server::preflightIsCheap(std::string_view path) const {
  for (std::string_view method : {"GET", "POST"}) {
    auto m = router_.match(method, path);
    if (m.route && m.route->cheap) return true;
  }
  return false;
}

void Server::refuse(int status, std::string_view message, ApiResponse& res) const {
  setCORS(res);
  writeError(res, status, Error{std::string(message)});
}

void Server::serve(ApiRequest& req, ApiResponse& res) {
  setCORS(res);
  // This process reads local files and sends them anywhere, so only local
  // pages may drive it, and only under a name that cannot be rebound. Only
  // the first Host and Origin are checked, so a second one must not pass
  // to a reader that takes the last.
  for (std::string_view name : {"Host", "Origin"})
    if (headerCount(req, name) > 1) return writeError(res, 400, Error{"duplicate " + std::string(name) + " header"});
  std::string_view host = req.header("Host");
  if (!host.empty() && !hostAllowed(host, opts_.allowedHosts)) return writeError(res, 403, Error{"host not allowed"});
  if (req.hasHeader("Origin") && !originAllowed(req.header("Origin"), opts_.allowedOrigins))
    return writeError(res, 403, Error{"origin not allowed"});
  if (req.method == "OPTIONS") return writeNoContent(res);
  router_.serve(req, res);
}

}  // namespace quorbel::webapi

#include "webapi/server.h"

#include "webapi/upgrade.h"

#include <arpa/inet.h>

#include <algorithm>
#include <mutex>

namespace quorbel::webapi {

namespace {

struct ErrorEnvelope {
  std::string error;
};
constexpr auto jsonFields(std::type_identity<ErrorEnvelope>) {
  return std::tuple{json::field("error", &ErrorEnvelope::error)};
}

struct Health {
  std::string status;
};
constexpr auto jsonFields(std::type_identity<Health>) { return std::tuple{json::field("status", &Health::status)}; }

struct Meta {
  std::string workspaceRoot;
};
constexpr auto jsonFields(std::type_identity<Meta>) {
  return std::tuple{json::field("workspaceRoot", &Meta::workspaceRoot)};
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool isLoopbackName(const std::string& host) {
  return host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"));
}

bool isLoopbackHost(const std::string& host) {
  if (isLoopbackName(host)) return true;
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(buf, buf + 16, kLoopback6);
  }
  return false;
}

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
  return isLoopbackHost(hostOnly(rest));
}

bool hostAllowed(std::string_view hostHeader, const std::vector<std::string>& allowed) {
  std::string host = hostOnly(hostHeader);
  if (isLoopbackName(host) || isIPLiteral(host)) return true;
  return listed(allowed, host) || listed(allowed, hostHeader);
}

}  // namespace

int64_t atoiDefault(std::string_view s, int64_t def) {
  if (s.empty()) return def;
  bool neg = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return def;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return def;
    if (v > (uint64_t{1} << 63) / 10) return def;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > (uint64_t{1} << 63) - (neg ? 0 : 1)) return def;
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    auto comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

void writeError(ApiResponse& res, int status, const Error& err) {
  writeJSON(res, status, ErrorEnvelope{err.message});
}

void writeNoContent(ApiResponse& res) {
  res.status = 204;
  res.body.clear();
}

Server::Server(store::Workspace ws, std::unique_ptr<store::History> history, std::string uploadDir,
               ServerOptions opts)
    : workspace_(std::move(ws)),
      history_(std::move(history)),
      uploadDir_(std::move(uploadDir)),
      opts_(std::move(opts)) {}

std::unique_ptr<Server> Server::New(store::Workspace ws, std::unique_ptr<store::History> history,
                                    std::string uploadDir, ServerOptions opts) {
  std::unique_ptr<Server> s(new Server(std::move(ws), std::move(history), std::move(uploadDir), std::move(opts)));
  s->httpEng_ = std::make_unique<httpx::Engine>();
  s->sockets_ = std::make_unique<wsx::Engine>(static_cast<wsx::Listener&>(*s));
  s->grpc_ = std::make_unique<grpcx::Engine>(static_cast<grpcx::Listener&>(*s));
  // A settings file that cannot be read leaves the defaults in force and the
  // file as it is.
  s->settings_ = s->workspace_.LoadSettings().settings;
  s->refreshEnvCache();
  s->addRoutes();
  return s;
}

void Server::addRoutes() {
  auto bind = [this](void (Server::*h)(ApiRequest&, ApiResponse&)) {
    return [this, h](ApiRequest& req, ApiResponse& res) { (this->*h)(req, res); };
  };
  router_.add({"GET", "/api/health", bind(&Server::handleHealth), true});
  router_.add({"GET", "/api/meta", bind(&Server::handleMeta), true});
  router_.add({"GET", "/api/events", bind(&Server::serveEvents), true, 0, true});
  router_.add({"POST", "/api/resolve", bind(&Server::handleResolve)});
  router_.add({"GET", "/api/collections", bind(&Server::handleListCollections)});
  router_.add({"POST", "/api/collections", bind(&Server::handleSaveCollection)});
  router_.add({"DELETE", "/api/collections/{id}", bind(&Server::handleDeleteCollection)});
  router_.add({"GET", "/api/environments", bind(&Server::handleListEnvironments)});
  router_.add({"POST", "/api/environments", bind(&Server::handleSaveEnvironment)});
  router_.add({"DELETE", "/api/environments/{id}", bind(&Server::handleDeleteEnvironment)});
  router_.add({"GET", "/api/settings", bind(&Server::handleGetSettings), true});
  router_.add({"POST", "/api/settings", bind(&Server::handleSaveSettings)});
  router_.add({"GET", "/api/history", bind(&Server::handleListHistory)});
  router_.add({"GET", "/api/history/{id}", bind(&Server::handleGetHistoryEntry)});
  router_.add({"DELETE", "/api/history/{id}", bind(&Server::handleDeleteHistoryEntry)});
  router_.add({"DELETE", "/api/history", bind(&Server::handleClearHistory)});
  router_.add({"POST", "/api/files", bind(&Server::handleUploadFile), false, kMaxUploadBytes});
  router_.add({"POST", "/api/http/send", bind(&Server::handleHTTPSend)});
  router_.add({"POST", "/api/http/cancel", bind(&Server::handleHTTPCancel)});
  router_.add({"POST", "/api/ws/connect", bind(&Server::handleWSConnect)});
  router_.add({"POST", "/api/ws/send", bind(&Server::handleWSSend)});
  router_.add({"POST", "/api/ws/send-binary", bind(&Server::handleWSSendBinary)});
  router_.add({"POST", "/api/ws/disconnect", bind(&Server::handleWSDisconnect)});
  router_.add({"GET", "/api/ws/connected/{sessionId}", bind(&Server::handleWSConnected)});
  router_.add({"POST", "/api/grpc/describe", bind(&Server::handleGRPCDescribe)});
  router_.add({"POST", "/api/grpc/invoke", bind(&Server::handleGRPCInvoke)});
  router_.add({"POST", "/api/grpc/cancel", bind(&Server::handleGRPCCancel)});
}

Status Server::Close() {
  sockets_->CloseAll();
  return history_ ? history_->Close() : Status{};
}

store::AppSettings Server::settingsSnapshot() const {
  std::shared_lock lock(mu_);
  return settings_;
}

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
  if (!host.empty() && !hostAllowed(host, opts_.allowedHosts))
    return writeError(res, 403, Error{"host not allowed"});
  if (req.hasHeader("Origin") && !originAllowed(req.header("Origin"), opts_.allowedOrigins))
    return writeError(res, 403, Error{"origin not allowed"});
  if (req.method == "OPTIONS") return writeNoContent(res);
  router_.serve(req, res);
}

void Server::handleHealth(ApiRequest&, ApiResponse& res) { writeJSON(res, 200, Health{"ok"}); }

void Server::handleMeta(ApiRequest&, ApiResponse& res) { writeJSON(res, 200, Meta{workspace_.Root}); }

void Server::serveEvents(ApiRequest&, ApiResponse& res) {
  // The handshake answer (or its 400) carries the headers set so far.
  res.takeover = [this, headers = res.headers](std::unique_ptr<Upgrade> up) { hub_.serveWS(std::move(up), headers); };
}

}  // namespace quorbel::webapi

#include "webapi/state.h"

#include <algorithm>
#include <mutex>

#include "common/ascii.h"
#include "common/log.h"
#include "common/tls_identity.h"

namespace quorbel::webapi {

namespace {

struct HostPort {
  std::string host, port;
};

// The host and port of a URL or a gRPC target ("host:port", a scheme
// optional); the port of the scheme when none is written.
HostPort hostPortOf(std::string_view text) {
  std::string_view scheme;
  if (auto sep = text.find("://"); sep != std::string_view::npos) {
    scheme = text.substr(0, sep);
    text.remove_prefix(sep + 3);
  }
  text = text.substr(0, text.find_first_of("/?#"));
  if (auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  HostPort out;
  std::string_view host = text, port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    host = text.substr(1, close == std::string_view::npos ? text.npos : close - 1);
    if (close != std::string_view::npos && text.substr(close + 1).starts_with(':')) port = text.substr(close + 2);
  } else if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  out.host = host;
  if (!port.empty())
    out.port = port;
  else
    out.port = equalFoldASCII(scheme, "http") || equalFoldASCII(scheme, "ws") ? "80" : "443";
  return out;
}

}  // namespace

WorkspaceState::WorkspaceState(const store::Workspace& ws) : workspace_(ws), settings_(ws.LoadSettings().settings) {
  refreshEnvironments();
}

store::AppSettings WorkspaceState::settings() const {
  std::shared_lock lock(mu_);
  return settings_;
}

void WorkspaceState::setSettings(const store::AppSettings& s) {
  std::unique_lock lock(mu_);
  settings_ = s;
}

int64_t WorkspaceState::historyLimit() const {
  std::shared_lock lock(mu_);
  return settings_.HistoryLimit;
}

void WorkspaceState::refreshEnvironments() {
  auto envs = workspace_.ListEnvironments();
  if (!envs) {
    logLine("webapi: could not list environments: " + envs.error().message);
    return;
  }
  std::map<std::string, model::Environment> fresh;
  for (auto& e : *envs) fresh.insert_or_assign(e.ID, std::move(e));
  std::unique_lock lock(mu_);
  envCache_.swap(fresh);
}

vars::Resolver WorkspaceState::resolver() const {
  std::shared_lock lock(mu_);
  auto it = envCache_.find(settings_.ActiveEnvID);
  vars::Resolver r;
  if (it != envCache_.end()) {
    const model::Environment* active[] = {&it->second};
    r = vars::Resolver(active);
  }
  for (const auto& kv : runtime_)
    if (kv.Enabled && !kv.Key.empty()) r.Set(kv.Key, kv.Value);
  return r;
}

std::optional<model::Environment> WorkspaceState::environment(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = envCache_.find(id.empty() ? settings_.ActiveEnvID : id);
  if (it == envCache_.end()) return std::nullopt;
  return it->second;
}

std::vector<model::KV> WorkspaceState::runtime() const {
  std::shared_lock lock(mu_);
  return runtime_;
}

void WorkspaceState::setRuntime(std::vector<model::KV> vars) {
  std::unique_lock lock(mu_);
  runtime_ = std::move(vars);
}

std::vector<model::KV> WorkspaceState::mergeRuntime(const std::vector<model::KV>& vars) {
  std::unique_lock lock(mu_);
  for (const auto& kv : vars) {
    auto same = std::find_if(runtime_.begin(), runtime_.end(), [&](const model::KV& r) { return r.Key == kv.Key; });
    if (same == runtime_.end())
      runtime_.push_back(kv);
    else
      *same = kv;
  }
  return runtime_;
}

void WorkspaceState::completeTLS(model::Settings& s, std::string_view urlOrTarget) const {
  std::shared_lock lock(mu_);
  if (s.CACertPath.empty()) s.CACertPath = settings_.CACertPath;
  if (!s.ClientCertPath.empty() || !settings_.ClientCertificates) return;
  const HostPort at = hostPortOf(urlOrTarget);
  const store::ClientCertificate* best = nullptr;
  int bestScore = -1;
  for (const auto& c : *settings_.ClientCertificates) {
    if (!c.Enabled) continue;
    int score = hostPatternScore(c.Host, at.host, at.port);
    if (score > bestScore) {
      best = &c;
      bestScore = score;
    }
  }
  if (!best) return;
  s.ClientCertPath = best->CertPath;
  s.ClientKeyPath = best->KeyPath;
  s.ClientKeyPassphrase = best->Passphrase;
}

void record(store::History& history, const WorkspaceState& state, const model::Request& req,
            const model::Response& resp) {
  if (auto st = history.Add(req, resp); !st) {
    logLine("webapi: history write failed: " + st.error().message);
    return;
  }
  if (auto st = history.Prune(state.historyLimit()); !st)
    logLine("webapi: history prune failed: " + st.error().message);
}

}  // namespace quorbel::webapi

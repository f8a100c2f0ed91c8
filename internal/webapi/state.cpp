/*
 * Holds the settings, the policy built from them, a cache of environments and the runtime
 * variables behind one shared mutex. Readers lock it shared and get copies, and writers lock it
 * exclusively. Slow work, such as building a policy or listing environments, happens before the
 * lock is taken. record writes an execution to the history and only logs failures.
 */
#include "webapi/state.h"

#include <algorithm>
#include <mutex>

#include "common/log.h"

namespace quorbel::webapi {

WorkspaceState::WorkspaceState(const store::Workspace& ws)
    : workspace_(ws),
      settings_(ws.LoadSettings().settings),
      policy_(std::make_shared<const exec::WorkspacePolicy>(settings_)) {
  refreshEnvironments();
}

store::AppSettings WorkspaceState::settings() const {
  std::shared_lock lock(mu_);
  return settings_;
}

void WorkspaceState::setSettings(const store::AppSettings& s) {
  // The policy is built before locking so readers never wait on its construction. Settings and
  // policy are then replaced under one lock, so policy() never pairs with settings it was not
  // built from.
  auto policy = std::make_shared<const exec::WorkspacePolicy>(s);
  std::unique_lock lock(mu_);
  settings_ = s;
  policy_ = std::move(policy);
}

int64_t WorkspaceState::historyLimit() const {
  std::shared_lock lock(mu_);
  return settings_.HistoryLimit;
}

bool WorkspaceState::keepsCookies() const {
  std::shared_lock lock(mu_);
  return settings_.Cookies == store::kCookiesWorkspace;
}

void WorkspaceState::refreshEnvironments() {
  auto envs = workspace_.ListEnvironments();
  if (!envs) {
    logLine("webapi: could not list environments: " + envs.error().message);
    return;
  }
  std::map<std::string, model::Environment> fresh;
  // Two environments with the same ID keep the one listed later.
  for (auto& e : *envs) fresh.insert_or_assign(e.ID, std::move(e));
  std::unique_lock lock(mu_);
  // Swapping in a whole map means a reader sees the old cache or the new one, never one half
  // filled.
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
    // Linear search per variable; when vars repeats a key, its later entry overwrites the earlier
    // one.
    auto same = std::find_if(runtime_.begin(), runtime_.end(), [&](const model::KV& r) { return r.Key == kv.Key; });
    if (same == runtime_.end())
      runtime_.push_back(kv);
    else
      *same = kv;
  }
  return runtime_;
}

std::shared_ptr<const exec::WorkspacePolicy> WorkspaceState::policy() const {
  std::shared_lock lock(mu_);
  return policy_;
}

void record(store::History& history, const WorkspaceState& state, const model::Request& req,
            const model::Response& resp) {
  // A damaged file has its one log line already; a line per send would bury it.
  auto recorded = history.Record(req, resp, state.historyLimit());
  // The outer result failing means the write itself failed; the inner one failing means the write
  // succeeded but pruning did not.
  if (!recorded) {
    if (!history.DamageFound()) logLine("webapi: history write failed: " + recorded.error().message);
    return;
  }
  if (!*recorded && !history.DamageFound()) logLine("webapi: history prune failed: " + recorded->error().message);
}

}  // namespace quorbel::webapi

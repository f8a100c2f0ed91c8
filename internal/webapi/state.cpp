#include "webapi/state.h"

#include <mutex>

#include "common/log.h"

namespace quorbel::webapi {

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
  if (it == envCache_.end()) return vars::Resolver();
  const model::Environment* active[] = {&it->second};
  return vars::Resolver(active);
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

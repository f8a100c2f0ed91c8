#pragma once
// The settings in force and the environments, as the handlers read them on
// every execution; and recording executions in the history, which prunes
// to the limit in those settings.

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "exec/policy.h"
#include "model/model.h"
#include "store/history.h"
#include "store/workspace.h"
#include "vars/vars.h"

namespace quorbel::webapi {

// Environments are cached whole: a resolver is built on every execution,
// and reading the directory each time would put file I/O on every send. The
// cache is refreshed by the API's own saves and deletes, so a file edited by
// hand is seen at the next one.
class WorkspaceState {
 public:
  // Loads the settings and every environment. A settings file that cannot
  // be read leaves the defaults in force and the file as it is.
  explicit WorkspaceState(const store::Workspace& ws);
  WorkspaceState(const WorkspaceState&) = delete;
  WorkspaceState& operator=(const WorkspaceState&) = delete;

  store::AppSettings settings() const;
  void setSettings(const store::AppSettings& s);
  int64_t historyLimit() const;
  // Whether the settings keep cookies in the workspace's jar.
  bool keepsCookies() const;

  // Reads every environment again; when they cannot be listed the cache
  // stays as it was and the failure is logged.
  void refreshEnvironments();
  // A fresh resolver over the active environment with the runtime
  // variables laid over it (they win); without the environment when it does
  // not exist.
  vars::Resolver resolver() const;
  // The workspace's policy in force (its CA bundle and client
  // certificates), shared with the executions that use it.
  std::shared_ptr<const exec::WorkspacePolicy> policy() const;

  // The environment of this id, the active one for an empty id; none when
  // it does not exist.
  std::optional<model::Environment> environment(const std::string& id) const;

  // The runtime variables: set by captures and by the API, kept in memory
  // until cleared or the process ends.
  std::vector<model::KV> runtime() const;
  void setRuntime(std::vector<model::KV> vars);
  // Sets each variable, replacing the value of one with the same name, else
  // adding it at the end; returns the list that results.
  std::vector<model::KV> mergeRuntime(const std::vector<model::KV>& vars);

 private:
  const store::Workspace& workspace_;
  mutable std::shared_mutex mu_;  // guards settings_, policy_ and envCache_
  store::AppSettings settings_;
  std::shared_ptr<const exec::WorkspacePolicy> policy_;
  std::map<std::string, model::Environment> envCache_;
  std::vector<model::KV> runtime_;  // guarded by mu_
};

// Writes an execution to the history, then prunes it to the limit in force.
// Failures are only logged: an answer never depends on the history.
void record(store::History& history, const WorkspaceState& state, const model::Request& req,
            const model::Response& resp);

}  // namespace quorbel::webapi

// The environment context: resolvers over the active environment, the cache
// of environments, and recording executions in the history.

#include <mutex>
#include <shared_mutex>

#include "webapi/server.h"

namespace quorbel::webapi {

namespace {

// The answer of the resolve endpoint: the request after substitution, and the names the resolver
// lists as unresolved.
struct ResolvedRequest {
  model::Request Request;
  model::List<std::string> Unresolved;
};
constexpr auto jsonFields(std::type_identity<ResolvedRequest>) {
  return std::tuple{json::field("request", &ResolvedRequest::Request),
                    json::field("unresolved", &ResolvedRequest::Unresolved)};
}

}  // namespace

vars::Resolver Server::resolver() const {
  std::shared_lock lock(mu_);
  // An active id that has no entry in the cache gives a resolver built over no environment.
  auto it = envCache_.find(settings_.ActiveEnvID);
  if (it == envCache_.end()) return vars::Resolver();
  const model::Environment* active[] = {&it->second};
  return vars::Resolver(active);
}

void Server::refreshEnvCache() {
  auto envs = workspace_.ListEnvironments();
  if (!envs) {
    logLine("webapi: could not list environments: " + envs.error().message);
    return;
  }
  // The new map is built outside the lock and swapped in under it, so readers see either the old
  // map or the new one whole. When ids repeat, the later environment wins. The old entries are
  // freed after the lock is released, and a failed listing keeps the old cache.
  std::map<std::string, model::Environment> fresh;
  for (auto& e : *envs) fresh.insert_or_assign(e.ID, std::move(e));
  std::unique_lock lock(mu_);
  envCache_.swap(fresh);
}

void Server::record(const model::Request& req, const model::Response& resp) {
  if (auto st = history_->Add(req, resp); !st) {
    logLine("webapi: history write failed: " + st.error().message);
    return;
  }
  // Pruning follows only a successful Add. The limit is read under the shared lock, and the prune
  // itself runs outside it.
  int64_t limit;
  {
    std::shared_lock lock(mu_);
    limit = settings_.HistoryLimit;
  }
  if (auto st = history_->Prune(limit); !st) logLine("webapi: history prune failed: " + st.error().message);
}

void Server::handleResolve(ApiRequest& req, ApiResponse& res) {
  model::Request in;
  if (auto st = readJSON(req, in); !st) return writeError(res, 400, st.error());
  auto r = resolver();
  ResolvedRequest out{r.Request(in), std::nullopt};
  out.Unresolved = r.UnresolvedNames();
  writeJSON(res, 200, out);
}

}  // namespace quorbel::webapi

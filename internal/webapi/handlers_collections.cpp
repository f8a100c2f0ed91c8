// Collections, environments and settings.

#include <mutex>
#include <shared_mutex>

#include "webapi/server.h"

namespace quorbel::webapi {

void Server::handleListCollections(ApiRequest&, ApiResponse& res) {
  auto list = workspace_.ListCollections();
  if (!list) return writeError(res, 500, list.error());
  writeJSON(res, 200, *list);
}

void Server::handleSaveCollection(ApiRequest& req, ApiResponse& res) {
  model::Collection c;
  if (auto st = readJSON(req, c); !st) return writeError(res, 400, st.error());
  if (auto st = workspace_.SaveCollection(std::move(c)); !st) return writeError(res, 500, st.error());
  writeNoContent(res);
}

void Server::handleDeleteCollection(ApiRequest& req, ApiResponse& res) {
  if (auto st = workspace_.DeleteCollection(req.param("id")); !st) return writeError(res, 500, st.error());
  writeNoContent(res);
}

void Server::handleListEnvironments(ApiRequest&, ApiResponse& res) {
  auto list = workspace_.ListEnvironments();
  if (!list) return writeError(res, 500, list.error());
  writeJSON(res, 200, *list);
}

void Server::handleSaveEnvironment(ApiRequest& req, ApiResponse& res) {
  model::Environment e;
  if (auto st = readJSON(req, e); !st) return writeError(res, 400, st.error());
  if (auto st = workspace_.SaveEnvironment(std::move(e)); !st) return writeError(res, 500, st.error());
  refreshEnvCache();
  writeNoContent(res);
}

void Server::handleDeleteEnvironment(ApiRequest& req, ApiResponse& res) {
  if (auto st = workspace_.DeleteEnvironment(req.param("id")); !st) return writeError(res, 500, st.error());
  refreshEnvCache();
  writeNoContent(res);
}

void Server::handleGetSettings(ApiRequest&, ApiResponse& res) { writeJSON(res, 200, settingsSnapshot()); }

void Server::handleSaveSettings(ApiRequest& req, ApiResponse& res) {
  // The body replaces the whole record: an absent key is empty, not kept.
  store::AppSettings s;
  if (auto st = readJSON(req, s); !st) return writeError(res, 400, st.error());
  if (s.HistoryLimit <= 0) s.HistoryLimit = store::kDefaultHistoryLimit;
  {
    std::unique_lock lock(mu_);
    settings_ = s;
  }
  if (auto st = workspace_.SaveSettings(s); !st) return writeError(res, 500, st.error());
  writeNoContent(res);
}

}  // namespace quorbel::webapi

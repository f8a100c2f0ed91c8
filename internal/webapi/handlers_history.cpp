// Browsing and managing the history of executions.

#include "webapi/server.h"

namespace quorbel::webapi {

void Server::handleListHistory(ApiRequest& req, ApiResponse& res) {
  store::HistoryFilter f;
  f.Search = req.queryValue("search");
  f.Protocol = req.queryValue("protocol");
  f.OnlyErrors = req.queryValue("onlyErrors") == "true";
  f.Limit = atoiDefault(req.queryValue("limit"), 0);
  f.Offset = atoiDefault(req.queryValue("offset"), 0);
  auto list = history_->List(f);
  if (!list) return writeError(res, 500, list.error());
  writeJSON(res, 200, *list);
}

void Server::handleGetHistoryEntry(ApiRequest& req, ApiResponse& res) {
  auto detail = history_->Get(req.param("id"));
  if (!detail) return writeError(res, 404, detail.error());
  writeJSON(res, 200, *detail);
}

void Server::handleDeleteHistoryEntry(ApiRequest& req, ApiResponse& res) {
  if (auto st = history_->Delete(req.param("id")); !st) return writeError(res, 500, st.error());
  writeNoContent(res);
}

void Server::handleClearHistory(ApiRequest&, ApiResponse& res) {
  if (auto st = history_->Clear(); !st) return writeError(res, 500, st.error());
  writeNoContent(res);
}

}  // namespace quorbel::webapi

// Collections, environments with variable resolution, and settings.

#include "webapi/envelope.h"
#include "webapi/handlers.h"
#include "webapi/state.h"

namespace quorbel::webapi {

namespace {

// Answer of handleResolve: the request after substitution by the shared state's resolver, and the
// names that resolver reports as unresolved.
struct ResolvedRequest {
  model::Request Request;
  model::List<std::string> Unresolved;
};
constexpr auto jsonFields(std::type_identity<ResolvedRequest>) {
  return std::tuple{json::field("request", &ResolvedRequest::Request),
                    json::field("unresolved", &ResolvedRequest::Unresolved)};
}

// A save refused because its file holds another id's document is a
// conflict, not a failure of the server.
void writeSaveError(ApiResponse& res, const store::SaveError& err) {
  // Example: saving collection X into a file that holds collection Y's document gives 409; any
  // other save failure gives 500.
  writeError(res, err.idTaken ? 409 : 500, err.error);
}

}  // namespace

void handleResolve(const Deps& d, ApiRequest& req, ApiResponse& res) {
  model::Request in;
  if (auto st = readJSON(req, in); !st) return writeError(res, 400, st.error());
  auto r = d.state.resolver();
  ResolvedRequest out{r.Request(in), std::nullopt};
  out.Unresolved = r.UnresolvedNames();
  writeJSON(res, 200, out);
}

void handleListCollections(const Deps& d, ApiRequest&, ApiResponse& res) {
  auto list = d.workspace.ListCollections();
  // A failed workspace listing is a server failure, answered with 500.
  if (!list) return writeError(res, 500, list.error());
  writeJSON(res, 200, *list);
}

void handleSaveCollection(const Deps& d, ApiRequest& req, ApiResponse& res) {
  model::Collection c;
  if (auto st = readJSON(req, c); !st) return writeError(res, 400, st.error());
  if (auto st = d.workspace.SaveCollection(std::move(c)); !st) return writeSaveError(res, st.error());
  writeNoContent(res);
}

void handleDeleteCollection(const Deps& d, ApiRequest& req, ApiResponse& res) {
  // The id comes from the path. Any delete failure answers 500, and unlike saves, no conflict is
  // told apart.
  if (auto st = d.workspace.DeleteCollection(req.param("id")); !st) return writeError(res, 500, st.error());
  writeNoContent(res);
}

void handleListEnvironments(const Deps& d, ApiRequest&, ApiResponse& res) {
  auto list = d.workspace.ListEnvironments();
  if (!list) return writeError(res, 500, list.error());
  writeJSON(res, 200, *list);
}

void handleSaveEnvironment(const Deps& d, ApiRequest& req, ApiResponse& res) {
  model::Environment e;
  if (auto st = readJSON(req, e); !st) return writeError(res, 400, st.error());
  if (auto st = d.workspace.SaveEnvironment(std::move(e)); !st) return writeSaveError(res, st.error());
  // The environment cache is refreshed only after a successful save, so later resolution sees the
  // new variables.
  d.state.refreshEnvironments();
  writeNoContent(res);
}

void handleDeleteEnvironment(const Deps& d, ApiRequest& req, ApiResponse& res) {
  if (auto st = d.workspace.DeleteEnvironment(req.param("id")); !st) return writeError(res, 500, st.error());
  // Deleting likewise refreshes the cache, so a deleted environment stops resolving.
  d.state.refreshEnvironments();
  writeNoContent(res);
}

void handleGetSettings(const Deps& d, ApiRequest&, ApiResponse& res) { writeJSON(res, 200, d.state.settings()); }

void handleSaveSettings(const Deps& d, ApiRequest& req, ApiResponse& res) {
  // The body replaces the whole record: an absent key is empty, not kept.
  store::AppSettings s;
  if (auto st = readJSON(req, s); !st) return writeError(res, 400, st.error());
  // Example: {"historyLimit": -5} is stored with store::kDefaultHistoryLimit, as is a limit of
  // zero.
  if (s.HistoryLimit <= 0) s.HistoryLimit = store::kDefaultHistoryLimit;
  // An empty cookies value passes unchecked; any other value must equal one of the two constants,
  // so "on" is refused with 400 before anything is stored.
  if (!s.Cookies.empty() && s.Cookies != store::kCookiesOff && s.Cookies != store::kCookiesWorkspace)
    return writeError(res, 400, Error{"cookies must be \"off\" or \"workspace\""});
  // The shared state takes the settings before the file is written, and a failed write still
  // answers 500.
  d.state.setSettings(s);
  if (auto st = d.workspace.SaveSettings(s); !st) return writeError(res, 500, st.error());
  writeNoContent(res);
}

}  // namespace quorbel::webapi

// Runtime variables, and the assertions and captures of single sends.

#include "webapi/envelope.h"
#include "webapi/handlers.h"
#include "webapi/hub.h"
#include "webapi/state.h"

namespace quorbel::webapi {

namespace {

// GET and POST /api/variables, and the "vars:changed" event.
struct RuntimeVars {
  std::vector<model::KV> Runtime;
};
constexpr auto jsonFields(std::type_identity<RuntimeVars>) {
  return std::tuple{json::field("runtime", &RuntimeVars::Runtime)};
}

void announce(const Deps& d, std::vector<model::KV> vars) {
  d.hub.broadcast("vars:changed", RuntimeVars{std::move(vars)});
}

}  // namespace

void keepCaptures(const Deps& d, const model::Response& resp) {
  if (resp.Captures) announce(d, d.state.mergeRuntime(*resp.Captures));
}

void handleGetVariables(const Deps& d, ApiRequest&, ApiResponse& res) {
  writeJSON(res, 200, RuntimeVars{d.state.runtime()});
}

void handleSaveVariables(const Deps& d, ApiRequest& req, ApiResponse& res) {
  RuntimeVars in;
  if (auto st = readJSON(req, in); !st) return writeError(res, 400, st.error());
  d.state.setRuntime(in.Runtime);
  announce(d, std::move(in.Runtime));
  writeNoContent(res);
}

void handleClearVariables(const Deps& d, ApiRequest&, ApiResponse& res) {
  d.state.setRuntime({});
  announce(d, {});
  writeNoContent(res);
}

}  // namespace quorbel::webapi

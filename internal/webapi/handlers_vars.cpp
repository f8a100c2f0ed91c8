// Runtime variables, and single sends through the execution pipeline: their
// captures join the runtime variables, and each is recorded.

#include "exec/exec.h"
#include "webapi/envelope.h"
#include "webapi/handlers.h"
#include "webapi/hub.h"
#include "webapi/state.h"

namespace quorbel::webapi {

namespace {

// Broadcasts the whole variable list it is given under kVarsChanged.
void announce(const Deps& d, std::vector<model::KV> vars) {
  d.hub.broadcast(kVarsChanged, RuntimeVars{std::move(vars)});
}

}  // namespace

// Prepares the written request with the current resolver and TLS policy, then sends it with the
// workspace jar. Captures are merged into the runtime variables, and the merged list is announced.
// History records the written request, not the prepared one.
model::Response executeAndRecord(const Deps& d, exec::Engine engine, const std::string& execId,
                                 const model::Request& written) {
  auto out = exec::execute(d.engines, engine, execId,
                           exec::prepare(written, d.state.resolver(), *d.state.policy(), engine), workspaceJar(d));
  cookiesStored(d, out.response);
  if (out.response.Captures) announce(d, d.state.mergeRuntime(*out.response.Captures));
  record(d.history, d.state, written, out.response);
  return std::move(out.response);
}

void handleGetVariables(const Deps& d, ApiRequest&, ApiResponse& res) {
  writeJSON(res, 200, RuntimeVars{d.state.runtime()});
}

void handleSaveVariables(const Deps& d, ApiRequest& req, ApiResponse& res) {
  RuntimeVars in;
  if (auto st = readJSON(req, in); !st) return writeError(res, 400, st.error());
  // Replaces the whole set; the client's own list is what gets announced.
  d.state.setRuntime(in.Runtime);
  announce(d, std::move(in.Runtime));
  writeNoContent(res);
}

void handleClearVariables(const Deps& d, ApiRequest&, ApiResponse& res) {
  d.state.setRuntime({});
  // An empty list is announced so listeners drop every variable.
  announce(d, {});
  writeNoContent(res);
}

}  // namespace quorbel::webapi

// Sending and cancelling HTTP executions.

#include "exec/exec.h"
#include "httpx/httpx.h"
#include "webapi/envelope.h"
#include "webapi/handlers.h"
#include "webapi/state.h"

namespace quorbel::webapi {

namespace {

struct SendHTTPRequest {
  std::string ExecID;
  model::Request Request;
};
constexpr auto jsonFields(std::type_identity<SendHTTPRequest>) {
  return std::tuple{json::field("execId", &SendHTTPRequest::ExecID), json::field("request", &SendHTTPRequest::Request)};
}

}  // namespace

void handleHTTPSend(const Deps& d, ApiRequest& req, ApiResponse& res) {
  SendHTTPRequest in;
  if (auto st = readJSON(req, in); !st) return writeError(res, 400, st.error());
  // The execution belongs to no API connection: only a cancel or its own
  // time limit ends it.
  writeJSON(res, 200, executeAndRecord(d, exec::Engine::HTTP, in.ExecID, in.Request));
}

void handleHTTPCancel(const Deps& d, ApiRequest& req, ApiResponse& res) {
  CancelRequest in;
  if (auto st = readJSON(req, in); !st) return writeError(res, 400, st.error());
  // Through the pipeline's engines: a send may be waiting for the user to
  // sign in rather than for a server.
  d.engines.cancel(in.ExecID, "http");
  writeNoContent(res);
}

}  // namespace quorbel::webapi

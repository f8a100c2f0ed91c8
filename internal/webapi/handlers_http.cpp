// Sending and cancelling HTTP executions.

#include "httpx/httpx.h"
#include "webapi/server.h"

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

void Server::handleHTTPSend(ApiRequest& req, ApiResponse& res) {
  SendHTTPRequest in;
  if (auto st = readJSON(req, in); !st) return writeError(res, 400, st.error());
  model::Request substituted = resolver().Request(in.Request);
  // The execution belongs to no API connection: only a cancel or its own
  // time limit ends it.
  model::Response resp = httpEng_->Do(in.ExecID, substituted);
  record(in.Request, resp);
  writeJSON(res, 200, resp);
}

void Server::handleHTTPCancel(ApiRequest& req, ApiResponse& res) {
  CancelRequest in;
  if (auto st = readJSON(req, in); !st) return writeError(res, 400, st.error());
  httpEng_->Cancel(in.ExecID);
  writeNoContent(res);
}

}  // namespace quorbel::webapi

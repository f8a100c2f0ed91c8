// Describing and invoking gRPC methods.

#include "grpcx/grpcx.h"
#include "webapi/server.h"

namespace quorbel::webapi {

namespace {

struct GRPCDescribeRequest {
  model::GRPCSpec Spec;
  model::Settings Settings;
};
constexpr auto jsonFields(std::type_identity<GRPCDescribeRequest>) {
  return std::tuple{json::field("spec", &GRPCDescribeRequest::Spec),
                    json::field("settings", &GRPCDescribeRequest::Settings)};
}

struct GRPCInvokeRequest {
  std::string ExecID;
  model::Request Request;
};
constexpr auto jsonFields(std::type_identity<GRPCInvokeRequest>) {
  return std::tuple{json::field("execId", &GRPCInvokeRequest::ExecID),
                    json::field("request", &GRPCInvokeRequest::Request)};
}

}  // namespace

void Server::handleGRPCDescribe(ApiRequest& req, ApiResponse& res) {
  GRPCDescribeRequest in;
  if (auto st = readJSON(req, in); !st) return writeError(res, 400, st.error());
  // Only the target takes variables here; everything else goes as received.
  in.Spec.Target = resolver().String(in.Spec.Target);
  auto schema = grpc_->Describe(in.Spec, in.Settings);
  if (!schema) return writeError(res, 502, schema.error());
  writeJSON(res, 200, *schema);
}

void Server::handleGRPCInvoke(ApiRequest& req, ApiResponse& res) {
  GRPCInvokeRequest in;
  if (auto st = readJSON(req, in); !st) return writeError(res, 400, st.error());
  model::Request substituted = resolver().Request(in.Request);
  model::Response resp = grpc_->Invoke(in.ExecID, substituted);
  record(in.Request, resp);
  writeJSON(res, 200, resp);
}

void Server::handleGRPCCancel(ApiRequest& req, ApiResponse& res) {
  CancelRequest in;
  if (auto st = readJSON(req, in); !st) return writeError(res, 400, st.error());
  grpc_->Cancel(in.ExecID);
  writeNoContent(res);
}

void Server::OnGRPCEvent(const grpcx::StreamEvent& e) { hub_.broadcast("grpc:message", e); }

}  // namespace quorbel::webapi

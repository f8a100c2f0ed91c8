// Describing and invoking gRPC methods.

#include "exec/exec.h"
#include "grpcx/grpcx.h"
#include "webapi/envelope.h"
#include "webapi/handlers.h"
#include "webapi/state.h"

namespace quorbel::webapi {

namespace {

// The gRPC spec and connection settings for a describe call, read from the body's "spec" and
// "settings" fields.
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

void handleGRPCDescribe(const Deps& d, ApiRequest& req, ApiResponse& res) {
  GRPCDescribeRequest in;
  if (auto st = readJSON(req, in); !st) return writeError(res, 400, st.error());
  // Only the target takes variables here; everything else goes as received.
  in.Spec.Target = d.state.resolver().String(in.Spec.Target);
  // This runs after the target's variables are resolved, so the policy completes the TLS settings
  // for the address that will actually be dialed, not the text as written.
  d.state.policy()->completeTLS(in.Settings, in.Spec.Target);
  auto schema = d.grpc.Describe(in.Spec, in.Settings);
  // A malformed body has already answered 400, so any failure from here on is Describe's own and
  // answers 502 with its error.
  if (!schema) return writeError(res, 502, schema.error());
  writeJSON(res, 200, *schema);
}

void handleGRPCInvoke(const Deps& d, ApiRequest& req, ApiResponse& res) {
  GRPCInvokeRequest in;
  if (auto st = readJSON(req, in); !st) return writeError(res, 400, st.error());
  // Once the body reads, the status is always 200 with whatever executeAndRecord returns, so a
  // failed call can only be reported inside that result.
  writeJSON(res, 200, executeAndRecord(d, exec::Engine::GRPC, in.ExecID, in.Request));
}

void handleGRPCCancel(const Deps& d, ApiRequest& req, ApiResponse& res) {
  CancelRequest in;
  if (auto st = readJSON(req, in); !st) return writeError(res, 400, st.error());
  // Cancel's outcome is not checked: the answer is 204 whether or not an execution with that id
  // was running.
  d.grpc.Cancel(in.ExecID);
  writeNoContent(res);
}

}  // namespace quorbel::webapi

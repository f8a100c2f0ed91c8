// The route table of the API.

#include "webapi/handlers.h"

namespace quorbel::webapi {

Router routes(const Deps& deps) {
  using Fn = void (*)(const Deps&, ApiRequest&, ApiResponse&);
  auto on = [&deps](Fn fn) -> Handler {
    return [&deps, fn](ApiRequest& req, ApiResponse& res) { fn(deps, req, res); };
  };
  Router r;
  r.add({"GET", "/api/health", on(handleHealth), true});
  r.add({"GET", "/api/meta", on(handleMeta), true});
  r.add({"GET", "/api/events", on(serveEvents), true, 0, true});
  r.add({"POST", "/api/resolve", on(handleResolve)});
  r.add({"GET", "/api/collections", on(handleListCollections)});
  r.add({"POST", "/api/collections", on(handleSaveCollection)});
  r.add({"DELETE", "/api/collections/{id}", on(handleDeleteCollection)});
  r.add({"GET", "/api/environments", on(handleListEnvironments)});
  r.add({"POST", "/api/environments", on(handleSaveEnvironment)});
  r.add({"DELETE", "/api/environments/{id}", on(handleDeleteEnvironment)});
  r.add({"GET", "/api/settings", on(handleGetSettings), true});
  r.add({"POST", "/api/settings", on(handleSaveSettings)});
  r.add({"GET", "/api/history", on(handleListHistory)});
  r.add({"GET", "/api/history/{id}", on(handleGetHistoryEntry)});
  r.add({"DELETE", "/api/history/{id}", on(handleDeleteHistoryEntry)});
  r.add({"DELETE", "/api/history", on(handleClearHistory)});
  r.add({"POST", "/api/files", on(handleUploadFile), false, kMaxUploadBytes});
  r.add({"POST", "/api/http/send", on(handleHTTPSend)});
  r.add({"POST", "/api/http/cancel", on(handleHTTPCancel)});
  r.add({"POST", "/api/ws/connect", on(handleWSConnect)});
  r.add({"POST", "/api/ws/send", on(handleWSSend)});
  r.add({"POST", "/api/ws/send-binary", on(handleWSSendBinary)});
  r.add({"POST", "/api/ws/disconnect", on(handleWSDisconnect)});
  r.add({"GET", "/api/ws/connected/{sessionId}", on(handleWSConnected)});
  r.add({"POST", "/api/grpc/describe", on(handleGRPCDescribe)});
  r.add({"POST", "/api/grpc/invoke", on(handleGRPCInvoke)});
  r.add({"POST", "/api/grpc/cancel", on(handleGRPCCancel)});
  return r;
}

}  // namespace quorbel::webapi

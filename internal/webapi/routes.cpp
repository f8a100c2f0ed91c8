// The route table of the API.

#include "webapi/handlers.h"

namespace quorbel::webapi {

Router routes(const Deps& deps) {
  using Fn = void (*)(const Deps&, ApiRequest&, ApiResponse&);
  auto on = [&deps](Fn fn) -> Handler {
    return [&deps, fn](ApiRequest& req, ApiResponse& res) { fn(deps, req, res); };
  };
  // Quick handlers touch only the stores and the engines' tables; inline ones
  // are cheaper still and run on the I/O thread.
  constexpr bool kInline = true;
  auto quick = [&](std::string method, std::string pattern, Fn fn) {
    return Route{.method = std::move(method), .pattern = std::move(pattern), .handler = on(fn), .quick = true};
  };
  // Cancels are answered even when every connection is taken.
  auto cancel = [&](std::string method, std::string pattern, Fn fn) {
    Route route = quick(std::move(method), std::move(pattern), fn);
    route.cheap = true;
    return route;
  };
  auto slow = [&](std::string method, std::string pattern, Fn fn) {
    return Route{.method = std::move(method), .pattern = std::move(pattern), .handler = on(fn)};
  };
  Router r;
  r.add({.method = "GET", .pattern = "/api/health", .handler = on(handleHealth), .runsInline = kInline, .cheap = true});
  r.add({.method = "GET", .pattern = "/api/meta", .handler = on(handleMeta), .runsInline = kInline});
  r.add({.method = "GET",
         .pattern = "/api/events",
         .handler = on(serveEvents),
         .runsInline = kInline,
         .takesOver = true,
         .cheap = true});
  r.add(quick("POST", "/api/resolve", handleResolve));
  r.add(quick("GET", "/api/variables", handleGetVariables));
  r.add(quick("POST", "/api/variables", handleSaveVariables));
  r.add(quick("DELETE", "/api/variables", handleClearVariables));
  r.add(quick("GET", "/api/collections", handleListCollections));
  r.add(quick("POST", "/api/collections", handleSaveCollection));
  r.add(quick("DELETE", "/api/collections/{id}", handleDeleteCollection));
  r.add(quick("GET", "/api/environments", handleListEnvironments));
  r.add(quick("POST", "/api/environments", handleSaveEnvironment));
  r.add(quick("DELETE", "/api/environments/{id}", handleDeleteEnvironment));
  r.add({.method = "GET", .pattern = "/api/settings", .handler = on(handleGetSettings), .runsInline = kInline});
  r.add(quick("POST", "/api/settings", handleSaveSettings));
  r.add(quick("GET", "/api/history", handleListHistory));
  r.add(quick("GET", "/api/history/{id}", handleGetHistoryEntry));
  r.add(quick("DELETE", "/api/history/{id}", handleDeleteHistoryEntry));
  r.add(quick("DELETE", "/api/history", handleClearHistory));
  r.add({.method = "POST",
         .pattern = "/api/files",
         .handler = on(handleUploadFile),
         .bodyLimit = kMaxUploadBytes,
         .streamsBody = true});
  r.add(slow("POST", "/api/http/send", handleHTTPSend));
  r.add(cancel("POST", "/api/http/cancel", handleHTTPCancel));
  r.add(slow("POST", "/api/ws/connect", handleWSConnect));
  r.add(slow("POST", "/api/ws/send", handleWSSend));
  r.add(slow("POST", "/api/ws/send-binary", handleWSSendBinary));
  r.add(slow("POST", "/api/ws/disconnect", handleWSDisconnect));
  r.add(quick("GET", "/api/ws/connected/{sessionId}", handleWSConnected));
  r.add(slow("POST", "/api/runs", handleStartRun));
  r.add(cancel("POST", "/api/runs/cancel", handleCancelRun));
  r.add(quick("GET", "/api/runs", handleListRuns));
  r.add(quick("GET", "/api/runs/{id}", handleGetRun));
  r.add(quick("DELETE", "/api/runs/{id}", handleDeleteRun));
  r.add(slow("POST", "/api/grpc/describe", handleGRPCDescribe));
  r.add(slow("POST", "/api/grpc/invoke", handleGRPCInvoke));
  r.add(cancel("POST", "/api/grpc/cancel", handleGRPCCancel));
  r.add(slow("POST", "/api/import", handleImport));
  r.add(slow("POST", "/api/export", handleExport));
  // Each route has its line in the description too (api_description.cpp).
  r.add(quick("GET", "/api/openapi.json", handleOpenAPI));
  return r;
}

}  // namespace quorbel::webapi

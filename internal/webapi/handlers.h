#pragma once
// The API's handlers, free functions over a Deps record, and the route table
// that binds them. Internal to webapi.

#include <cstdint>
#include <functional>
#include <string>

#include "json/json.h"
#include "model/model.h"
#include "webapi/deps.h"
#include "webapi/router.h"

namespace quorbel::exec {
enum class Engine;
}
namespace quorbel::cookies {
class Jar;
}

namespace quorbel::webapi {

// The route table; the handlers it binds refer to deps, which must outlive it.
Router routes(const Deps& deps);

// Body of the cancel endpoints.
struct CancelRequest {
  std::string ExecID;
};
constexpr auto jsonFields(std::type_identity<CancelRequest>) {
  return std::tuple{json::field("execId", &CancelRequest::ExecID)};
}

// The whole upload request body, and what the multipart parser may hold.
constexpr uint64_t kMaxUploadBytes = 67108864;

// handlers_meta.cpp
void handleHealth(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleMeta(const Deps& d, ApiRequest& req, ApiResponse& res);
void serveEvents(const Deps& d, ApiRequest& req, ApiResponse& res);

// handlers_collections.cpp
void handleResolve(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleListCollections(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleSaveCollection(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleDeleteCollection(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleListEnvironments(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleSaveEnvironment(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleDeleteEnvironment(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleGetSettings(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleSaveSettings(const Deps& d, ApiRequest& req, ApiResponse& res);

// handlers_cookies.cpp
// The workspace's jar when the settings keep cookies; else none.
cookies::Jar* workspaceJar(const Deps& d);
// After an execution with the workspace's jar: the file is to be written and
// each domain that changed is announced ("cookies:changed").
void cookiesStored(const Deps& d, const model::Response& resp);
// After a WebSocket handshake to url changed the workspace's jar.
void cookiesChangedBy(const Deps& d, std::string_view url);
void handleListCookies(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleSaveCookie(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleDeleteCookies(const Deps& d, ApiRequest& req, ApiResponse& res);

// OAuth 2.0 tokens (handlers_oauth.cpp).
void handleListTokens(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleDeleteTokens(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleObtainToken(const Deps& d, ApiRequest& req, ApiResponse& res);

// handlers_history.cpp
void handleListHistory(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleGetHistoryEntry(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleDeleteHistoryEntry(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleClearHistory(const Deps& d, ApiRequest& req, ApiResponse& res);

// handlers_files.cpp
void handleUploadFile(const Deps& d, ApiRequest& req, ApiResponse& res);

// handlers_http.cpp
void handleHTTPSend(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleHTTPCancel(const Deps& d, ApiRequest& req, ApiResponse& res);

// handlers_ws.cpp
void handleWSConnect(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleWSSend(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleWSSendBinary(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleWSDisconnect(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleWSConnected(const Deps& d, ApiRequest& req, ApiResponse& res);
// Opens a session by connect, with the jar the substituted request takes;
// the handshake, good or failed, is recorded with the request as written.
Status openWSSession(const Deps& d, const model::Request& written, const model::Request& substituted,
                     const std::function<Status(cookies::Jar*)>& connect);

// handlers_graphql_ws.cpp
void handleGraphQLSubscribe(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleGraphQLUnsubscribe(const Deps& d, ApiRequest& req, ApiResponse& res);

// handlers_vars.cpp
// One send over the API: the request as written goes through the execution
// pipeline on engine; its captured variables join the runtime layer
// ("vars:changed"), and the execution is recorded with the request as
// written.
model::Response executeAndRecord(const Deps& d, exec::Engine engine, const std::string& execId,
                                 const model::Request& written);
void handleGetVariables(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleSaveVariables(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleClearVariables(const Deps& d, ApiRequest& req, ApiResponse& res);

// handlers_runs.cpp
void handleStartRun(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleCancelRun(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleListRuns(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleGetRun(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleDeleteRun(const Deps& d, ApiRequest& req, ApiResponse& res);

// handlers_grpc.cpp
void handleGRPCDescribe(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleGRPCInvoke(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleGRPCCancel(const Deps& d, ApiRequest& req, ApiResponse& res);

// handlers_graphql.cpp
void handleGraphQLSchema(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleGraphQLValidate(const Deps& d, ApiRequest& req, ApiResponse& res);

void handleImport(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleExport(const Deps& d, ApiRequest& req, ApiResponse& res);

// handlers_mocks.cpp
void handleStartMock(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleListMocks(const Deps& d, ApiRequest& req, ApiResponse& res);
void handleStopMock(const Deps& d, ApiRequest& req, ApiResponse& res);

// api_description.cpp
void handleOpenAPI(const Deps& d, ApiRequest& req, ApiResponse& res);

}  // namespace quorbel::webapi

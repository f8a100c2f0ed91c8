#pragma once
// The API server: routes, guards, the JSON envelope and the handlers.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "grpcx/grpcx.h"
#include "httpx/httpx.h"
#include "json/json.h"
#include "model/model.h"
#include "store/history.h"
#include "store/workspace.h"
#include "vars/vars.h"
#include "webapi/http_server.h"
#include "webapi/hub.h"
#include "webapi/router.h"
#include "wsx/wsx.h"

namespace quorbel::webapi {

struct ServerOptions {
  // Browser origins allowed besides loopback ones; "*" allows every origin.
  std::vector<std::string> allowedOrigins;
  // Host names allowed besides loopback names and IP literals.
  std::vector<std::string> allowedHosts;
};

class Server : public RequestHandler, public grpcx::Listener, public wsx::Listener {
 public:
  static std::unique_ptr<Server> New(store::Workspace ws, std::unique_ptr<store::History> history,
                                     std::string uploadDir, ServerOptions opts = {});

  // Closes what the server owns; the first error is returned.
  Status Close();

  Plan plan(std::string_view method, std::string_view path) const override;
  // The guards, the CORS headers, then the router.
  void serve(ApiRequest& req, ApiResponse& res) override;

  store::AppSettings settingsSnapshot() const;
  Hub& hub() { return hub_; }
  // Writes an execution to the history, then prunes it to the limit in force.
  // Failures are only logged: an answer never depends on the history.
  void record(const model::Request& req, const model::Response& resp);

  void OnGRPCEvent(const grpcx::StreamEvent& e) override;
  void OnMessage(const wsx::Message& m) override;
  void OnStatus(const wsx::StatusEvent& e) override;

 private:
  Server(store::Workspace ws, std::unique_ptr<store::History> history, std::string uploadDir, ServerOptions opts);
  void addRoutes();

  // The environment context: a fresh resolver over the active environment,
  // the cache of every environment, and the history recorder.
  vars::Resolver resolver() const;
  void refreshEnvCache();

  void handleHealth(ApiRequest& req, ApiResponse& res);
  void handleMeta(ApiRequest& req, ApiResponse& res);
  void serveEvents(ApiRequest& req, ApiResponse& res);
  void handleResolve(ApiRequest& req, ApiResponse& res);
  void handleListCollections(ApiRequest& req, ApiResponse& res);
  void handleSaveCollection(ApiRequest& req, ApiResponse& res);
  void handleDeleteCollection(ApiRequest& req, ApiResponse& res);
  void handleListEnvironments(ApiRequest& req, ApiResponse& res);
  void handleSaveEnvironment(ApiRequest& req, ApiResponse& res);
  void handleDeleteEnvironment(ApiRequest& req, ApiResponse& res);
  void handleGetSettings(ApiRequest& req, ApiResponse& res);
  void handleSaveSettings(ApiRequest& req, ApiResponse& res);
  void handleListHistory(ApiRequest& req, ApiResponse& res);
  void handleGetHistoryEntry(ApiRequest& req, ApiResponse& res);
  void handleDeleteHistoryEntry(ApiRequest& req, ApiResponse& res);
  void handleClearHistory(ApiRequest& req, ApiResponse& res);
  void handleUploadFile(ApiRequest& req, ApiResponse& res);
  void handleHTTPSend(ApiRequest& req, ApiResponse& res);
  void handleHTTPCancel(ApiRequest& req, ApiResponse& res);
  void recordWSHandshake(const model::Request& sent, const model::Request& substituted, const Status& outcome);
  void handleWSConnect(ApiRequest& req, ApiResponse& res);
  void handleWSSend(ApiRequest& req, ApiResponse& res);
  void handleWSSendBinary(ApiRequest& req, ApiResponse& res);
  void handleWSDisconnect(ApiRequest& req, ApiResponse& res);
  void handleWSConnected(ApiRequest& req, ApiResponse& res);
  void handleGRPCDescribe(ApiRequest& req, ApiResponse& res);
  void handleGRPCInvoke(ApiRequest& req, ApiResponse& res);
  void handleGRPCCancel(ApiRequest& req, ApiResponse& res);

  store::Workspace workspace_;
  std::unique_ptr<store::History> history_;
  std::string uploadDir_;
  ServerOptions opts_;
  Router router_;
  Hub hub_;  // before the engines: they report to it until they are gone
  std::unique_ptr<httpx::Engine> httpEng_;
  std::unique_ptr<wsx::Engine> sockets_;
  std::unique_ptr<grpcx::Engine> grpc_;

  mutable std::shared_mutex mu_;  // guards settings_ and envCache_
  store::AppSettings settings_;
  std::map<std::string, model::Environment> envCache_;
};

// Body of the cancel endpoints.
struct CancelRequest {
  std::string ExecID;
};
constexpr auto jsonFields(std::type_identity<CancelRequest>) {
  return std::tuple{json::field("execId", &CancelRequest::ExecID)};
}

// The whole upload request body, and what the multipart parser may hold.
constexpr uint64_t kMaxUploadBytes = 67108864;

// The value of a base-10 integer text ("+" or "-" allowed, no blanks, within
// 64 bits), else the default.
int64_t atoiDefault(std::string_view s, int64_t def);

// Splits a comma-separated setting, trimming blanks and dropping empty items.
std::vector<std::string> splitList(std::string_view s);

// ---- the JSON envelope ----------------------------------------------------------

template <class T>
void writeJSON(ApiResponse& res, int status, const T& v) {
  res.status = status;
  res.setHeader("Content-Type", "application/json");
  res.body = json::encode(v);
  res.body.push_back('\n');
}

void writeError(ApiResponse& res, int status, const Error& err);
void writeNoContent(ApiResponse& res);

// Decodes the first JSON value of the body into v; an empty body fails with
// "EOF".
template <class T>
Status readJSON(const ApiRequest& req, T& v) {
  if (!req.bodyError.empty()) return fail(req.bodyError);
  return json::decode(req.body, v);
}

}  // namespace quorbel::webapi

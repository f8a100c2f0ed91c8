#pragma once
// The API server: routes, guards, the JSON envelope and the handlers.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "json/json.h"
#include "model/model.h"
#include "store/workspace.h"
#include "webapi/http_server.h"
#include "webapi/router.h"

namespace quorbel::webapi {

struct ServerOptions {
  // Browser origins allowed besides loopback ones; "*" allows every origin.
  std::vector<std::string> allowedOrigins;
  // Host names allowed besides loopback names and IP literals.
  std::vector<std::string> allowedHosts;
};

class Server : public RequestHandler {
 public:
  static std::unique_ptr<Server> New(store::Workspace ws, std::string uploadDir, ServerOptions opts = {});

  // Closes what the server owns; the first error is returned.
  Status Close();

  Plan plan(std::string_view method, std::string_view path) const override;
  // The guards, the CORS headers, then the router.
  void serve(ApiRequest& req, ApiResponse& res) override;

  store::AppSettings settingsSnapshot() const;

 private:
  Server(store::Workspace ws, std::string uploadDir, ServerOptions opts);
  void addRoutes();

  void handleHealth(ApiRequest& req, ApiResponse& res);
  void handleMeta(ApiRequest& req, ApiResponse& res);

  store::Workspace workspace_;
  std::string uploadDir_;
  ServerOptions opts_;
  Router router_;

  mutable std::shared_mutex mu_;  // guards settings_ and envCache_
  store::AppSettings settings_;
  std::map<std::string, model::Environment> envCache_;
};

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

#pragma once
// The API server: the guards, the CORS headers, then the route table. It
// owns no engine or store; what the handlers use comes in a Deps record.

#include <string>
#include <string_view>
#include <vector>

#include "webapi/deps.h"
#include "webapi/http_server.h"
#include "webapi/router.h"

namespace quorbel::webapi {

struct ServerOptions {
  // Browser origins allowed besides loopback ones; "*" allows every origin.
  std::vector<std::string> allowedOrigins;
  // Host names allowed besides loopback names and IP literals.
  std::vector<std::string> allowedHosts;
};

class Server final : public RequestHandler {
 public:
  // Everything deps refers to must outlive the server.
  Server(Deps deps, ServerOptions opts);
  // The routes refer to the server's own deps, so it stays where it is.
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Plan plan(std::string_view method, std::string_view path) const override;
  void serve(ApiRequest& req, ApiResponse& res) override;
  void refuse(int status, std::string_view message, ApiResponse& res) const override;

 private:
  bool preflightIsCheap(std::string_view path) const;

  Deps deps_;
  ServerOptions opts_;
  Router router_;
};

// Splits a comma-separated setting, trimming blanks and dropping empty items.
std::vector<std::string> splitList(std::string_view s);

}  // namespace quorbel::webapi

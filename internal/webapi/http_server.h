#pragma once
// The HTTP/1.1 listener of the API: reads requests on a few I/O threads and
// runs each handler on a worker thread of its own, so a slow handler never
// holds up another request.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "webapi/router.h"

namespace quorbel::webapi {

// What the listener must know about a request before it reads the body.
struct Plan {
  bool runsInline = false;
  uint64_t bodyLimit = 0;  // 0: no limit
  bool takesOver = false;  // the handler may take the connection (runs inline)
};

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual Plan plan(std::string_view method, std::string_view path) const = 0;
  virtual void serve(ApiRequest& req, ApiResponse& res) = 0;
};

class HttpServer {
 public:
  struct Options {
    std::string address;  // host:port; an empty host means every interface
    std::chrono::milliseconds headerTimeout{10000};
    int ioThreads = 2;
  };

  HttpServer(Options opts, RequestHandler& handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the address; the port is known afterwards.
  Status Listen();
  uint16_t Port() const;
  // Accepts and serves until Shutdown begins; then returns.
  void Serve();
  // Stops accepting, closes idle connections and waits up to grace for the
  // requests in progress; fails with "context deadline exceeded" when they
  // outlast it.
  Status Shutdown(std::chrono::milliseconds grace);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorbel::webapi

#pragma once
// The HTTP/1.1 listener of the API: reads requests on a few I/O threads and
// runs each handler on a worker thread of its own, so a slow handler never
// holds up another request. Every client is bounded: header size, body size,
// time to send the header and between body bytes, and open connections
// (webapi/limits.h).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "webapi/limits.h"
#include "webapi/router.h"

namespace quorbel::webapi {

// What the listener must know about a request before it reads the body.
struct Plan {
  bool runsInline = false;
  uint64_t bodyLimit = 0;    // 0: kMaxJSONBodyBytes
  bool takesOver = false;    // the handler may take the connection (runs inline)
  bool streamsBody = false;  // the handler reads the body through ApiRequest::bodyReader
  bool quick = false;        // short handler: kept apart from the long ones
  bool cheap = false;        // answered on the reserve connections too
};

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual Plan plan(std::string_view method, std::string_view path) const = 0;
  // Called on a worker thread, or on an I/O thread for inline plans. May
  // throw: the listener then answers 500 and logs what was thrown.
  virtual void serve(ApiRequest& req, ApiResponse& res) = 0;
  // The answer to a request that the listener refuses itself (a header or
  // body over its limit, a body that stopped arriving, a handler that
  // threw); by default the JSON error envelope.
  virtual void refuse(int status, std::string_view message, ApiResponse& res) const;
};

// Raises this process's soft limit of open files to its hard limit, so that
// the connection cap rather than the descriptor limit bounds the clients.
void raiseOpenFileLimit();

class HttpServer {
 public:
  struct Options {
    std::string address;  // host:port; an empty host means every interface
    std::chrono::milliseconds headerTimeout{10000};
    // A request body that makes no progress for this long is answered 408.
    std::chrono::milliseconds bodyIdleTimeout{kBodyIdleTimeout};
    // Beyond this many connections, the longest idle kept-alive one is
    // closed to make room, or else the new one is held in reserve.
    size_t maxConnections = kMaxConnections;
    // Connections beyond maxConnections that answer only cheap plans;
    // beyond these a connection is closed as soon as it is accepted.
    size_t reserveConnections = kReserveConnections;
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
  // requests in progress; fails with "requests still in progress after the
  // grace period" when they
  // outlast it. It may be called again, and then waits again: the answers of
  // the requests still in progress are written to their clients.
  Status Shutdown(std::chrono::milliseconds grace);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorbel::webapi

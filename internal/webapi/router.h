#pragma once
// Method + path routing with single-segment wildcards ("{id}").

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace quorbel::webapi {

struct Upgrade;

// A request body that the listener hands over while it arrives, for routes
// that must not hold the whole body in memory.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The next piece of the body, valid until the next call; empty once the
  // body ended. Fails when the body cannot be read whole: too large
  // ("http: request body too large"), too slow, or the connection broke.
  virtual Result<std::string_view> next() = 0;
  // The status that answers the failure of next(): 400, or 408 when the
  // client stopped sending.
  virtual int failureStatus() const = 0;
};

// An API request as the handlers see it.
struct ApiRequest {
  std::string method;
  std::string target;  // as received: path and query
  std::string path;    // raw (still percent-encoded) path
  std::string query;   // raw query, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string bodyError;                                   // set when the body could not be read whole
  BodyReader* bodyReader = nullptr;                        // set instead of body on routes that stream it
  std::map<std::string, std::string, std::less<>> params;  // decoded wildcard values

  // First value of a header, names compared ignoring case; "" when absent.
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // First value of a query parameter, decoded; "" when absent.
  std::string queryValue(std::string_view name) const;
  std::string param(std::string_view name) const;
};

struct ApiResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closeConnection = false;
  // Set by a handler that takes the connection over instead of answering.
  std::function<void(std::unique_ptr<Upgrade>)> takeover;

  // Replaces every earlier value of the header.
  void setHeader(std::string_view name, std::string_view value);
  std::string_view header(std::string_view name) const;
};

using Handler = std::function<void(ApiRequest&, ApiResponse&)>;

// What the API description (GET /api/openapi.json) says of a route. The
// schemas are JSON schema texts; a path wildcard becomes a path parameter.
struct RouteDoc {
  std::string_view summary = {};
  std::string_view request = {};  // schema of the body, or "" for none
  std::string_view answer = {};   // schema of the success answer, or "" for none
  int status = 200;               // the success status
};

struct Route {
  std::string method;
  std::string pattern;
  Handler handler;
  // Cheap handlers that never block may run on an I/O thread.
  bool runsInline = false;
  // Most body bytes read for this route; 0 means no limit.
  uint64_t bodyLimit = 0;
  // The handler may take the connection over (it runs inline).
  bool takesOver = false;
  // The handler reads the body through ApiRequest::bodyReader.
  bool streamsBody = false;
  // A short handler that never waits on an engine: it runs on threads that
  // long requests never occupy.
  bool quick = false;
  // Answered even when every connection is taken, on the few the listener
  // keeps in reserve: what the user needs to see the server alive and to
  // stop what holds the connections.
  bool cheap = false;
  RouteDoc doc = {};
};

class Router {
 public:
  void add(Route r);

  struct Match {
    const Route* route = nullptr;  // null: no route for this method and path
    std::string allow;             // methods of the path, when only the method missed
    std::map<std::string, std::string, std::less<>> params;
  };
  Match match(std::string_view method, std::string_view path) const;

  const std::vector<Route>& list() const { return routes_; }

  // Answers with the route's handler, 404 or 405.
  void serve(ApiRequest& req, ApiResponse& res) const;

 private:
  std::vector<Route> routes_;
};

}  // namespace quorbel::webapi

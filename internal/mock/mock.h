#pragma once
// Local mock servers: a table of routes read from an OpenAPI description,
// from a collection's saved examples or from the history, answered by a
// matcher (path templates, query and header conditions, the most specific
// route first) with knobs for latency, failures, CORS and templating.
//
// Mock::answer is the whole behaviour without sockets; Server puts it on a
// listener of its own; Registry keeps the servers the API started.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "convert/convert.h"
#include "json/json.h"
#include "model/model.h"
#include "webapi/limits.h"

namespace quorbel::store {
class History;
}

namespace quorbel::mock {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One answer a route can give.
struct Response {
  std::string Name;  // the example's name ("" for a generated body)
  int Status = 200;
  mock::Headers Headers;
  std::string Body;
};

// A condition a request must meet for a route: a query parameter or header
// with this exact value.
struct Condition {
  bool Header = false;
  std::string Name;
  std::string Value;
};

// One method and path template with its answers, the first the default.
struct Route {
  std::string Method;                 // upper case; "*" answers every method
  std::string Path;                   // "/users/{id}"
  std::vector<std::string> Segments;  // the path split at "/", templates kept as "{id}"
  std::vector<Condition> Conditions;
  std::vector<Response> Responses;
  // OpenAPI only: what a request is validated against.
  const convert::OpenAPIOperation* Operation = nullptr;
  std::string label() const { return Method + " " + Path; }
};

struct Routes {
  std::vector<Route> List;
  std::vector<std::string> Warnings;
  // OpenAPI only: the description the routes point into.
  std::shared_ptr<const convert::OpenAPIDescription> Description;
};

// A route per operation of an OpenAPI 3.x or Swagger 2.0 text (JSON or
// YAML), each answering its declared examples, else a body generated from
// its response schema.
Result<Routes> fromOpenAPI(std::string_view text);
// A route per request of the collection that has saved examples; the
// request's enabled query rows with a literal value become conditions.
Routes fromCollection(const model::Collection& c);
// A route per method + URL of the history (newest response wins), of the
// entries matching search (blank: all), reading at most maxEntries entries.
Result<Routes> fromHistory(store::History& h, const std::string& search, size_t maxEntries = 5000);

struct Options {
  bool Validate = false;   // OpenAPI: check parameters and request bodies
  int64_t DelayMs = 0;     // fixed latency, or the least of a random one
  int64_t DelayMaxMs = 0;  // above DelayMs: latency drawn from [DelayMs, DelayMaxMs]
  double FailureRate = 0;  // 0..1: the share of requests answered FailureStatus
  int64_t FailureStatus = 500;
  bool Cors = false;       // CORS headers and preflights answered
  bool Templating = true;  // {{request.path.id}}, {{request.query.x}}, {{request.header.x}}
};
constexpr auto jsonFields(std::type_identity<Options>) {
  using json::field;
  return std::tuple{field("validate", &Options::Validate),           field("delayMs", &Options::DelayMs),
                    field("delayMaxMs", &Options::DelayMaxMs),       field("failureRate", &Options::FailureRate),
                    field("failureStatus", &Options::FailureStatus), field("cors", &Options::Cors),
                    field("templating", &Options::Templating)};
}
// The options' values out of range, or ok.
Status checkOptions(const Options& o);

// A request as the mock sees it: the raw target split.
struct Incoming {
  std::string_view Method;
  std::string_view Path;   // raw, percent-encoded
  std::string_view Query;  // raw, without "?"
  const Headers* HeaderList = nullptr;
  std::string_view Body;
};

struct Outgoing {
  int Status = 200;
  mock::Headers Headers;
  std::string Body;
  std::string Route;  // the matched route's label, "" when none
  std::chrono::milliseconds Delay{0};
};

class Mock {
 public:
  Mock(Routes routes, Options opts);
  Outgoing answer(const Incoming& in) const;
  const Routes& routes() const { return routes_; }
  const Options& options() const { return opts_; }

 private:
  Routes routes_;
  Options opts_;
};

// One served request, as the command logs it and the API announces it
// ("mock:request").
struct RequestLog {
  std::string MockID;
  std::string Method;
  std::string Path;
  int64_t Status = 0;
  std::string Route;
  double Ms = 0;
};
constexpr auto jsonFields(std::type_identity<RequestLog>) {
  using json::field;
  return std::tuple{field("mockId", &RequestLog::MockID), field("method", &RequestLog::Method),
                    field("path", &RequestLog::Path),     field("status", &RequestLog::Status),
                    field("route", &RequestLog::Route),   field("ms", &RequestLog::Ms)};
}
using Sink = std::function<void(const RequestLog&)>;

// A listener of its own for one mock: HTTP/1.1 on a few I/O threads, each
// request answered on the thread that read it (latency waits on a timer).
// Bounded like the API's listener: header size, body size (rejected early by
// Content-Length, counted while a chunked body arrives), time to send the
// header and between body bytes, and open connections.
class Server {
 public:
  struct Listen {
    std::string Host = "127.0.0.1";
    uint16_t Port = 0;  // 0: any free port
    int IOThreads = 2;
    size_t MaxConnections = 1024;
    uint64_t MaxBodyBytes = webapi::kMaxJSONBodyBytes;
  };
  Server(std::shared_ptr<const Mock> mock, Listen where, Sink sink, std::string id = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts serving; fails with a clear message when the port is
  // in use ("port 8081 on 127.0.0.1 is already in use").
  Status start();
  uint16_t port() const;
  std::string url() const;
  // Stops accepting and closes every connection; idempotent.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// What the API lists of a running mock.
struct Info {
  std::string ID;
  std::string URL;
  std::string Source;
  int64_t Routes = 0;
  mock::Options Options;
};
constexpr auto jsonFields(std::type_identity<Info>) {
  using json::field;
  return std::tuple{field("id", &Info::ID), field("url", &Info::URL), field("source", &Info::Source),
                    field("routes", &Info::Routes), field("options", &Info::Options)};
}

// The mocks the API started; each stops when removed and all stop with it.
class Registry {
 public:
  Registry() = default;
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Result<Info> start(Routes routes, const Options& opts, std::string source, Server::Listen where, Sink sink);
  std::vector<Info> list() const;
  // Whether there was such a mock.
  bool stop(const std::string& id);
  void stopAll();

 private:
  struct Running {
    Info info;
    std::unique_ptr<Server> server;
  };
  mutable std::mutex mu_;
  std::map<std::string, Running> running_;
};

// ---- schemas (schema.cpp), shared by the generator and the validator ----

// One way a value does not fit its schema.
struct Problem {
  std::string Path;
  std::string Expected;
  std::string Found;
};
constexpr auto jsonFields(std::type_identity<Problem>) {
  return std::tuple{json::field("path", &Problem::Path), json::field("expected", &Problem::Expected),
                    json::field("found", &Problem::Found)};
}

// A value that fits schema: its example, default, const or first enum
// value, else one built from its type and bounds. $refs resolve through d;
// a schema met again inside itself ends there (an optional property or an
// empty array).
json::Value generate(const convert::OpenAPIDescription& d, const json::Value* schema);
// Appends to out the ways v does not fit schema (the subset of JSON Schema
// that OpenAPI uses; see the README), naming each by path.
void validate(const convert::OpenAPIDescription& d, const json::Value* schema, const json::Value& v,
              const std::string& path, std::vector<Problem>& out);

}  // namespace quorbel::mock

#pragma once
// The one execution pipeline. A request as written goes through the same
// steps wherever it is executed (a send over the API, a run over the API,
// `quorbel run`):
//
//   resolve variables → workspace policy → auth → engine (with a cookie jar)
//   → checks
//
// What is recorded stays with the caller: the API records every execution,
// a run records none.

#include <memory>
#include <string>

#include "common/result.h"
#include "exec/policy.h"
#include "model/model.h"
#include "vars/vars.h"

namespace quorbel::auth {
class Tokens;
}
namespace quorbel::cookies {
class Jar;
}
namespace quorbel::httpx {
class Engine;
}
namespace quorbel::grpcx {
class Engine;
}
namespace quorbel::wsx {
class Engine;
}

namespace quorbel::exec {

// The engines, behind one small interface so that a test can put engines of
// its own under the pipeline.
class Engines {
 public:
  virtual ~Engines() = default;
  // A jar, when given, gives the request its cookies and keeps the
  // response's.
  virtual model::Response sendHTTP(const std::string& execId, const model::Request& req, cookies::Jar* jar) = 0;
  virtual model::Response invokeGRPC(const std::string& execId, const model::Request& req) = 0;
  // Opens a WebSocket session under id; it stays open until disconnectWS.
  virtual Status connectWS(const std::string& id, const model::Request& req, cookies::Jar* jar) = 0;
  virtual Status disconnectWS(const std::string& id) = 0;
  // Ends the execution or call in flight under execId.
  virtual void cancel(const std::string& execId, const model::Protocol& protocol) = 0;
  // The OAuth 2.0 token cache of "oauth2" records; without one such a
  // record fails.
  virtual auth::Tokens* tokens() { return nullptr; }
};

// The real engines; without a WebSocket engine a handshake fails.
std::unique_ptr<Engines> realEngines(httpx::Engine& http, grpcx::Engine& grpc, wsx::Engine* ws,
                                     auth::Tokens* tokens = nullptr);

// Which engine executes a request: each send endpoint names its own; a run
// goes by the request's protocol.
enum class Engine { HTTP, GRPC, WS };
Engine engineFor(const model::Protocol& protocol);

// The request as it will be executed by engine: variables substituted, then
// the workspace's policy applied for its URL or gRPC target; insecure skips
// TLS verification.
model::Request prepare(const model::Request& written, vars::Resolver resolver, const WorkspacePolicy& policy,
                       Engine engine, bool insecure = false);

// The settings an "oauth2" record's token request goes with: the request's,
// with the workspace's client certificate chosen for the token endpoint.
const model::Settings& tokenSettingsOf(const model::Request& executed);

// The record of a WebSocket handshake: 101 when it succeeded, else its error.
model::Response handshakeResponse(const model::Request& executed, const Status& outcome);

struct Outcome {
  model::Request executed;   // as prepared
  model::Response response;  // with the assertions and captures evaluated
};

// The jar an execution uses: none when the request's settings say
// "noCookies".
cookies::Jar* jarFor(const model::Request& executed, cookies::Jar* jar);

// One execution of a prepared request through the engine, then the checks.
// An "oauth2" record over HTTP gets its token from the engines' token cache
// first (the token request goes through the same engine under the same
// execId, cookies off); a 401 to a token that came from the cache renews it
// and sends once more, never more. A token that cannot be had fails the
// execution with the token endpoint's answer.
// A WebSocket request is a handshake that is closed again at once (a session
// that stays open is opened with Engines::connectWS). With a jar (the
// workspace's, or a run's own) the request carries its cookies and the
// response's are kept, unless the request's settings say "noCookies".
Outcome execute(Engines& engines, Engine engine, const std::string& execId, model::Request executed,
                cookies::Jar* jar = nullptr);

}  // namespace quorbel::exec

#pragma once
// Every event the hub sends to the UI clients of GET /api/events, as
// {"type": name, "payload": …}: each a constant that binds its name to its
// payload's type, so that Hub::broadcast takes only a payload of the
// event's own type and a misspelt event does not build. The payloads of
// the engines' events stay with their engines and are only named here.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "model/model.h"
#include "model/run.h"

namespace quorbel::httpx {
struct StreamEvent;
struct StreamEnd;
struct Progress;
}  // namespace quorbel::httpx
namespace quorbel::wsx {
struct Message;
struct StatusEvent;
struct GraphQLMessage;
}  // namespace quorbel::wsx
namespace quorbel::grpcx {
struct StreamEvent;
}
namespace quorbel::mock {
struct RequestLog;
}
namespace quorbel::auth {
struct DevicePrompt;
struct AuthorizePrompt;
}  // namespace quorbel::auth

namespace quorbel::webapi {

template <class Payload>
struct Event {
  std::string_view name;
};

// The runtime variables after a change; also the body of GET and POST
// /api/variables.
struct RuntimeVars {
  std::vector<model::KV> Runtime;
};
constexpr auto jsonFields(std::type_identity<RuntimeVars>) {
  return std::tuple{json::field("runtime", &RuntimeVars::Runtime)};
}

// One step of a collection run over the API: "started", then "finished"
// with its result.
struct RunProgress {
  std::string RunID;
  int64_t Iteration = 0;
  int64_t Index = 0;
  int64_t Total = 0;
  std::string RequestID;
  std::string Name;
  std::string State;
  std::optional<model::RunResult> Result;
};
constexpr auto jsonFields(std::type_identity<RunProgress>) {
  using json::field;
  return std::tuple{
      field("runId", &RunProgress::RunID),         field("iteration", &RunProgress::Iteration),
      field("index", &RunProgress::Index),         field("total", &RunProgress::Total),
      field("requestId", &RunProgress::RequestID), field("name", &RunProgress::Name),
      field("state", &RunProgress::State),         field("result", &RunProgress::Result, json::kOmitEmpty)};
}

// The totals of a run over the API, once it ended.
struct RunFinished {
  std::string RunID;
  model::Totals Totals;
  bool Cancelled = false;
};
constexpr auto jsonFields(std::type_identity<RunFinished>) {
  return std::tuple{json::field("runId", &RunFinished::RunID), json::field("totals", &RunFinished::Totals),
                    json::field("cancelled", &RunFinished::Cancelled)};
}

// The events one client lost since its last notice, sent to that client only.
struct HubDropped {
  int64_t count = 0;
};
constexpr auto jsonFields(std::type_identity<HubDropped>) {
  return std::tuple{json::field("count", &HubDropped::count)};
}

// An OAuth 2.0 token obtained or renewed; expiresAt in unix ms, 0: unknown.
struct OAuthToken {
  std::string Key;
  int64_t ExpiresAt = 0;
};
constexpr auto jsonFields(std::type_identity<OAuthToken>) {
  return std::tuple{json::field("key", &OAuthToken::Key), json::field("expiresAt", &OAuthToken::ExpiresAt)};
}

// The workspace's cookie jar changed for a domain (empty: every domain).
struct CookiesChanged {
  std::string Domain;
};
constexpr auto jsonFields(std::type_identity<CookiesChanged>) {
  return std::tuple{json::field("domain", &CookiesChanged::Domain)};
}

inline constexpr Event<wsx::Message> kWSMessage{"ws:message"};
inline constexpr Event<wsx::StatusEvent> kWSStatus{"ws:status"};
inline constexpr Event<wsx::GraphQLMessage> kGraphQLMessage{"graphql:message"};
inline constexpr Event<grpcx::StreamEvent> kGRPCMessage{"grpc:message"};
inline constexpr Event<httpx::StreamEvent> kHTTPEvent{"http:event"};
inline constexpr Event<httpx::StreamEnd> kHTTPEnd{"http:end"};
inline constexpr Event<httpx::Progress> kHTTPProgress{"http:progress"};
inline constexpr Event<RuntimeVars> kVarsChanged{"vars:changed"};
inline constexpr Event<RunProgress> kRunProgress{"run:progress"};
inline constexpr Event<RunFinished> kRunFinished{"run:finished"};
inline constexpr Event<HubDropped> kHubDropped{"hub:dropped"};
inline constexpr Event<CookiesChanged> kCookiesChanged{"cookies:changed"};
inline constexpr Event<mock::RequestLog> kMockRequest{"mock:request"};
inline constexpr Event<OAuthToken> kOAuthToken{"oauth:token"};
inline constexpr Event<auth::DevicePrompt> kOAuthDevice{"oauth:device"};
inline constexpr Event<auth::AuthorizePrompt> kOAuthAuthorize{"oauth:authorize"};

// The events as the API description (GET /api/openapi.json) tells them: a
// new event gets its words here too.
inline constexpr std::string_view kEventsDescription =
    "Live events arrive on the WebSocket at GET /api/events as JSON text frames "
    "{\"type\", \"payload\"}: \"ws:message\" (a message of a WebSocket session), \"ws:status\" (a session "
    "connected, closed or failed), \"graphql:message\" (a message of a GraphQL session: sessionId, "
    "operationId, type, payload, seq), \"grpc:message\" (a message of a gRPC stream), \"http:event\" (an "
    "event of a streamed HTTP response: id, seq, event, data, lastEventId, retry, at), \"http:end\" (after the "
    "last event of a stream: id, events, error), \"http:progress\" (id, phase, bytes, total of a long body), "
    "\"vars:changed\" (the runtime variables after a change), \"run:progress\" and \"run:finished\" (a "
    "collection run's steps and its totals), \"cookies:changed\" (the workspace's cookie jar changed for "
    "a domain), \"mock:request\" (a request a mock server answered: mockId, method, path, status, route, ms), "
    "\"oauth:token\" (an OAuth 2.0 token obtained or renewed: key, expiresAt), \"oauth:device\" (where the "
    "user signs in for a send and the code they enter: execId, verificationUri, userCode, expiresIn), "
    "\"oauth:authorize\" (the URL to open in the user's browser to sign in for a send: execId, url).";

}  // namespace quorbel::webapi

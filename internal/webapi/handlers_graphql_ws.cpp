// GraphQL subscriptions over WebSocket sessions: subscribe (opening the
// session when given a request, with "connectionParams" as connection_init's
// payload) and unsubscribe; the session closes with the WebSocket
// disconnect. Every message arrives as "graphql:message".

#include <optional>

#include "cookies/cookies.h"
#include "exec/exec.h"
#include "json/value.h"
#include "webapi/envelope.h"
#include "webapi/handlers.h"
#include "webapi/state.h"
#include "wsx/wsx.h"

namespace quorbel::webapi {

namespace {

struct SubscribeRequest {
  std::string SessionID;
  std::optional<model::Request> Request;
  std::string Query;
  std::string OperationName;
};
constexpr auto jsonFields(std::type_identity<SubscribeRequest>) {
  return std::tuple{json::field("sessionId", &SubscribeRequest::SessionID),
                    json::field("request", &SubscribeRequest::Request), json::field("query", &SubscribeRequest::Query),
                    json::field("operationName", &SubscribeRequest::OperationName)};
}

struct Subscribed {
  std::string SessionID;
  std::string OperationID;
};
constexpr auto jsonFields(std::type_identity<Subscribed>) {
  return std::tuple{json::field("sessionId", &Subscribed::SessionID),
                    json::field("operationId", &Subscribed::OperationID)};
}

struct UnsubscribeRequest {
  std::string SessionID;
  std::string OperationID;
};
constexpr auto jsonFields(std::type_identity<UnsubscribeRequest>) {
  return std::tuple{json::field("sessionId", &UnsubscribeRequest::SessionID),
                    json::field("operationId", &UnsubscribeRequest::OperationID)};
}

// "variables" and "connectionParams" are each a JSON object, or a string
// holding one as a request's graphqlVariables does; the record readers have
// no raw value, so the body is read once more for them.
Status readObjects(const ApiRequest& req, std::string& variables, std::string& params) {
  auto body = json::parseValue(req.body);
  if (!body) return std::unexpected(body.error());
  if (body->kind != json::Kind::Object) return {};
  for (auto [key, out] : {std::pair{"variables", &variables}, std::pair{"connectionParams", &params}}) {
    const json::Value* v = body->find(key);
    if (!v || v->kind == json::Kind::Null) continue;
    if (v->kind == json::Kind::String)
      *out = v->text();
    else if (v->kind == json::Kind::Object)
      *out = json::writeSorted(*v, false);
    else
      return fail("graphql: " + std::string(key) + " must be a JSON object");
  }
  return {};
}

}  // namespace

void handleGraphQLSubscribe(const Deps& d, ApiRequest& req, ApiResponse& res) {
  SubscribeRequest in;
  if (auto st = readJSON(req, in); !st) return writeError(res, 400, st.error());
  if (in.SessionID.empty() && !in.Request) return writeError(res, 400, Error{"sessionId or request is required"});
  std::string variables, params;
  if (auto st = readObjects(req, variables, params); !st) return writeError(res, 400, st.error());
  vars::Resolver resolver = d.state.resolver();
  wsx::GraphQLOperation op{resolver.String(in.Query), resolver.String(variables), in.OperationName};
  params = resolver.String(params);

  std::optional<model::Request> substituted;
  if (in.Request) {
    // Whatever protocol it had, a request given here opens a GraphQL session.
    in.Request->Protocol = std::string(wsx::kGraphQLProtocol);
    substituted = exec::prepare(*in.Request, resolver, *d.state.policy(), exec::Engine::WS);
    // Without a query of its own the call runs the request's GraphQL body.
    if (op.Query.empty() && substituted->Body.Mode == "graphql") {
      op.Query = substituted->Body.Raw;
      if (op.Variables.empty()) op.Variables = substituted->Body.GraphQLVariables;
    }
  }
  if (auto st = wsx::checkGraphQLOperation(op); !st) return writeError(res, 400, st.error());
  if (auto st = wsx::checkGraphQLParams(params); !st) return writeError(res, 400, st.error());

  if (substituted) {
    if (in.SessionID.empty()) in.SessionID = "graphql-" + std::to_string(Time::now().unixNanos());
    auto connect = [&](cookies::Jar* jar) { return d.sockets.ConnectGraphQL(in.SessionID, *substituted, params, jar); };
    if (auto st = openWSSession(d, *in.Request, *substituted, connect); !st) return writeError(res, 502, st.error());
  } else if (auto st = d.sockets.CheckGraphQL(in.SessionID); !st) {
    return writeError(res, 400, st.error());
  }
  auto id = d.sockets.Subscribe(in.SessionID, op);
  if (!id) return writeError(res, 502, id.error());
  writeJSON(res, 200, Subscribed{in.SessionID, *id});
}

void handleGraphQLUnsubscribe(const Deps& d, ApiRequest& req, ApiResponse& res) {
  UnsubscribeRequest in;
  if (auto st = readJSON(req, in); !st) return writeError(res, 400, st.error());
  if (auto st = d.sockets.CheckGraphQL(in.SessionID, in.OperationID); !st) return writeError(res, 400, st.error());
  if (auto st = d.sockets.Unsubscribe(in.SessionID, in.OperationID); !st) return writeError(res, 502, st.error());
  writeNoContent(res);
}

}  // namespace quorbel::webapi

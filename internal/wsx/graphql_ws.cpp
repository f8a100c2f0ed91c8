/*
 * Speaks the client side of two GraphQL-over-WebSocket sub-protocols, a current one and a legacy
 * one, chosen from the server's sub-protocol answer. The conversation builds each outgoing message
 * as JSON text, and the caller writes it. Incoming text frames go through onText, which returns a
 * reply to send, an event to report, or neither. One mutex guards the live operation ids, the id
 * counter and the ack outcome. settleAck records only the first outcome, waitAck blocks until
 * there is one, and subscribe is refused until it is a success.
 */
#include "wsx/graphql_ws.h"

#include "common/ascii.h"
#include "json/json.h"
#include "json/value.h"

namespace quorbel::wsx {

namespace {

// The members of one incoming message that matter here; the payload stays
// the server's own text.
struct Incoming {
  std::string type;
  std::string id;
  std::string payload;
};

// Keeps only type, id and payload. The payload is the trimmed slice of the original text, so
// {"payload": {"a":1} } yields {"a":1}. A JSON null payload counts as absent, and a repeated key
// keeps its last value.
Result<Incoming> readIncoming(std::string_view text) {
  json::Reader r(text);
  if (auto st = r.expectValue(); !st) return std::unexpected(st.error());
  if (auto st = r.beginObject(); !st) return std::unexpected(st.error());
  Incoming in;
  std::string key;
  for (;;) {
    auto more = r.nextKey(key);
    if (!more) return std::unexpected(more.error());
    // nextKey yields false at the end of the object.
    if (!*more) return in;
    Status st;
    if (key == "type" || key == "id") {
      auto s = r.readString();
      if (!s) return std::unexpected(s.error());
      (key == "type" ? in.type : in.id) = std::move(*s);
    } else if (key == "payload") {
      size_t from = r.offset();
      st = r.skipValue();
      in.payload = std::string(trimASCIISpace(text.substr(from, r.offset() - from)));
      if (in.payload == "null") in.payload.clear();
    } else {
      st = r.skipValue();
    }
    if (!st) return std::unexpected(st.error());
  }
}

Status checkObject(std::string_view text, std::string_view what) {
  auto v = json::parseValue(text);
  if (!v) return wrap("graphql: " + std::string(what), v.error());
  if (v->kind != json::Kind::Object) return fail("graphql: " + std::string(what) + " must be a JSON object");
  return {};
}

// {"type": …, "id": …, "payload": …} with the empty members left out;
// payload is JSON text already.
std::string message(std::string_view type, std::string_view id, std::string_view payload) {
  json::Writer w;
  w.beginObject();
  // Empty members are left out, so connection_init with no params is just
  // {"type":"connection_init"}.
  if (!id.empty()) {
    w.key("id");
    w.string(id);
  }
  w.key("type");
  w.string(type);
  if (!payload.empty()) {
    w.key("payload");
    w.raw(payload);
  }
  w.endObject();
  return w.take();
}

GraphQLMessage event(std::string type, std::string id, std::string payload) {
  GraphQLMessage m;
  m.Type = std::move(type);
  m.OperationID = std::move(id);
  m.Payload.text = std::move(payload);
  return m;
}

}  // namespace

Result<std::shared_ptr<GraphQLConversation>> GraphQLConversation::forChoice(std::string_view subprotocol) {
  if (subprotocol == kTransportWS) return std::make_shared<GraphQLConversation>(false);
  if (subprotocol == kLegacyWS) return std::make_shared<GraphQLConversation>(true);
  if (subprotocol.empty())
    return fail("graphql: the server chose no sub-protocol of the offer " + quote(kGraphQLOffer));
  return fail("graphql: the server chose the sub-protocol " + quote(subprotocol) + ", not one of the offer " +
              quote(kGraphQLOffer));
}

Status checkGraphQLParams(std::string_view params) {
  // Blank params are allowed, and connection_init then carries no payload.
  if (trimASCIISpace(params).empty()) return {};
  return checkObject(params, "connectionParams");
}

std::string GraphQLConversation::init(std::string_view params) const {
  return message("connection_init", "", trimASCIISpace(params));
}

Status checkGraphQLOperation(const GraphQLOperation& op) {
  if (trimASCIISpace(op.Query).empty()) return fail("graphql: query is empty");
  std::string_view variables = trimASCIISpace(op.Variables);
  if (variables.empty()) return {};
  return checkObject(variables, "variables");
}

Result<GraphQLConversation::Start> GraphQLConversation::subscribe(const GraphQLOperation& op) {
  if (auto st = checkGraphQLOperation(op); !st) return std::unexpected(st.error());
  std::string_view variables = trimASCIISpace(op.Variables);
  json::Writer w;
  w.beginObject();
  w.key("query");
  w.string(op.Query);
  if (!variables.empty()) {
    w.key("variables");
    w.raw(variables);
  }
  if (!op.OperationName.empty()) {
    w.key("operationName");
    w.string(op.OperationName);
  }
  w.endObject();
  // The payload is built before the lock is taken. Only the id and the checks need mu_.
  std::lock_guard lock(mu_);
  // The current sub-protocol closes a connection that subscribes before
  // its ack.
  if (!ack_ || !*ack_) return fail("graphql: the connection is not acknowledged");
  // Ids count up from "1" per conversation: "1", "2", and so on.
  std::string id = std::to_string(++lastId_);
  live_.insert(id);
  return Start{id, message(legacy_ ? "start" : "subscribe", id, w.text())};
}

bool GraphQLConversation::live(const std::string& id) {
  std::lock_guard lock(mu_);
  return live_.contains(id);
}

void GraphQLConversation::forget(const std::string& id) {
  std::lock_guard lock(mu_);
  live_.erase(id);
}

Result<std::string> GraphQLConversation::unsubscribe(const std::string& id) {
  std::lock_guard lock(mu_);
  if (live_.erase(id) == 0) return fail("graphql: no live operation " + quote(id));
  // An unknown or already ended id fails. The legacy sub-protocol says "stop", the current one
  // "complete".
  return message(legacy_ ? "stop" : "complete", id, "");
}

std::vector<std::string> GraphQLConversation::stopAll() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& id : live_) out.push_back(message(legacy_ ? "stop" : "complete", id, ""));
  live_.clear();
  // The legacy sub-protocol ends with connection_terminate after all the stops.
  if (legacy_) out.push_back(message("connection_terminate", "", ""));
  return out;
}

GraphQLReaction GraphQLConversation::onText(std::string_view text) {
  GraphQLReaction r;
  // A message that is not of the protocol stays in the session's
  // transcript only.
  auto in = readIncoming(text);
  // Text that is not a JSON object with the expected members yields an empty reaction.
  if (!in) return r;
  const std::string& t = in->type;
  // The legacy sub-protocol has no ping: its server answers a pong with an
  // error.
  if (t == "ping" && !legacy_) {
    r.reply = message("pong", "", "");
    return r;
  }
  if (t == "connection_ack") {
    settleAck({});
    // Only the first ack or connection_error settles the outcome, but each one is still reported
    // as an event.
    r.event = event(t, "", std::move(in->payload));
    return r;
  }
  if (t == "connection_error") {
    settleAck(fail("graphql: connection refused: " + (in->payload.empty() ? std::string("no reason") : in->payload)));
    r.event = event(t, "", std::move(in->payload));
    return r;
  }
  // Legacy "data" is reported as "next", so listeners see one name for both sub-protocols.
  bool data = t == "next" || (legacy_ && t == "data");
  if (!data && t != "error" && t != "complete") return r;  // pong, ka and the unknown
  {
    std::lock_guard lock(mu_);
    auto it = live_.find(in->id);
    // Error and complete end the operation. Data leaves it live.
    if (it == live_.end()) return r;  // stopped by us, or never ours
    if (!data) live_.erase(it);
  }
  r.event = event(data ? "next" : t, std::move(in->id), std::move(in->payload));
  return r;
}

void GraphQLConversation::settleAck(Status st) {
  {
    std::lock_guard lock(mu_);
    if (ack_) return;
    // The first outcome wins, and the notify happens outside the lock.
    ack_ = std::move(st);
  }
  acked_.notify_all();
}

Status GraphQLConversation::waitAck(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!acked_.wait_for(lock, limit, [&] { return ack_.has_value(); }))
    return fail("graphql: no connection_ack within " + std::to_string(limit.count()) + " ms");
  return *ack_;
}

void GraphQLConversation::ended(const std::string& reason) {
  // Has no effect on an ack that has already arrived. Clearing live_ makes later unsubscribes fail
  // with no live operation.
  settleAck(fail("graphql: the connection ended before connection_ack: " + reason));
  std::lock_guard lock(mu_);
  live_.clear();
}

}  // namespace quorbel::wsx

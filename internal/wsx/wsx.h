#pragma once
// The WebSocket engine: live client sessions to servers the user chooses,
// each under an id the user interface picks. Everything that happens on a
// session reaches the Listener as a Message or a StatusEvent.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/time.h"
#include "json/json.h"
#include "model/model.h"

namespace quorbel::cookies {
class Jar;
}

namespace quorbel::wsx {

// Request.Protocol of a GraphQL session over a WebSocket.
inline constexpr std::string_view kGraphQLProtocol = "graphql-ws";

// Direction of a message event.
using Direction = std::string;
inline constexpr std::string_view kDirIn = "in";          // received from the server
inline constexpr std::string_view kDirOut = "out";        // sent by the user
inline constexpr std::string_view kDirSystem = "system";  // connected, closed by the server, disconnected
inline constexpr std::string_view kDirError = "error";    // a read failure or a failed send

// State carried by a status event. (Not named Status: that is our error type.)
using SessionStatus = std::string;
inline constexpr std::string_view kStatusConnecting = "connecting";
inline constexpr std::string_view kStatusOpen = "open";
inline constexpr std::string_view kStatusError = "error";
inline constexpr std::string_view kStatusClosed = "closed";

// One message event of a session ("ws:message").
struct Message {
  std::string SessionID;
  int64_t Seq = 0;  // 1 for the first event of the session, one more for each next
  Direction Dir;
  Time At;
  std::string Text;    // the text, the notice, or the preview of a binary payload
  std::string Binary;  // the whole binary payload in standard base64
  bool IsBinary = false;
  int64_t Size = 0;  // bytes of the binary payload when there is one, else of Text
  bool operator==(const Message&) const = default;
};
constexpr auto jsonFields(std::type_identity<Message>) {
  using json::field;
  return std::tuple{field("sessionId", &Message::SessionID),
                    field("seq", &Message::Seq),
                    field("dir", &Message::Dir),
                    field("at", &Message::At),
                    field("text", &Message::Text),
                    field("binary", &Message::Binary, json::kOmitEmpty),
                    field("isBinary", &Message::IsBinary),
                    field("size", &Message::Size)};
}

// A change of a session's state ("ws:status").
struct StatusEvent {
  std::string SessionID;
  SessionStatus Status;
  int64_t HandshakeStatus = 0;     // HTTP status of the handshake answer, when one came
  model::List<model::KV> Headers;  // headers of the handshake answer, when one came
  std::string Subprotocol;         // chosen by the server ("open" only)
  std::string Error;               // failure text ("error" only)
  bool operator==(const StatusEvent&) const = default;
};
constexpr auto jsonFields(std::type_identity<StatusEvent>) {
  using json::field;
  return std::tuple{field("sessionId", &StatusEvent::SessionID),
                    field("status", &StatusEvent::Status),
                    field("handshakeStatus", &StatusEvent::HandshakeStatus, json::kOmitEmpty),
                    field("headers", &StatusEvent::Headers, json::kOmitEmpty),
                    field("subprotocol", &StatusEvent::Subprotocol, json::kOmitEmpty),
                    field("error", &StatusEvent::Error, json::kOmitEmpty)};
}

// A JSON value written as it is: the payload of a GraphQL message.
struct RawJSON {
  std::string text;  // empty: null
  bool operator==(const RawJSON&) const = default;
};
// Found by argument-dependent lookup from the JSON writer's records.
inline void write(json::Writer& w, const RawJSON& v) {
  if (v.text.empty()) return w.null();
  w.raw(v.text);
}

// One message of a GraphQL session ("graphql:message"). Type is the same
// for both sub-protocols: "connection_ack", "next" (the legacy "data"),
// "error", "complete", and "closed" (the session ended; operation id
// empty, payload {"reason"}).
struct GraphQLMessage {
  std::string SessionID;
  std::string OperationID;
  std::string Type;
  RawJSON Payload;
  int64_t Seq = 0;  // 1 for the first GraphQL message of the session, one more for each next
  bool operator==(const GraphQLMessage&) const = default;
};
constexpr auto jsonFields(std::type_identity<GraphQLMessage>) {
  using json::field;
  return std::tuple{field("sessionId", &GraphQLMessage::SessionID), field("operationId", &GraphQLMessage::OperationID),
                    field("type", &GraphQLMessage::Type), field("payload", &GraphQLMessage::Payload),
                    field("seq", &GraphQLMessage::Seq)};
}

// One GraphQL operation to run on a session.
struct GraphQLOperation {
  std::string Query;
  std::string Variables;  // a JSON object's text; empty: none
  std::string OperationName;
};

// A non-empty query, and variables that are a JSON object when given.
Status checkGraphQLOperation(const GraphQLOperation& op);
// connection_init's payload: empty, or a JSON object's text.
Status checkGraphQLParams(std::string_view params);

// Receives every event of every session. Calls come on the engine's threads
// or on the thread of the API call that caused them; the events of one
// session arrive one at a time, in sequence order. A callback must not call
// back into the Engine: it runs while the session holds its event order.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void OnMessage(const Message&) = 0;
  virtual void OnStatus(const StatusEvent&) = 0;
  // Sessions of Request.Protocol "graphql-ws" only.
  virtual void OnGraphQL(const GraphQLMessage&) {}
};

class Engine {
 public:
  explicit Engine(Listener& listener);
  // Closes every live session (a close frame each) and ends the engine's
  // threads.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Opens a session; returns once the handshake has succeeded or failed. An
  // id is taken from the start of the handshake until the session ends.
  // With a jar, the handshake carries the jar's cookies for the URL before
  // the request's own Cookie header ("jar; own"), and the answer's
  // Set-Cookie lines go into the jar; without one no cookie is kept or added.
  Status Connect(const std::string& sessionId, const model::Request& req, cookies::Jar* jar = nullptr);
  // Write one text or binary message; each returns once the write is done.
  Status Send(const std::string& sessionId, const std::string& text);
  Status SendBinary(const std::string& sessionId, const std::string& base64);
  // A session whose request has Protocol kGraphQLProtocol speaks GraphQL
  // over the WebSocket: the handshake offers both sub-protocols, then
  // connection_init goes out with connectionParams (a JSON object's text;
  // empty: no payload), and the call returns once the server acknowledged
  // it. Connect does the same without a payload. Subscribe answers the
  // operation's id.
  Status ConnectGraphQL(const std::string& sessionId, const model::Request& req, const std::string& connectionParams,
                        cookies::Jar* jar = nullptr);
  Result<std::string> Subscribe(const std::string& sessionId, const GraphQLOperation& op);
  Status Unsubscribe(const std::string& sessionId, const std::string& operationId);
  // Whether the session is open and speaks GraphQL and, for an operation id,
  // whether that operation is live on it: what the caller can get wrong.
  Status CheckGraphQL(const std::string& sessionId, const std::string& operationId = {}) const;
  // Sends a normal close and ends the session.
  Status Disconnect(const std::string& sessionId);
  void CloseAll();
  bool IsConnected(const std::string& sessionId) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorbel::wsx

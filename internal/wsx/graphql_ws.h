#pragma once
// GraphQL over a WebSocket session, in either sub-protocol: the current
// "graphql-transport-ws" of the graphql-ws library and the legacy
// "graphql-ws" of subscriptions-transport-ws. A conversation only makes and
// reads the messages of its sub-protocol and keeps the operations' ids; the
// session carries them. Internal to the WebSocket engine.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "wsx/wsx.h"

namespace quorbel::wsx {

inline constexpr std::string_view kTransportWS = "graphql-transport-ws";
inline constexpr std::string_view kLegacyWS = "graphql-ws";
// The legacy sub-protocol comes first: a legacy server whose WebSocket
// library is left as configured by default takes the first one offered and
// then closes a connection that is not its own, while the current library
// picks its sub-protocol wherever it stands in the offer.
inline constexpr std::string_view kGraphQLOffer = "graphql-ws, graphql-transport-ws";

// What an incoming message asks of the session.
struct GraphQLReaction {
  std::string reply;                    // a message to send back (pong); empty: none
  std::optional<GraphQLMessage> event;  // without session id and seq
};

class GraphQLConversation {
 public:
  // The conversation of the sub-protocol the server chose; fails for any
  // other choice, none included.
  static Result<std::shared_ptr<GraphQLConversation>> forChoice(std::string_view subprotocol);

  explicit GraphQLConversation(bool legacy) : legacy_(legacy) {}

  bool legacy() const { return legacy_; }

  // connection_init, with params (a JSON object's text) as its payload
  // unless empty.
  std::string init(std::string_view params) const;

  struct Start {
    std::string id;
    std::string text;
  };
  // Takes the next operation id; the operation is live from here on, so
  // that an answer that outruns the write is not lost.
  Result<Start> subscribe(const GraphQLOperation& op);
  bool live(const std::string& id);
  // An operation that was never sent.
  void forget(const std::string& id);
  // The message that stops a live operation; from here on its messages are
  // dropped.
  Result<std::string> unsubscribe(const std::string& id);
  // What a clean stop sends: a stop for each live operation and, in the
  // legacy sub-protocol, connection_terminate.
  std::vector<std::string> stopAll();

  GraphQLReaction onText(std::string_view text);

  // Waits for connection_ack; fails with the server's refusal, the session's
  // end, or the limit.
  Status waitAck(std::chrono::milliseconds limit);
  // The session ended: whoever still waits for the ack hears why.
  void ended(const std::string& reason);

 private:
  void settleAck(Status st);

  const bool legacy_;
  std::mutex mu_;
  std::condition_variable acked_;
  std::optional<Status> ack_;
  uint64_t lastId_ = 0;
  std::set<std::string> live_;
};

}  // namespace quorbel::wsx

#pragma once
// What a session is, whatever carries it: its id, its events in sequence
// order and its end. Internal to the WebSocket engine; the transport half is
// in connection.h.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.h"
#include "wsx/graphql_ws.h"
#include "wsx/handshake.h"
#include "wsx/wsx.h"

namespace quorbel::wsx {

StatusEvent statusEvent(const std::string& id, std::string_view status);

// One session, whatever carries it; Conn in connection.cpp is the transport
// half.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Engine::Impl& engine, std::string id) : engine_(engine), id_(std::move(id)) {}
  virtual ~Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& id() const { return id_; }

  // Runs the handshake on the session's strand; blocks the caller until it
  // has succeeded or failed.
  virtual HandshakeOutcome handshake(Dial dial) = 0;
  // Ends a handshake in progress with "<stage>: <why>".
  virtual void interrupt(std::string why) = 0;
  virtual void startReading() = 0;
  virtual void startPinging(std::chrono::milliseconds interval) = 0;
  // Writes one data message; blocks the caller until it is written.
  virtual Status write(bool binary, std::string payload) = 0;
  // Queues one text message behind the writes asked for so far, within the
  // limit of the replies the connection makes by itself; returns at once.
  virtual void writeLater(std::string text) = 0;
  // Sends the close frame; the future is ready when the close exchange ended.
  virtual std::future<void> beginClose() = 0;
  // Closes the socket at once, without a close frame.
  virtual void closeTransport() = 0;

  // The end was asked for: the ping task stops and a failing read is the
  // expected outcome, not news.
  void cancel() {
    if (!cancelled_.exchange(true)) stopBackground();
  }
  bool cancelled() const { return cancelled_.load(); }
  // True for the one caller that gets to tear the session down.
  bool markClosed() { return !closed_.exchange(true); }

  void emit(std::string_view dir, std::string text, const std::string* binary = nullptr);
  void emitGraphQL(GraphQLMessage m);

  // Set before the session is committed, never changed after: null for a
  // session that speaks no GraphQL.
  std::shared_ptr<GraphQLConversation> graphql;

  // Registers the session and reports it open under one hold of the event
  // order, so that nothing of the session can be reported before "open".
  bool announceOpen(const std::function<bool()>& commit, const StatusEvent& open, std::string connected);

  // The last events of the session; whatever comes later is dropped.
  void finish(std::string_view reason);

 protected:
  virtual void stopBackground() = 0;

  Engine::Impl& engine_;

 private:
  // Held across the listener call so that one session's events reach the
  // listener one at a time and in sequence order.
  void emitLocked(std::string_view dir, std::string text, const std::string* binary);

  std::string id_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> closed_{false};
  std::mutex deliverMu_;
  int64_t seq_ = 0;
  int64_t graphqlSeq_ = 0;
  bool finished_ = false;
  std::string lastNotice_;  // the last system or error text: why the session ended
};

}  // namespace quorbel::wsx

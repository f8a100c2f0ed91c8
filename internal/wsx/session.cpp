/*
 * Delivers one session's events to the engine's listener, in order. Every message, GraphQL event
 * and closing status passes under deliverMu_, which numbers it and drops everything once finish
 * has run.
 */
#include "wsx/session.h"

#include "common/base64.h"
#include "common/time.h"
#include "wsx/engine_impl.h"

namespace quorbel::wsx {

StatusEvent statusEvent(const std::string& id, std::string_view status) {
  StatusEvent ev;
  ev.SessionID = id;
  ev.Status = std::string(status);
  return ev;
}

void Session::emit(std::string_view dir, std::string text, const std::string* binary) {
  std::lock_guard lock(deliverMu_);
  // Once finished, events are dropped silently.
  if (finished_) return;
  emitLocked(dir, std::move(text), binary);
}

bool Session::announceOpen(const std::function<bool()>& commit, const StatusEvent& open, std::string connected) {
  std::lock_guard lock(deliverMu_);
  // When the commit is refused, nothing is reported.
  if (!commit()) return false;
  engine_.listener.OnStatus(open);
  emitLocked(kDirSystem, std::move(connected), nullptr);
  return true;
}

void Session::emitGraphQL(GraphQLMessage m) {
  std::lock_guard lock(deliverMu_);
  if (finished_) return;
  m.SessionID = id_;
  // GraphQL events are numbered on their own, apart from the messages.
  m.Seq = ++graphqlSeq_;
  engine_.listener.OnGraphQL(m);
}

void Session::finish(std::string_view reason) {
  std::lock_guard lock(deliverMu_);
  if (finished_) return;
  if (!reason.empty()) emitLocked(kDirSystem, std::string(reason), nullptr);
  if (graphql) {
    // Anyone waiting for the ack learns the last notice.
    graphql->ended(lastNotice_);
    json::Writer w;
    w.beginObject();
    w.key("reason");
    w.string(lastNotice_);
    w.endObject();
    GraphQLMessage closed;
    closed.SessionID = id_;
    closed.Type = "closed";
    closed.Payload.text = w.take();
    closed.Seq = ++graphqlSeq_;
    engine_.listener.OnGraphQL(closed);
  }
  engine_.listener.OnStatus(statusEvent(id_, kStatusClosed));
  // Set last, so this hold's events all still go out.
  finished_ = true;
}

void Session::emitLocked(std::string_view dir, std::string text, const std::string* binary) {
  Message m;
  m.SessionID = id_;
  m.Seq = ++seq_;
  m.Dir = std::string(dir);
  // Kept as the closing reason finish reports.
  if (dir == kDirSystem || dir == kDirError) lastNotice_ = text;
  m.At = Time::now();
  m.Size = static_cast<int64_t>(text.size());
  m.Text = std::move(text);
  if (binary) {
    m.IsBinary = true;
    m.Binary = base64Encode(*binary);
    m.Size = static_cast<int64_t>(binary->size());
  }
  engine_.listener.OnMessage(m);
}

}  // namespace quorbel::wsx

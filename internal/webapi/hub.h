#pragma once
// The event hub: pushes engine events to every UI client connected to
// GET /api/events. Each event is encoded once and offered to every client's
// queue without waiting. A queue is bounded by bytes and by count, far above
// one burst of ordinary work, so that a client that stops reading costs at
// most that bound; once it is full the client loses events, and the next
// event that fits is preceded by a "hub:dropped" event {"count": n} for that
// client only. Every event and its payload are named in events.h.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/json.h"
#include "webapi/events.h"

namespace quorbel::webapi {

struct Upgrade;
class HubClient;

class Hub {
 public:
  // Per client, counting the event being written. A client that holds
  // nothing still takes one event larger than the bytes bound.
  static constexpr size_t kQueueBytes = 8 << 20;
  static constexpr size_t kQueueEvents = 16384;
  static constexpr size_t kReadLimit = 1024;

  Hub() = default;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Takes over an upgrade request of GET /api/events: completes the
  // WebSocket handshake (or answers 400) and registers the client.
  void serveWS(std::unique_ptr<Upgrade> up, std::vector<std::pair<std::string, std::string>> extraHeaders);

  // Offers the event to every client. The payload must be of the event's
  // own type (events.h).
  template <class T>
  void broadcast(const Event<T>& event, const std::type_identity_t<T>& payload) {
    broadcastEncoded(encode(event, payload));
  }

  size_t clientCount() const;

  // What one client's queue holds, and the events it lost since its last
  // "hub:dropped" notice.
  struct QueueStats {
    size_t events = 0;
    size_t bytes = 0;
    size_t dropped = 0;
  };
  std::vector<QueueStats> queueStats() const;

 private:
  friend class HubClient;
  template <class T>
  static std::shared_ptr<const std::string> encode(const Event<T>& event, const std::type_identity_t<T>& payload) {
    return encodeEvent(event.name, json::encode(payload));
  }
  static std::shared_ptr<const std::string> encodeEvent(std::string_view type, std::string_view payloadJson);
  void broadcastEncoded(std::shared_ptr<const std::string> event);
  void add(const std::shared_ptr<HubClient>& c);
  void remove(const std::shared_ptr<HubClient>& c);
  // Drops a client whose handshake failed: nothing was queued for it to write.
  void forget(const std::shared_ptr<HubClient>& c);

  mutable std::mutex mu_;
  // A client is owned by its pending socket operations, as every connection
  // of the listener is; the hub only refers to it, so a client never
  // outlives the I/O context its socket belongs to.
  std::unordered_map<HubClient*, std::weak_ptr<HubClient>> clients_;
};

}  // namespace quorbel::webapi

#include "webapi/hub.h"

#include <boost/beast/websocket.hpp>

#include <deque>

#include "webapi/upgrade.h"

namespace quorbel::webapi {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;

// One UI client: a read loop that throws away what arrives, and a write
// queue of encoded events drained on the connection's strand.
class HubClient : public std::enable_shared_from_this<HubClient> {
 public:
  HubClient(Hub& hub, beast::tcp_stream stream, beast::http::request<beast::http::string_body> req)
      : hub_(hub), ws_(std::move(stream)), req_(std::move(req)) {}

  void accept(std::vector<std::pair<std::string, std::string>> extraHeaders) {
    ws_.read_message_max(Hub::kReadLimit);
    ws_.write_buffer_bytes(4096);
    ws_.auto_fragment(false);
    // The client joins the hub while its 101 is being written, so that a
    // client holding the answer is sure to get every later event; they wait
    // in its queue until the answer is out.
    ws_.set_option(
        websocket::stream_base::decorator([this, headers = std::move(extraHeaders)](websocket::response_type& res) {
          for (const auto& [k, v] : headers) res.set(k, v);
          if (res.result() == beast::http::status::switching_protocols) hub_.add(shared_from_this());
        }));
    ws_.async_accept(req_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) {
        self->hub_.forget(self);
        return self->closeSocket();  // a 400 has been answered, or the 101 was not written
      }
      self->open();
      self->doRead();
    });
  }

  // Never waits: an event that does not fit is dropped for this client and
  // counted, and the next one that fits is preceded by the count.
  void offer(const std::shared_ptr<const std::string>& event) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (!hasRoom(event->size(), 1)) {
      ++dropped_;
      return;
    }
    if (dropped_ > 0) {
      auto notice = Hub::encode(kHubDropped, HubDropped{static_cast<int64_t>(dropped_)});
      if (!hasRoom(notice->size() + event->size(), 2)) {
        ++dropped_;
        return;
      }
      push(std::move(notice));
      dropped_ = 0;
    }
    push(event);
    startWriting();
  }

  // The queue takes no more; what it holds is still written, then the
  // connection is closed.
  void closeQueue() {
    std::lock_guard lock(mu_);
    closed_ = true;
    startWriting();
  }

  // The handshake is answered: what waits in the queue may go out.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    if (!queue_.empty() || closed_) startWriting();
  }

  Hub::QueueStats stats() {
    std::lock_guard lock(mu_);
    return {.events = heldEvents_, .bytes = heldBytes_, .dropped = dropped_};
  }

 private:
  void doRead() {
    ws_.async_read(readBuf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->hub_.remove(self);
      self->readBuf_.clear();
      self->doRead();
    });
  }

  void doWrite() {
    std::shared_ptr<const std::string> next;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        writing_ = false;
        if (closed_) closeSocket();
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    ws_.text(true);
    ws_.async_write(net::buffer(*next), [self = shared_from_this(), next](beast::error_code ec, size_t) {
      self->onWrite(ec, next->size());
    });
  }

  // The event written stays counted until here: it is held as long as the
  // socket has not taken it.
  void onWrite(beast::error_code ec, size_t bytes) {
    {
      std::lock_guard lock(mu_);
      heldBytes_ -= bytes;
      --heldEvents_;
      if (ec) {
        closed_ = true;
        queue_.clear();
        heldBytes_ = heldEvents_ = 0;
        writing_ = false;
        closeSocket();
        return;
      }
    }
    doWrite();
  }

  // Caller holds mu_. An event larger than the whole bound still reaches a
  // client that holds nothing, so no event is too large for every client.
  bool hasRoom(size_t bytes, size_t events) const {
    if (heldEvents_ == 0) return true;
    return heldBytes_ + bytes <= Hub::kQueueBytes && heldEvents_ + events <= Hub::kQueueEvents;
  }

  // Caller holds mu_.
  void push(std::shared_ptr<const std::string> event) {
    heldBytes_ += event->size();
    ++heldEvents_;
    queue_.push_back(std::move(event));
  }

  // Caller holds mu_.
  void startWriting() {
    if (writing_ || !open_) return;
    writing_ = true;
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->doWrite(); });
  }

  void closeSocket() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  Hub& hub_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::http::request<beast::http::string_body> req_;  // the handshake being answered
  beast::flat_buffer readBuf_;
  std::mutex mu_;  // guards the queue, its counts and the two flags
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t heldBytes_ = 0;   // queued plus the one being written
  size_t heldEvents_ = 0;  // likewise
  size_t dropped_ = 0;     // since the last notice
  bool writing_ = false;
  bool closed_ = false;
  bool open_ = false;  // the handshake has been answered
};

void Hub::serveWS(std::unique_ptr<Upgrade> up, std::vector<std::pair<std::string, std::string>> extraHeaders) {
  // A client sends no frame before the handshake is answered, so nothing
  // read past the request needs carrying over.
  auto client = std::make_shared<HubClient>(*this, std::move(up->stream), std::move(up->request));
  client->accept(std::move(extraHeaders));
}

std::shared_ptr<const std::string> Hub::encodeEvent(std::string_view type, std::string_view payloadJson) {
  auto out = std::make_shared<std::string>();
  out->reserve(type.size() + payloadJson.size() + 24);
  out->append("{\"type\":");
  json::appendString(*out, type);
  out->append(",\"payload\":").append(payloadJson).push_back('}');
  return out;
}

void Hub::broadcastEncoded(std::shared_ptr<const std::string> event) {
  std::lock_guard lock(mu_);
  for (const auto& [_, weak] : clients_)
    if (auto c = weak.lock()) c->offer(event);
}

size_t Hub::clientCount() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

std::vector<Hub::QueueStats> Hub::queueStats() const {
  std::lock_guard lock(mu_);
  std::vector<QueueStats> out;
  for (const auto& [_, weak] : clients_)
    if (auto c = weak.lock()) out.push_back(c->stats());
  return out;
}

void Hub::add(const std::shared_ptr<HubClient>& c) {
  std::lock_guard lock(mu_);
  clients_.emplace(c.get(), c);
}

void Hub::forget(const std::shared_ptr<HubClient>& c) {
  std::lock_guard lock(mu_);
  clients_.erase(c.get());
}

void Hub::remove(const std::shared_ptr<HubClient>& c) {
  std::lock_guard lock(mu_);
  if (clients_.erase(c.get()) == 0) return;
  c->closeQueue();
}

}  // namespace quorbel::webapi

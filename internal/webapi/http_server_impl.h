#pragma once
// The HTTP listener's pieces and the state they share: the listener
// (HttpServer::Impl, in http_server.cpp) with its connection table, idle
// order, reserve and shutdown accounting; a connection's Session
// (http_session.cpp); and the StreamedBody a handler reads while it arrives
// (streamed_body.cpp). Internal to the package.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/log.h"
#include "webapi/http_server.h"
#include "webapi/upgrade.h"
#include "webapi/worker_pool.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quorbel::webapi {

// Runs fn; whatever it throws is logged under what, and false returned.
template <class Fn>
bool runGuarded(std::string_view what, Fn&& fn) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    logLine(std::string(what).append(": ").append(e.what()));
  } catch (...) {
    logLine(std::string(what).append(": unknown exception"));
  }
  return false;
}

class Session;
class StreamedBody;

struct HttpServer::Impl {
  Options opts;
  RequestHandler& handler;

  // Declared before the io_context: the sessions that its queued handlers
  // still hold take themselves off this table when it destroys them.
  std::mutex mu;
  std::condition_variable cv;
  struct Entry {
    std::weak_ptr<Session> session;
    bool reserve = false;  // taken beyond the cap: serves cheap plans only
    bool idle = false;     // waits for its next request, listed in idleKept
    std::list<Session*>::iterator idlePos;
  };
  std::unordered_map<Session*, Entry> sessions;
  size_t reserved = 0;  // entries with reserve set
  // Kept-alive sessions that wait for their next request, longest waiting
  // first: when every place is taken, these give theirs up.
  std::list<Session*> idleKept;
  int active = 0;
  bool shuttingDown = false;
  std::atomic<bool> stopped{false};  // the io_context runs no more

  boost::asio::io_context ioc;
  boost::asio::strand<boost::asio::io_context::executor_type> acceptStrand{boost::asio::make_strand(ioc)};
  boost::asio::ip::tcp::acceptor acceptor{acceptStrand};
  boost::asio::steady_timer acceptRetry{acceptStrand};
  bool acceptFailing = false;  // on acceptStrand: the back-off was logged
  std::vector<std::thread> ioThreads;
  // Quick handlers have threads of their own, so a burst of sends never
  // delays a cancel or a list.
  WorkerPool quickPool{{.maxIdle = 4}};
  WorkerPool slowPool{{.maxIdle = 16}};

  Impl(Options o, RequestHandler& h) : opts(std::move(o)), handler(h) {}

  void accept();
  void onAccept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);
  void backOff(const boost::beast::error_code& ec);
  void runIO();
  // False when the session was closed to make room for another: it
  // serves nothing more.
  bool requestBegan(Session* s) {
    std::lock_guard lock(mu);
    auto it = sessions.find(s);
    if (it == sessions.end()) return false;
    unlistIdle(it->second);
    ++active;
    return true;
  }
  // A kept-alive session is listed as its answer goes out, so the order is
  // the one its client sees.
  void idleBegins(Session* s) {
    std::lock_guard lock(mu);
    auto it = sessions.find(s);
    if (it == sessions.end() || it->second.idle) return;
    it->second.idlePos = idleKept.insert(idleKept.end(), s);
    it->second.idle = true;
  }
  // False once the session's place went to another.
  bool holds(Session* s) {
    std::lock_guard lock(mu);
    return sessions.contains(s);
  }
  void requestEnded() {
    {
      std::lock_guard lock(mu);
      --active;
    }
    cv.notify_all();
  }
  bool isShuttingDown() {
    std::lock_guard lock(mu);
    return shuttingDown;
  }
  void forget(Session* s) {
    std::lock_guard lock(mu);
    auto it = sessions.find(s);
    if (it == sessions.end()) return;
    unlistIdle(it->second);
    if (it->second.reserve) --reserved;
    sessions.erase(it);
  }

 private:
  // The rest is called with mu held.
  void unlistIdle(Entry& e) {
    if (!std::exchange(e.idle, false)) return;
    idleKept.erase(e.idlePos);
  }
  std::shared_ptr<Session> admit(boost::asio::ip::tcp::socket& socket, std::shared_ptr<Session>& displaced);
  std::shared_ptr<Session> takeLongestIdle();
};

// A body handed to a handler while it arrives. The handler's thread asks
// for each piece and waits; the session reads it on its strand into this
// object's buffer, which the handler reads until it asks again.
class StreamedBody final : public BodyReader {
 public:
  StreamedBody(std::function<void()> pull, const std::atomic<bool>& stopped);

  Result<std::string_view> next() override;
  int failureStatus() const override;

  // The session's side.
  char* buffer() { return buf_.data(); }
  size_t capacity() const { return buf_.size(); }
  void deliver(size_t n) { settle(State::Ready, n); }
  void end() { settle(State::Ended, 0); }
  void failWith(int status, std::string message);
  bool ended() const;

 private:
  enum class State { Idle, Waiting, Ready, Ended, Failed };

  void settle(State s, size_t n);
  void failLocked(int status, std::string message);

  std::function<void()> pull_;
  const std::atomic<bool>& stopped_;
  std::vector<char> buf_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Idle;
  size_t size_ = 0;
  int status_ = 400;
  std::string error_;
};

// One connection, from the first header byte to the last answer byte: its
// header and body limits, its body timer, its streamed body, the linger
// after an early answer.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::ip::tcp::socket socket, HttpServer::Impl& srv, bool reserve);
  // Whatever ends the session (even an exception that unwound its last
  // handler) ends its request too, so Shutdown never waits for it.
  ~Session();

  void start() { waitForRequest(); }
  // Shutdown closes connections that wait for their next request.
  void closeIfIdle();
  // Its place went to a new connection; it is off the table already, so it
  // starts no other request. One still writing its answer closes after it
  // (waitForRequest).
  void closeForRoom();

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;
  using StreamParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

  // Reading a request whole.
  void waitForRequest();
  void beginRequest();
  void onHeader(boost::beast::error_code ec);
  void sendContinueThen(std::function<void()> next);
  void armBodyTimer();
  bool disarmBodyTimer();
  void readBody();
  void onBodyPiece(boost::beast::error_code ec);
  void onBody();

  // Handing a body to its handler while it arrives.
  void startStream(uint64_t limit);
  void pullBody();
  void readPiece();
  void onPiece(boost::beast::error_code ec);

  // Running the handler and writing its answer.
  std::shared_ptr<ApiResponse> serveHere(ApiRequest& req);
  void dispatch(std::shared_ptr<ApiRequest> req);
  bool writeFromWorker(ApiResponse& res);
  void afterHandler(const std::shared_ptr<ApiResponse>& res);
  void refuse(int status, std::string_view message);
  void write(const std::shared_ptr<ApiResponse>& res);
  bool keeps(const ApiResponse& res);
  std::shared_ptr<boost::beast::http::response<boost::beast::http::string_body>> message(ApiResponse& res,
                                                                                         bool keep) const;
  void afterWrite(boost::beast::error_code ec, bool keep);

  // Ending the connection, or handing it over.
  void closeGently();
  void drain();
  void handOver(std::function<void(std::unique_ptr<Upgrade>)> takeover,
                boost::beast::http::request<boost::beast::http::string_body> msg);
  void abort();
  void endRequest();
  void finish();

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::optional<StreamParser> streamParser_;
  std::shared_ptr<StreamedBody> body_;
  uint64_t streamLimit_ = 0;
  uint64_t streamed_ = 0;
  HttpServer::Impl& srv_;
  boost::asio::steady_timer bodyTimer_;
  uint64_t bodyReads_ = 0;
  bool bodyTimedOut_ = false;
  Plan plan_;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool head_ = false;
  bool expectContinue_ = false;
  bool bodyUnread_ = false;
  bool idle_ = true;
  bool first_ = true;
  bool inRequest_ = false;
  const bool reserve_;
  size_t lingered_ = 0;
};

}  // namespace quorbel::webapi

// The listener's connections, one Session each, from the first header byte
// to the last answer byte. One file on purpose (about 830 lines): the header
// and body limits, the body timer, the streamed bodies, the linger after an
// early answer, the connection table with its idle order and its reserve,
// and the shutdown accounting all act on the same Session state and the same
// strand; split apart, each piece would need the Session's internals in a
// header of their own.

#include "webapi/http_server.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/log.h"
#include "common/net.h"
#include "webapi/envelope.h"
#include "webapi/upgrade.h"
#include "webapi/worker_pool.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quorbel::webapi {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Each piece of a streamed body is read into a buffer of this size.
constexpr size_t kStreamBuffer = 64 * 1024;
// After an answer that leaves part of a request unread, the rest is read and
// dropped for a moment before the socket closes, so that the unread bytes do
// not turn the close into a reset that destroys the answer in flight.
constexpr auto kLingerTime = std::chrono::seconds(1);
// Answers up to this size are written by the worker that made them.
constexpr size_t kWorkerWriteLimit = 64 * 1024;
constexpr size_t kLingerBytes = 1 << 20;
// While accepts fail for lack of descriptors, the acceptor waits this long
// between attempts instead of spinning on the failure.
constexpr auto kAcceptBackOff = std::chrono::milliseconds(100);

constexpr char kBodyTooLarge[] = "http: request body too large";

bool iequals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

bool outOfDescriptors(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory;
}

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

WorkerPool::Options quickPoolOptions() { return {.maxIdle = 4}; }
WorkerPool::Options slowPoolOptions() { return {.maxIdle = 16}; }

// The bytes Beast writes for msg.
std::string serialized(http::response<http::string_body>& msg) {
  std::string out;
  http::response_serializer<http::string_body> sr(msg);
  beast::error_code ec;
  while (!ec && !sr.is_done()) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      for (auto b : beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
      sr.consume(beast::buffer_bytes(buffers));
    });
  }
  return out;
}

}  // namespace

void RequestHandler::refuse(int status, std::string_view message, ApiResponse& res) const {
  writeError(res, status, Error{std::string(message)});
}

void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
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

  net::io_context ioc;
  net::strand<net::io_context::executor_type> acceptStrand{net::make_strand(ioc)};
  tcp::acceptor acceptor{acceptStrand};
  net::steady_timer acceptRetry{acceptStrand};
  bool acceptFailing = false;  // on acceptStrand: the back-off was logged
  std::vector<std::thread> ioThreads;
  // Quick handlers have threads of their own, so a burst of sends never
  // delays a cancel or a list.
  WorkerPool quickPool{quickPoolOptions()};
  WorkerPool slowPool{slowPoolOptions()};

  Impl(Options o, RequestHandler& h) : opts(std::move(o)), handler(h) {}

  void accept();
  void onAccept(beast::error_code ec, tcp::socket socket);
  void backOff(const beast::error_code& ec);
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
  std::shared_ptr<Session> admit(tcp::socket& socket, std::shared_ptr<Session>& displaced);
  std::shared_ptr<Session> takeLongestIdle();
};

// A body handed to a handler while it arrives. The handler's thread asks
// for each piece and waits; the session reads it on its strand into this
// object's buffer, which the handler reads until it asks again.
class StreamedBody final : public BodyReader {
 public:
  StreamedBody(std::function<void()> pull, const std::atomic<bool>& stopped)
      : pull_(std::move(pull)), stopped_(stopped), buf_(kStreamBuffer) {}

  Result<std::string_view> next() override {
    std::unique_lock lock(mu_);
    if (state_ == State::Failed) return fail(error_);
    if (state_ == State::Ended) return std::string_view();
    state_ = State::Waiting;
    lock.unlock();
    pull_();
    lock.lock();
    while (state_ == State::Waiting) {
      // The session always answers a pull unless the listener is destroyed
      // and its I/O threads are gone.
      if (cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return state_ != State::Waiting; })) break;
      if (stopped_) failLocked(400, "http: server closed");
    }
    if (state_ == State::Failed) return fail(error_);
    if (state_ == State::Ended) return std::string_view();
    state_ = State::Idle;
    return std::string_view(buf_.data(), size_);
  }

  int failureStatus() const override {
    std::lock_guard lock(mu_);
    return status_;
  }

  // The session's side.
  char* buffer() { return buf_.data(); }
  size_t capacity() const { return buf_.size(); }
  void deliver(size_t n) { settle(State::Ready, n); }
  void end() { settle(State::Ended, 0); }
  void failWith(int status, std::string message) {
    {
      std::lock_guard lock(mu_);
      failLocked(status, std::move(message));
    }
    cv_.notify_all();
  }
  bool ended() const {
    std::lock_guard lock(mu_);
    return state_ == State::Ended;
  }

 private:
  enum class State { Idle, Waiting, Ready, Ended, Failed };

  void settle(State s, size_t n) {
    {
      std::lock_guard lock(mu_);
      if (state_ == State::Failed) return;
      state_ = s;
      size_ = n;
    }
    cv_.notify_all();
  }
  void failLocked(int status, std::string message) {
    if (state_ == State::Failed) return;
    state_ = State::Failed;
    status_ = status;
    error_ = std::move(message);
  }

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

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer::Impl& srv, bool reserve)
      : stream_(std::move(socket)), srv_(srv), bodyTimer_(stream_.get_executor()), reserve_(reserve) {}

  // Whatever ends the session (even an exception that unwound its last
  // handler) ends its request too, so Shutdown never waits for it.
  ~Session() {
    endRequest();
    srv_.forget(this);
  }

  void start() { waitForRequest(); }

  // Shutdown closes connections that wait for their next request.
  void closeIfIdle() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->stream_.socket().close();
    });
  }

  // Its place went to a new connection; it is off the table already, so it
  // starts no other request. One still writing its answer closes after it
  // (waitForRequest).
  void closeForRoom() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      if (self->idle_) self->stream_.socket().close(ignored);
    });
  }

 private:
  using Parser = http::request_parser<http::string_body>;
  using StreamParser = http::request_parser<http::buffer_body>;

  void waitForRequest() {
    if (!srv_.holds(this)) {
      bodyUnread_ = buffer_.size() > 0;
      return closeGently();
    }
    if (buffer_.size() > 0) return beginRequest();
    if (srv_.isShuttingDown()) return finish();
    idle_ = true;
    // The first request must start within the header limit; a kept-alive
    // connection may wait for its next one as long as it likes, or until
    // its place is needed.
    if (first_)
      stream_.expires_after(srv_.opts.headerTimeout);
    else
      stream_.expires_never();
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->buffer_.commit(n);
      if (ec) return self->finish();
      self->beginRequest();
    });
  }

  void beginRequest() {
    // Closed to make room just as a request came: the client sees the
    // close of an idle connection, which it must expect at any time.
    if (!srv_.requestBegan(this)) return finish();
    idle_ = false;
    first_ = false;
    inRequest_ = true;
    bodyUnread_ = false;
    head_ = false;
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(boost::none);
    stream_.expires_after(srv_.opts.headerTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    stream_.expires_never();
    if (ec == http::error::header_limit) return refuse(431, "request header too large");
    if (ec) return abort();
    auto& msg = parser_->get();
    version_ = msg.version();
    keepAlive_ = msg.keep_alive();
    head_ = msg.method() == http::verb::head;
    expectContinue_ = iequals(msg[http::field::expect], "100-continue");
    std::string_view target(msg.target().data(), msg.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    plan_ = srv_.handler.plan(std::string_view(msg.method_string().data(), msg.method_string().size()), path);
    if (reserve_ && !plan_.cheap) return refuse(503, "too many connections");
    uint64_t limit = plan_.bodyLimit > 0 ? plan_.bodyLimit : kMaxJSONBodyBytes;
    auto length = parser_->content_length();
    bool tooLarge = length && *length > limit;
    if (plan_.streamsBody) return startStream(limit);
    if (tooLarge) return refuse(413, "request body too large");
    parser_->body_limit(limit);
    if (parser_->is_done()) return onBody();
    sendContinueThen([self = shared_from_this()] { self->readBody(); });
  }

  // A client that sent "Expect: 100-continue" waits for this before its body.
  void sendContinueThen(std::function<void()> next) {
    if (!expectContinue_) return next();
    expectContinue_ = false;
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(stream_, net::buffer(kContinue),
                     [self = shared_from_this(), next = std::move(next)](beast::error_code ec, size_t) {
                       if (ec) return self->abort();
                       next();
                     });
  }

  // Body reads are timed by progress: each read must bring something within
  // the idle timeout. The stream's own expiry would close the socket, and
  // then no 408 could be written.
  void armBodyTimer() {
    uint64_t gen = ++bodyReads_;
    bodyTimer_.expires_after(srv_.opts.bodyIdleTimeout);
    bodyTimer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (ec || gen != self->bodyReads_) return;
      self->bodyTimedOut_ = true;
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
  }
  // True when the read that just ended was cut short by the idle timer.
  bool disarmBodyTimer() {
    ++bodyReads_;
    bodyTimer_.cancel();
    return std::exchange(bodyTimedOut_, false);
  }

  void readBody() {
    armBodyTimer();
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) { self->onBodyPiece(ec); });
  }

  void onBodyPiece(beast::error_code ec) {
    if (disarmBodyTimer()) return refuse(408, "request body timeout");
    if (ec == http::error::body_limit) return refuse(413, "request body too large");
    if (ec) return abort();
    if (!parser_->is_done()) return readBody();
    onBody();
  }

  void onBody() {
    auto msg = parser_->release();
    parser_.reset();
    auto req = requestOf(msg);
    req->body = plan_.takesOver ? msg.body() : std::move(msg.body());
    if (plan_.takesOver) {
      auto res = serveHere(*req);
      if (res->takeover) return handOver(std::move(res->takeover), std::move(msg));
      return write(res);
    }
    dispatch(std::move(req));
  }

  template <class Body>
  std::shared_ptr<ApiRequest> requestOf(const http::request<Body>& msg) {
    auto req = std::make_shared<ApiRequest>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    auto q = req->target.find('?');
    req->path = req->target.substr(0, q);
    if (q != std::string::npos) req->query = req->target.substr(q + 1);
    for (const auto& f : msg) req->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return req;
  }

  // The handler pulls the body piece by piece from a worker thread; the
  // session reads each piece when asked. The limit is counted here rather
  // than decided from Content-Length: a client that sends a whole body
  // before it reads still gets the answer, and reading stops at the limit.
  void startStream(uint64_t limit) {
    streamParser_.emplace(std::move(*parser_));
    parser_.reset();
    streamParser_->body_limit(boost::none);
    streamLimit_ = limit;
    streamed_ = 0;
    auto pull = [weak = weak_from_this()] {
      if (auto self = weak.lock()) net::post(self->stream_.get_executor(), [self] { self->pullBody(); });
    };
    body_ = std::make_shared<StreamedBody>(pull, srv_.stopped);
    auto req = requestOf(streamParser_->get());
    req->bodyReader = body_.get();
    dispatch(std::move(req));
  }

  void pullBody() {
    if (streamParser_->is_done()) return body_->end();
    sendContinueThen([self = shared_from_this()] { self->readPiece(); });
  }

  void readPiece() {
    auto& b = streamParser_->get().body();
    b.data = body_->buffer();
    b.size = body_->capacity();
    b.more = true;
    armBodyTimer();
    http::async_read_some(stream_, buffer_, *streamParser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) { self->onPiece(ec); });
  }

  void onPiece(beast::error_code ec) {
    bool timedOut = disarmBodyTimer();
    if (ec == http::error::need_buffer) ec = {};
    size_t n = body_->capacity() - streamParser_->get().body().size;
    streamed_ += n;
    bool tooLarge = streamed_ > streamLimit_;
    if (timedOut || ec || tooLarge) {
      bodyUnread_ = true;
      if (timedOut) return body_->failWith(408, "request body timeout");
      if (tooLarge) return body_->failWith(400, kBodyTooLarge);
      return body_->failWith(400, "http: " + ec.message());
    }
    if (n > 0) return body_->deliver(n);
    pullBody();  // framing only, such as a chunk header
  }

  // Runs the handler on this thread behind the exception barrier.
  std::shared_ptr<ApiResponse> serveHere(ApiRequest& req) {
    auto res = std::make_shared<ApiResponse>();
    bool ok = runGuarded("api: handler of " + req.method + " " + req.path + " failed",
                         [&] { srv_.handler.serve(req, *res); });
    if (!ok) {
      *res = ApiResponse{};
      srv_.handler.refuse(500, "internal server error", *res);
    }
    return res;
  }

  void dispatch(std::shared_ptr<ApiRequest> req) {
    if (plan_.runsInline) return afterHandler(serveHere(*req));
    auto& pool = plan_.quick ? srv_.quickPool : srv_.slowPool;
    bool posted = pool.post([self = shared_from_this(), req] {
      auto res = self->serveHere(*req);
      if (self->writeFromWorker(*res)) return;
      net::post(self->stream_.get_executor(), [self, res] { self->afterHandler(res); });
    });
    if (!posted) refuse(503, "server busy");
  }

  // A small answer goes out from the worker that made it, as far as the
  // socket takes it without waiting: the client has it one hand-off to the
  // I/O thread sooner, and only the rest (if any) and the session's next
  // step go back to the strand. While a handler runs nothing of the session
  // touches the socket (its body was read whole, its timers are disarmed),
  // so the worker may; a streamed body keeps its reads on the strand, and
  // its answer goes there too.
  bool writeFromWorker(ApiResponse& res) {
    if (plan_.streamsBody || res.body.size() > kWorkerWriteLimit) return false;
    bool keep = keeps(res);
    if (keep) srv_.idleBegins(this);
    auto bytes = std::make_shared<std::string>(serialized(*message(res, keep)));
    ssize_t n = ::send(stream_.socket().native_handle(), bytes->data(), bytes->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // A failed send leaves the bytes to the strand's write, which meets the error again and ends the session.
    size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
    net::post(stream_.get_executor(), [self = shared_from_this(), bytes, sent, keep] {
      if (sent == bytes->size()) return self->afterWrite(beast::error_code(), keep);
      net::async_write(self->stream_, net::buffer(*bytes) + sent,
                       [self, bytes, keep](beast::error_code ec, size_t) { self->afterWrite(ec, keep); });
    });
    return true;
  }

  void afterHandler(const std::shared_ptr<ApiResponse>& res) {
    // A body the handler left unread cannot be skipped over to reach the
    // next request on this connection.
    if (body_ && !body_->ended()) bodyUnread_ = true;
    write(res);
  }

  void refuse(int status, std::string_view message) {
    parser_.reset();
    bodyUnread_ = true;
    auto res = std::make_shared<ApiResponse>();
    srv_.handler.refuse(status, message, *res);
    write(res);
  }

  void write(const std::shared_ptr<ApiResponse>& res) {
    bool keep = keeps(*res);
    if (keep) srv_.idleBegins(this);
    auto out = message(*res, keep);
    http::async_write(stream_, *out, [self = shared_from_this(), out, keep](beast::error_code ec, size_t) {
      self->afterWrite(ec, keep);
    });
  }

  // A reserve place serves one answer and is free again for the next caller.
  bool keeps(const ApiResponse& res) {
    return keepAlive_ && !reserve_ && !bodyUnread_ && !res.closeConnection && !srv_.isShuttingDown();
  }

  // The answer as it goes on the wire; its body is moved out of res.
  std::shared_ptr<http::response<http::string_body>> message(ApiResponse& res, bool keep) const {
    auto out = std::make_shared<http::response<http::string_body>>();
    out->version(version_);
    out->result(static_cast<unsigned>(res.status));
    for (const auto& [k, v] : res.headers) out->insert(k, v);
    bool noBody = res.status == 204 || res.status == 304 || res.status < 200;
    if (!noBody) out->content_length(res.body.size());
    if (!head_ && !noBody) out->body() = std::move(res.body);
    out->keep_alive(keep);
    return out;
  }

  void afterWrite(beast::error_code ec, bool keep) {
    endRequest();
    body_.reset();
    streamParser_.reset();
    if (ec) return finish();
    if (!keep) return closeGently();
    waitForRequest();
  }

  // Sends FIN, then drops what the client still sends for a moment, so the
  // answer reaches it before the socket closes.
  void closeGently() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (!bodyUnread_) return finish();
    stream_.expires_after(kLingerTime);
    drain();
  }

  void drain() {
    stream_.async_read_some(buffer_.prepare(16 * 1024), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->lingered_ += n;
      self->buffer_.consume(self->buffer_.size());
      if (ec || self->lingered_ >= kLingerBytes) return self->finish();
      self->drain();
    });
  }

  // The connection leaves the listener: shutdown neither waits for it nor
  // closes it.
  void handOver(std::function<void(std::unique_ptr<Upgrade>)> takeover, http::request<http::string_body> msg) {
    endRequest();
    auto up = std::make_unique<Upgrade>(Upgrade{std::move(stream_), std::move(msg), std::move(buffer_)});
    srv_.forget(this);
    takeover(std::move(up));
  }

  // A request that could not be read: the connection ends without an answer.
  void abort() {
    parser_.reset();
    endRequest();
    finish();
  }

  void endRequest() {
    if (!std::exchange(inRequest_, false)) return;
    srv_.requestEnded();
  }

  void finish() {
    beast::error_code ignored;
    bodyTimer_.cancel();
    stream_.socket().close(ignored);
    srv_.forget(this);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::optional<StreamParser> streamParser_;
  std::shared_ptr<StreamedBody> body_;
  uint64_t streamLimit_ = 0;
  uint64_t streamed_ = 0;
  HttpServer::Impl& srv_;
  net::steady_timer bodyTimer_;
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

void HttpServer::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc),
                        [this](beast::error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void HttpServer::Impl::onAccept(beast::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
  if (ec && outOfDescriptors(ec)) return backOff(ec);
  if (ec) return accept();  // the client left before we took it, say
  if (acceptFailing) {
    acceptFailing = false;
    logLine("api: accepting connections again");
  }
  // Declared before the lock: a session that ends takes the lock, so
  // neither may end while it is held.
  std::shared_ptr<Session> s, displaced;
  {
    std::lock_guard lock(mu);
    if (shuttingDown) return;
    s = admit(socket, displaced);
  }
  if (displaced) displaced->closeForRoom();
  if (s) {
    s->start();
  } else {
    beast::error_code ignored;
    socket.close(ignored);
  }
  accept();
}

// A new connection takes a free place; when every place is taken, the one
// of the kept-alive session that waited longest for its next request; when
// none waits, a place in reserve, which answers only what must answer
// whatever the load. Beyond the reserve it is closed at once: a flood of
// clients must not take the descriptors that health checks need.
std::shared_ptr<Session> HttpServer::Impl::admit(tcp::socket& socket, std::shared_ptr<Session>& displaced) {
  if (sessions.size() - reserved >= opts.maxConnections && !idleKept.empty()) displaced = takeLongestIdle();
  bool own = sessions.size() - reserved < opts.maxConnections;
  if (!own && reserved >= opts.reserveConnections) return nullptr;
  auto s = std::make_shared<Session>(std::move(socket), *this, !own);
  sessions.emplace(s.get(), Entry{.session = s, .reserve = !own, .idle = false, .idlePos = {}});
  if (!own) ++reserved;
  return s;
}

// Its place is free at once; the session closes on its own strand.
std::shared_ptr<Session> HttpServer::Impl::takeLongestIdle() {
  auto it = sessions.find(idleKept.front());
  idleKept.pop_front();
  auto s = it->second.session.lock();
  sessions.erase(it);
  return s;
}

// A failed accept leaves the connection in the queue, so retrying at once
// fails again at once; one line tells the operator why clients wait.
void HttpServer::Impl::backOff(const beast::error_code& ec) {
  if (!acceptFailing) {
    acceptFailing = true;
    logLine("api: accept: " + ec.message() + "; retrying every 100ms");
  }
  acceptRetry.expires_after(kAcceptBackOff);
  acceptRetry.async_wait([this](beast::error_code wec) {
    if (wec || !acceptor.is_open()) return;
    accept();
  });
}

// An exception that escapes a completion handler ends only that handler:
// its session is released with it, and the thread goes back to serving.
void HttpServer::Impl::runIO() {
  auto guard = net::make_work_guard(ioc);
  while (!runGuarded("api: I/O handler failed", [&] { ioc.run(); })) {
  }
}

HttpServer::HttpServer(Options opts, RequestHandler& handler)
    : impl_(std::make_unique<Impl>(std::move(opts), handler)) {}

HttpServer::~HttpServer() {
  impl_->ioc.stop();
  for (auto& t : impl_->ioThreads) t.join();
  impl_->stopped = true;
}

Status HttpServer::Listen() {
  const std::string& addr = impl_->opts.address;
  auto failed = [&](std::string_view what, const beast::error_code& ec) {
    return fail("listen tcp " + addr + ": " + std::string(what) + ": " + ec.message());
  };
  auto split = splitHostPort(addr);
  if (!split || split->port.empty()) return fail("listen tcp " + addr + ": missing port in address");
  const std::string& host = split->host;
  beast::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    // Every interface: IPv6 with IPv4 mapped where the host has IPv6.
    ep = tcp::endpoint(tcp::v6(), 0);
    tcp::socket probe(impl_->ioc);
    probe.open(tcp::v6(), ec);
    if (ec) ep = tcp::endpoint(tcp::v4(), 0);
    ec.clear();
  } else {
    auto ip = net::ip::make_address(host, ec);
    if (!ec) {
      ep = tcp::endpoint(ip, 0);
    } else {
      ec.clear();
      tcp::resolver resolver(impl_->ioc);
      auto results = resolver.resolve(host, "", ec);
      if (ec || results.empty()) return failed("lookup " + host, ec);
      ep = results.begin()->endpoint();
    }
  }
  auto port = parsePort(split->port);
  if (!port) return fail("listen tcp " + addr + ": unknown port");
  ep.port(*port);

  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (ec) return failed("socket", ec);
  if (ep.protocol() == tcp::v6() && host.empty()) a.set_option(net::ip::v6_only(false), ec);
  a.set_option(net::socket_base::reuse_address(true), ec);
  a.bind(ep, ec);
  if (ec) return failed("bind", ec);
  a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen", ec);
  return {};
}

uint16_t HttpServer::Port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void HttpServer::Serve() {
  net::post(impl_->acceptStrand, [this] { impl_->accept(); });
  for (int i = 0; i < impl_->opts.ioThreads; ++i) impl_->ioThreads.emplace_back([this] { impl_->runIO(); });
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->shuttingDown; });
}

Status HttpServer::Shutdown(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(impl_->mu);
    impl_->shuttingDown = true;
    for (auto& [_, entry] : impl_->sessions)
      if (auto s = entry.session.lock()) sessions.push_back(std::move(s));
  }
  impl_->cv.notify_all();
  // The acceptor and its retry timer belong to the accept strand.
  net::post(impl_->acceptStrand, [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    impl_->acceptRetry.cancel();
  });
  for (auto& s : sessions) s->closeIfIdle();
  sessions.clear();  // a session must not end on this thread with the lock held
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, grace, [&] { return impl_->active == 0; })) return fail("context deadline exceeded");
  return {};
}

}  // namespace quorbel::webapi

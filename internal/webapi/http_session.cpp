// A connection's Session: reading each request (its header and body
// limits, its body timer, its streamed body), running its handler, writing
// the answer, and the linger after an early answer.

#include "webapi/http_server_impl.h"

#include <sys/socket.h>

namespace quorbel::webapi {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// After an answer that leaves part of a request unread, the rest is read and
// dropped for a moment before the socket closes, so that the unread bytes do
// not turn the close into a reset that destroys the answer in flight.
constexpr auto kLingerTime = std::chrono::seconds(1);
// Answers up to this size are written by the worker that made them.
constexpr size_t kWorkerWriteLimit = 64 * 1024;
constexpr size_t kLingerBytes = 1 << 20;

constexpr char kBodyTooLarge[] = "http: request body too large";

bool iequals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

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

// The request as the handlers see it, but for its body.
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

}  // namespace

Session::Session(tcp::socket socket, HttpServer::Impl& srv, bool reserve)
    : stream_(std::move(socket)), srv_(srv), bodyTimer_(stream_.get_executor()), reserve_(reserve) {}

Session::~Session() {
  endRequest();
  srv_.forget(this);
}

void Session::closeIfIdle() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->idle_) self->stream_.socket().close();
  });
}

void Session::closeForRoom() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    beast::error_code ignored;
    if (self->idle_) self->stream_.socket().close(ignored);
  });
}

void Session::waitForRequest() {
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

void Session::beginRequest() {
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

void Session::onHeader(beast::error_code ec) {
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
void Session::sendContinueThen(std::function<void()> next) {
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
void Session::armBodyTimer() {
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
bool Session::disarmBodyTimer() {
  ++bodyReads_;
  bodyTimer_.cancel();
  return std::exchange(bodyTimedOut_, false);
}

void Session::readBody() {
  armBodyTimer();
  http::async_read_some(stream_, buffer_, *parser_,
                        [self = shared_from_this()](beast::error_code ec, size_t) { self->onBodyPiece(ec); });
}

void Session::onBodyPiece(beast::error_code ec) {
  if (disarmBodyTimer()) return refuse(408, "request body timeout");
  if (ec == http::error::body_limit) return refuse(413, "request body too large");
  if (ec) return abort();
  if (!parser_->is_done()) return readBody();
  onBody();
}

void Session::onBody() {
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

// The handler pulls the body piece by piece from a worker thread; the
// session reads each piece when asked. The limit is counted here rather
// than decided from Content-Length: a client that sends a whole body
// before it reads still gets the answer, and reading stops at the limit.
void Session::startStream(uint64_t limit) {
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

void Session::pullBody() {
  if (streamParser_->is_done()) return body_->end();
  sendContinueThen([self = shared_from_this()] { self->readPiece(); });
}

void Session::readPiece() {
  auto& b = streamParser_->get().body();
  b.data = body_->buffer();
  b.size = body_->capacity();
  b.more = true;
  armBodyTimer();
  http::async_read_some(stream_, buffer_, *streamParser_,
                        [self = shared_from_this()](beast::error_code ec, size_t) { self->onPiece(ec); });
}

void Session::onPiece(beast::error_code ec) {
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
std::shared_ptr<ApiResponse> Session::serveHere(ApiRequest& req) {
  auto res = std::make_shared<ApiResponse>();
  bool ok =
      runGuarded("api: handler of " + req.method + " " + req.path + " failed", [&] { srv_.handler.serve(req, *res); });
  if (!ok) {
    *res = ApiResponse{};
    srv_.handler.refuse(500, "internal server error", *res);
  }
  return res;
}

void Session::dispatch(std::shared_ptr<ApiRequest> req) {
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
bool Session::writeFromWorker(ApiResponse& res) {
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

void Session::afterHandler(const std::shared_ptr<ApiResponse>& res) {
  // A body the handler left unread cannot be skipped over to reach the
  // next request on this connection.
  if (body_ && !body_->ended()) bodyUnread_ = true;
  write(res);
}

void Session::refuse(int status, std::string_view message) {
  parser_.reset();
  bodyUnread_ = true;
  auto res = std::make_shared<ApiResponse>();
  srv_.handler.refuse(status, message, *res);
  write(res);
}

void Session::write(const std::shared_ptr<ApiResponse>& res) {
  bool keep = keeps(*res);
  if (keep) srv_.idleBegins(this);
  auto out = message(*res, keep);
  http::async_write(stream_, *out, [self = shared_from_this(), out, keep](beast::error_code ec, size_t) {
    self->afterWrite(ec, keep);
  });
}

// A reserve place serves one answer and is free again for the next caller.
bool Session::keeps(const ApiResponse& res) {
  return keepAlive_ && !reserve_ && !bodyUnread_ && !res.closeConnection && !srv_.isShuttingDown();
}

// The answer as it goes on the wire; its body is moved out of res.
std::shared_ptr<http::response<http::string_body>> Session::message(ApiResponse& res, bool keep) const {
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

void Session::afterWrite(beast::error_code ec, bool keep) {
  endRequest();
  body_.reset();
  streamParser_.reset();
  if (ec) return finish();
  if (!keep) return closeGently();
  waitForRequest();
}

// Sends FIN, then drops what the client still sends for a moment, so the
// answer reaches it before the socket closes.
void Session::closeGently() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (!bodyUnread_) return finish();
  stream_.expires_after(kLingerTime);
  drain();
}

void Session::drain() {
  stream_.async_read_some(buffer_.prepare(16 * 1024), [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->lingered_ += n;
    self->buffer_.consume(self->buffer_.size());
    if (ec || self->lingered_ >= kLingerBytes) return self->finish();
    self->drain();
  });
}

// The connection leaves the listener: shutdown neither waits for it nor
// closes it.
void Session::handOver(std::function<void(std::unique_ptr<Upgrade>)> takeover, http::request<http::string_body> msg) {
  endRequest();
  auto up = std::make_unique<Upgrade>(Upgrade{std::move(stream_), std::move(msg), std::move(buffer_)});
  srv_.forget(this);
  takeover(std::move(up));
}

// A request that could not be read: the connection ends without an answer.
void Session::abort() {
  parser_.reset();
  endRequest();
  finish();
}

void Session::endRequest() {
  if (!std::exchange(inRequest_, false)) return;
  srv_.requestEnded();
}

void Session::finish() {
  beast::error_code ignored;
  bodyTimer_.cancel();
  stream_.socket().close(ignored);
  srv_.forget(this);
}

}  // namespace quorbel::webapi

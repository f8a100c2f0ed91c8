// A mock's own HTTP/1.1 listener (Beast), and the table of running mocks.
// Answers are computed on the I/O thread that read the request: a mock's
// answer is a lookup, and latency waits on a timer, not on the thread.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <optional>
#include <thread>

#include "common/log.h"
#include "common/random.h"
#include "mock/mock.h"
#include "webapi/limits.h"

namespace quorbel::mock {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Time to send a request's header (and to send the next one on a kept-alive
// connection).
constexpr std::chrono::seconds kHeaderTimeout{10};
// After a refusal, what the client still sends is read and dropped for this
// long (or this much) before the connection closes, so that the close does
// not reset the connection before the client has read the refusal.
constexpr std::chrono::seconds kDrainTime{2};
// 8 << 20 bytes, 8 MiB.
constexpr size_t kMaxDrainBytes = 8 << 20;

}  // namespace

// State of one listener, reached by each session through a reference; connections counts live
// sessions and is compared with MaxConnections on each accept.
struct Server::Impl {
  std::shared_ptr<const Mock> mock;
  Listen where;
  Sink sink;
  std::string id;
  // Declared before the io_context: the sessions its handlers still hold
  // count themselves off when it destroys them.
  std::atomic<size_t> connections{0};
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
  // The port actually bound, read back after listen, so a Port of 0 gives the one the system
  // chose.
  uint16_t port = 0;
  // Set by start and cleared by stop, so stop's work runs once.
  bool running = false;

  void accept();
};

namespace {

// Handles one connection's requests in turn: readHeader, onHeader, readBody until done, handle, an
// optional delay, then write, which reads the next header, closes, or drains after a refusal. Each
// pending handler holds a shared_ptr, so the Session lives while an operation is outstanding.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl& srv)
      : stream_(std::move(socket)), timer_(stream_.get_executor()), srv_(srv) {
    ++srv_.connections;
  }
  ~Session() { --srv_.connections; }

  void readHeader() {
    method_.clear();
    // A new parser per request; buffer_ is kept, so already-read bytes of a pipelined request
    // carry over.
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(webapi::kMaxHeaderBytes));
    parser_->body_limit(srv_.where.MaxBodyBytes);
    stream_.expires_after(kHeaderTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

 private:
  void onHeader(beast::error_code ec) {
    if (ec) return failed(ec);
    // Timing starts once the header is in, so time spent waiting for the header is not counted.
    started_ = std::chrono::steady_clock::now();
    if (parser_->is_done()) return handle();
    readBody();
  }

  // A body that makes no progress for kBodyIdleTimeout is answered 408.
  void readBody() {
    stream_.expires_after(webapi::kBodyIdleTimeout);
    http::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->failed(ec);
      if (self->parser_->is_done()) return self->handle();
      self->readBody();
    });
  }

  // Limits and a stalled body get an answer; a timeout before the header is done, end of stream,
  // reset or cancel only close.
  void failed(beast::error_code ec) {
    if (ec == http::error::header_limit) return refuse(431, "request header too large");
    // A Content-Length over the limit is refused before any body byte is read.
    if (ec == http::error::body_limit) return refuse(413, "request body too large");
    if (ec == beast::error::timeout && parser_->is_header_done()) return refuse(408, "request body timeout");
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
        ec == net::error::connection_reset || ec == net::error::eof)
      return close();
    // Any other error of Beast's HTTP category is answered as a malformed request.
    if (ec.category() == http::make_error_code(http::error::bad_target).category())
      return refuse(400, "malformed request");
    close();
  }

  void refuse(int status, std::string_view message) {
    Outgoing out;
    out.Status = status;
    out.Headers.emplace_back("Content-Type", "application/json");
    std::string body = "{\"error\":";
    json::appendString(body, message);
    out.Body = body + "}\n";
    // A refusal ends the connection: after the write, drain runs instead of reading another
    // request.
    keepAlive_ = false;
    refused_ = true;
    write(std::move(out), false);
  }

  void drain() {
    beast::error_code ignored;
    // Only sending closes, so the client sees the answer end while its remaining bytes are still
    // read.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kDrainTime);
    scratch_.resize(64 * 1024);
    readAndDrop();
  }

  void readAndDrop() {
    stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->drained_ += n;
      // Stops on end of stream, any error, the kDrainTime expiry, or past 8 MiB dropped.
      if (ec || self->drained_ > kMaxDrainBytes) return self->close();
      self->readAndDrop();
    });
  }

  void handle() {
    auto& req = parser_->get();
    // Split at the first '?': path before, query after, empty when absent.
    std::string_view target(req.target().data(), req.target().size());
    size_t q = target.find('?');
    headers_.clear();
    for (const auto& f : req)
      headers_.emplace_back(std::string(f.name_string().data(), f.name_string().size()),
                            std::string(f.value().data(), f.value().size()));
    method_.assign(req.method_string().data(), req.method_string().size());
    path_ = std::string(target.substr(0, q));
    Incoming in{method_, path_, q == std::string_view::npos ? std::string_view() : target.substr(q + 1), &headers_,
                req.body()};
    keepAlive_ = req.keep_alive();
    Outgoing out = srv_.mock->answer(in);
    // A HEAD answer keeps its Content-Length but has its body dropped in write.
    if (out.Delay.count() <= 0) return write(std::move(out), method_ == "HEAD");
    // The answer waits in pending_; a failed or cancelled wait closes the connection unanswered.
    timer_.expires_after(out.Delay);
    pending_ = std::move(out);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->close();
      self->write(std::move(self->pending_), self->method_ == "HEAD");
    });
  }

  void write(Outgoing out, bool head) {
    // res_ is a member because async_write needs it until the write completes.
    res_ = {};
    res_.version(11);
    res_.result(static_cast<unsigned>(out.Status));
    for (const auto& [k, v] : out.Headers) res_.insert(k, v);
    size_t length = out.Body.size();
    if (!head) res_.body() = std::move(out.Body);
    // 1xx, 204 and 304 answers carry no length.
    if (out.Status >= 200 && out.Status != 204 && out.Status != 304) res_.content_length(length);
    res_.keep_alive(keepAlive_);
    logged(out);
    stream_.expires_after(webapi::kBodyIdleTimeout);
    // A refusal drains, an error or a closing answer closes, otherwise the next request is read.
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (!ec && self->refused_) return self->drain();
      if (ec || !self->keepAlive_) return self->close();
      self->readHeader();
    });
  }

  void logged(const Outgoing& out) {
    // method_ is set only in handle, so refusals are never logged.
    if (!srv_.sink || method_.empty()) return;
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count();
    srv_.sink(RequestLog{srv_.id, method_, path_, out.Status, out.Route, ms});
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  Headers headers_;
  std::string method_, path_;
  bool keepAlive_ = true;
  bool refused_ = false;
  std::string scratch_;
  size_t drained_ = 0;
  Outgoing pending_;
  std::chrono::steady_clock::time_point started_;
  Server::Impl& srv_;
};

}  // namespace

void Server::Impl::accept() {
  // Each connection gets its own strand, so one session's handlers never run concurrently even
  // with several I/O threads.
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      // Over the limit, the connection is accepted and closed at once.
      if (connections.load() >= where.MaxConnections) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<Session>(std::move(socket), *this)->readHeader();
      }
    }
    // Accepting resumes after every result except cancellation or a closed acceptor.
    accept();
  });
}

Server::Server(std::shared_ptr<const Mock> mock, Listen where, Sink sink, std::string id)
    : impl_(std::make_shared<Impl>()) {
  impl_->mock = std::move(mock);
  impl_->where = std::move(where);
  impl_->sink = std::move(sink);
  impl_->id = std::move(id);
}

Server::~Server() { stop(); }

Status Server::start() {
  Impl& s = *impl_;
  // Only localhost is mapped; make_address takes literal addresses, so any other name fails.
  std::string host = s.where.Host == "localhost" ? "127.0.0.1" : s.where.Host;
  beast::error_code ec;
  auto address = net::ip::make_address(host, ec);
  if (ec) return fail("host " + quote(s.where.Host) + " is not an IP address");
  tcp::endpoint ep(address, s.where.Port);
  std::string at = "port " + std::to_string(s.where.Port) + " on " + host;
  s.acceptor.open(ep.protocol(), ec);
  if (!ec) s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(ep, ec);
  if (ec == net::error::address_in_use) return fail(at + " is already in use");
  if (ec == net::error::access_denied) return fail(at + ": permission denied");
  if (!ec) s.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen on " + at + ": " + ec.message());
  s.port = s.acceptor.local_endpoint().port();
  // Accepting is queued before the threads run; an IOThreads below 1 still gives one thread.
  s.accept();
  s.running = true;
  for (int i = 0; i < std::max(1, s.where.IOThreads); ++i) s.threads.emplace_back([&s] { s.ioc.run(); });
  return {};
}

uint16_t Server::port() const { return impl_->port; }

std::string Server::url() const {
  std::string host = impl_->where.Host == "localhost" ? "127.0.0.1" : impl_->where.Host;
  // An IPv6 literal contains ':' and is bracketed before the port is added.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(impl_->port);
}

void Server::stop() {
  Impl& s = *impl_;
  if (!s.running) return;
  s.running = false;
  // Stopping the io_context makes each thread's run return so the joins finish; sessions still
  // held by pending handlers go only when the io_context is destroyed.
  s.ioc.stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  beast::error_code ignored;
  s.acceptor.close(ignored);
}

// ---- Registry ----

Registry::~Registry() { stopAll(); }

// The server starts before the lock is taken, so a failed bind neither holds the lock nor
// registers anything.
Result<Info> Registry::start(Routes routes, const Options& opts, std::string source, Server::Listen where, Sink sink) {
  if (auto st = checkOptions(opts); !st) return std::unexpected(st.error());
  auto id = randomHex(8);
  if (!id) return std::unexpected(id.error());
  Info info;
  info.ID = *id;
  info.Source = std::move(source);
  info.Routes = static_cast<int64_t>(routes.List.size());
  info.Options = opts;
  auto mock = std::make_shared<const Mock>(std::move(routes), opts);
  auto server = std::make_unique<Server>(std::move(mock), std::move(where), std::move(sink), info.ID);
  if (auto st = server->start(); !st) return std::unexpected(st.error());
  info.URL = server->url();
  std::lock_guard lock(mu_);
  running_[info.ID] = Running{info, std::move(server)};
  return info;
}

std::vector<Info> Registry::list() const {
  std::lock_guard lock(mu_);
  std::vector<Info> out;
  for (const auto& [id, r] : running_) out.push_back(r.info);
  return out;
}

bool Registry::stop(const std::string& id) {
  // Removed under the lock, stopped outside it, so joining threads blocks no other registry call;
  // an unknown id gives false.
  std::unique_ptr<Server> server;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(id);
    if (it == running_.end()) return false;
    server = std::move(it->second.server);
    running_.erase(it);
  }
  server->stop();
  return true;
}

void Registry::stopAll() {
  // The whole table is swapped out under the lock and every server stopped outside it.
  std::map<std::string, Running> all;
  {
    std::lock_guard lock(mu_);
    all.swap(running_);
  }
  for (auto& [id, r] : all) r.server->stop();
}

}  // namespace quorbel::mock

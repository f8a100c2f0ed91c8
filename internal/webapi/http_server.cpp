#include "webapi/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "webapi/limits.h"
#include "webapi/upgrade.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace quorbel::webapi {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kHeaderLimit = 1 << 20;

// Threads that run handlers. It grows when every thread is busy, so a
// handler blocked on a 30-second engine call never delays another request;
// threads left idle for a while end.
class WorkerPool {
 public:
  ~WorkerPool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void post(std::function<void()> task) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    if (idle_ > 0) {
      cv_.notify_one();
      return;
    }
    reapFinished();
    threads_.emplace_back([this] { run(); });
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      if (tasks_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return stopping_ || !tasks_.empty(); });
        --idle_;
        if (!woke || (stopping_ && tasks_.empty())) {
          finished_.push_back(std::this_thread::get_id());
          return;
        }
      }
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  // Joins threads that ended by themselves (called with mu_ held).
  void reapFinished() {
    for (auto id : finished_) {
      for (auto it = threads_.begin(); it != threads_.end(); ++it) {
        if (it->get_id() != id) continue;
        it->detach();  // it has returned from run(); nothing is left to wait for
        threads_.erase(it);
        break;
      }
    }
    finished_.clear();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;
  int idle_ = 0;
  bool stopping_ = false;
};

bool iequals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

}  // namespace

class Session;

struct HttpServer::Impl {
  Options opts;
  RequestHandler& handler;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> ioThreads;
  WorkerPool pool;

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<std::shared_ptr<Session>> sessions;
  int active = 0;
  bool shuttingDown = false;

  Impl(Options o, RequestHandler& h) : opts(std::move(o)), handler(h) {}

  void accept();
  void requestBegan() {
    std::lock_guard lock(mu);
    ++active;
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
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer::Impl& srv) : stream_(std::move(socket)), srv_(srv) {}

  void start() { waitForRequest(); }

  // Shutdown closes connections that wait for their next request.
  void closeIfIdle() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->stream_.socket().close();
    });
  }

 private:
  void waitForRequest() {
    if (buffer_.size() > 0) return beginRequest();
    if (srv_.isShuttingDown()) return finish();
    idle_ = true;
    // The first request must start within the header limit; a kept-alive
    // connection may wait for its next one as long as it likes.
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
    idle_ = false;
    first_ = false;
    srv_.requestBegan();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    stream_.expires_after(srv_.opts.headerTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    stream_.expires_never();
    if (ec) return abort();
    auto& msg = parser_->get();
    std::string_view target(msg.target().data(), msg.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    plan_ = srv_.handler.plan(std::string_view(msg.method_string().data(), msg.method_string().size()), path);
    if (plan_.bodyLimit > 0) parser_->body_limit(plan_.bodyLimit);
    // The string body reserves a declared length whole before reading a
    // byte, and a failed allocation would throw on this I/O thread: a length
    // beyond any body we take is refused unread. Up to that, the route's
    // limit applies as the body arrives, so a client that sends a body just
    // over it still gets to send it and read the answer.
    uint64_t reservable = std::max<uint64_t>(plan_.bodyLimit, kMaxJSONBodyBytes);
    if (auto declared = parser_->content_length(); declared && *declared > reservable)
      return onBody(http::error::body_limit);
    if (parser_->is_done()) return onBody({});
    if (iequals(msg[http::field::expect], "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue), [self = shared_from_this()](beast::error_code wec, size_t) {
        if (wec) return self->abort();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->onBody(ec); });
  }

  void onBody(beast::error_code ec) {
    bool tooLarge = ec == http::error::body_limit;
    if (ec && !tooLarge) return abort();
    auto msg = parser_->release();
    parser_.reset();

    auto req = std::make_shared<ApiRequest>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    auto q = req->target.find('?');
    req->path = req->target.substr(0, q);
    if (q != std::string::npos) req->query = req->target.substr(q + 1);
    for (const auto& f : msg) req->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req->body = plan_.takesOver ? msg.body() : std::move(msg.body());
    if (tooLarge) req->bodyError = "http: request body too large";
    keepAlive_ = msg.keep_alive() && !tooLarge;
    version_ = msg.version();
    head_ = msg.method() == http::verb::head;

    if (plan_.takesOver) {
      auto res = std::make_shared<ApiResponse>();
      srv_.handler.serve(*req, *res);
      if (res->takeover) return handOver(std::move(res->takeover), std::move(msg));
      return write(res);
    }
    if (plan_.runsInline) {
      auto res = std::make_shared<ApiResponse>();
      srv_.handler.serve(*req, *res);
      return write(res);
    }
    srv_.pool.post([self = shared_from_this(), req] {
      auto res = std::make_shared<ApiResponse>();
      self->srv_.handler.serve(*req, *res);
      net::post(self->stream_.get_executor(), [self, res] { self->write(res); });
    });
  }

  void write(const std::shared_ptr<ApiResponse>& res) {
    auto out = std::make_shared<http::response<http::string_body>>();
    out->version(version_);
    out->result(static_cast<unsigned>(res->status));
    for (const auto& [k, v] : res->headers) out->insert(k, v);
    bool noBody = res->status == 204 || res->status == 304 || res->status < 200;
    if (!noBody) out->content_length(res->body.size());
    if (!head_ && !noBody) out->body() = std::move(res->body);
    bool keep = keepAlive_ && !res->closeConnection && !srv_.isShuttingDown();
    out->keep_alive(keep);
    http::async_write(stream_, *out, [self = shared_from_this(), out, keep](beast::error_code ec, size_t) {
      self->srv_.requestEnded();
      if (ec || !keep) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return self->finish();
      }
      self->waitForRequest();
    });
  }

  // The connection leaves the listener: shutdown neither waits for it nor
  // closes it.
  void handOver(std::function<void(std::unique_ptr<Upgrade>)> takeover, http::request<http::string_body> msg) {
    srv_.requestEnded();
    auto up = std::make_unique<Upgrade>(Upgrade{std::move(stream_), std::move(msg), std::move(buffer_)});
    {
      std::lock_guard lock(srv_.mu);
      srv_.sessions.erase(shared_from_this());
    }
    takeover(std::move(up));
  }

  // A request that could not be read: the connection ends without an answer.
  void abort() {
    parser_.reset();
    srv_.requestEnded();
    finish();
  }

  void finish() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
    std::lock_guard lock(srv_.mu);
    srv_.sessions.erase(shared_from_this());
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpServer::Impl& srv_;
  Plan plan_;
  unsigned version_ = 11;
  bool keepAlive_ = true;
  bool head_ = false;
  bool idle_ = true;
  bool first_ = true;
};

void HttpServer::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
      return accept();  // a failed accept (out of descriptors, say) must not stop the listener
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto s = std::make_shared<Session>(std::move(socket), *this);
    {
      std::lock_guard lock(mu);
      if (shuttingDown) return;
      sessions.insert(s);
    }
    s->start();
    accept();
  });
}

namespace {

// Splits "host:port"; the host may be bracketed ("[::1]:8080").
bool splitHostPort(const std::string& addr, std::string& host, std::string& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return true;
}

}  // namespace

HttpServer::HttpServer(Options opts, RequestHandler& handler)
    : impl_(std::make_unique<Impl>(std::move(opts), handler)) {}

HttpServer::~HttpServer() {
  impl_->ioc.stop();
  for (auto& t : impl_->ioThreads) t.join();
}

Status HttpServer::Listen() {
  const std::string& addr = impl_->opts.address;
  auto failed = [&](std::string_view what, const beast::error_code& ec) {
    return fail("listen tcp " + addr + ": " + std::string(what) + ": " + ec.message());
  };
  std::string host, port;
  if (!splitHostPort(addr, host, port)) return fail("listen tcp " + addr + ": missing port in address");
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
  unsigned long portNum = 0;
  try {
    size_t used = 0;
    portNum = std::stoul(port, &used);
    if (used != port.size() || portNum > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return fail("listen tcp " + addr + ": unknown port");
  }
  ep.port(static_cast<uint16_t>(portNum));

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
  impl_->accept();
  for (int i = 0; i < impl_->opts.ioThreads; ++i)
    impl_->ioThreads.emplace_back([this] {
      auto guard = net::make_work_guard(impl_->ioc);
      impl_->ioc.run();
    });
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->shuttingDown; });
}

Status HttpServer::Shutdown(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(impl_->mu);
    impl_->shuttingDown = true;
    sessions.assign(impl_->sessions.begin(), impl_->sessions.end());
  }
  impl_->cv.notify_all();
  net::post(impl_->ioc, [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
  });
  for (auto& s : sessions) s->closeIfIdle();
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, grace, [&] { return impl_->active == 0; })) return fail("context deadline exceeded");
  return {};
}

}  // namespace quorbel::webapi

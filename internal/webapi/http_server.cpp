// The listener: binding the address, accepting connections, the connection
// table with its idle order and its reserve, and the shutdown accounting.
// Each connection is a Session (http_session.cpp); what the pieces share is
// in http_server_impl.h.

#include "webapi/http_server.h"

#include <sys/resource.h>

#include "common/log.h"
#include "common/net.h"
#include "webapi/envelope.h"
#include "webapi/http_server_impl.h"

namespace quorbel::webapi {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// While accepts fail for lack of descriptors, the acceptor waits this long
// between attempts instead of spinning on the failure.
constexpr auto kAcceptBackOff = std::chrono::milliseconds(100);

bool outOfDescriptors(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory;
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
    return fail("listen on " + addr + ": " + std::string(what) + ": " + ec.message());
  };
  auto split = splitHostPort(addr);
  if (!split || split->port.empty()) return fail("listen on " + addr + ": no port (host:port, e.g. 127.0.0.1:8080)");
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
  if (!port) return fail("listen on " + addr + ": port is not a number from 0 to 65535");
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
  if (!impl_->cv.wait_for(lock, grace, [&] { return impl_->active == 0; }))
    return fail("requests still in progress after the grace period");
  return {};
}

}  // namespace quorbel::webapi

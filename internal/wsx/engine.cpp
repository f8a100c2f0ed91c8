/*
 * Runs WebSocket sessions under caller-chosen ids. Connect reserves the id, builds a plain or TLS
 * connection on its own strand of one shared io_context, runs the handshake, and only then commits
 * the entry as Live, where Send, Subscribe and the others find it through get. Every end of an
 * open session goes through teardown: it marks the entry Closing while the session's last events
 * go out, then erases it and wakes any connect waiting in reserve for that id. GraphQL sessions
 * also send connection_init and wait for the ack after the open event. Shutdown refuses new work,
 * interrupts handshakes, closes live sessions together, then joins the I/O threads.
 */
#include "wsx/wsx.h"

#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>
#include <system_error>

#include "common/base64.h"
#include "common/log.h"
#include "common/result.h"
#include "wsx/connection.h"
#include "wsx/engine_impl.h"
#include "wsx/graphql_ws.h"
#include "wsx/handshake.h"
#include "wsx/session.h"

namespace quorbel::wsx {

namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {

// The close exchange has its own limit; this margin only covers scheduling,
// so that Disconnect never hangs on a strand that is busy elsewhere.
constexpr std::chrono::milliseconds kCloseWaitMargin = 500ms;

}  // namespace

// ---- engine --------------------------------------------------------------------------

Engine::Impl::Impl(Listener& l) : listener(l) {}

// The I/O threads start with the first session, so a process that never
// opens one has no threads idling for it.
Status Engine::Impl::startThreads() {
  // threadsMu keeps two first sessions from both starting threads, and keeps shutdown from joining
  // a list that is still growing.
  std::lock_guard lock(threadsMu);
  // Once shutdown has set threadsStopped, the list is never grown again.
  if (threadsStopped) return fail("websocket: engine closed");
  // Tops the count up to kIOThreads (2): a call that managed to start only one thread gets the
  // second on a later call.
  try {
    while (threads.size() < static_cast<size_t>(kIOThreads)) threads.emplace_back([this] { runIO(); });
  } catch (const std::system_error& e) {
    // One thread is enough to go on; the next session tries again.
    if (threads.empty()) return fail(std::string("websocket: start i/o thread: ") + e.what());
  }
  return {};
}

// ioc.run returns only after shutdown resets the work guard and no handlers are left. An exception
// from a handler is logged and run is entered again.
void Engine::Impl::runIO() {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      // A throwing listener must not take the engine's threads with it.
      logLine(std::string("wsx: ") + e.what());
    }
  }
}

Status Engine::Impl::reserve(const std::string& id) {
  std::unique_lock lock(mu);
  // Waits while an earlier session of the same id is Closing, so its final events are out before a
  // new session can take the id.
  idFreed.wait(lock, [&] {
    auto it = sessions.find(id);
    return it == sessions.end() || it->second.state != State::Closing;
  });
  // Checked after the wait, because shutdown may have begun during it.
  if (stopping) return fail("websocket: engine closed");
  // An entry still in Handshake or Live means the id is taken.
  if (sessions.contains(id)) return fail("session " + id + " is already connected");
  sessions.emplace(id, Entry{});
  return {};
}

void Engine::Impl::release(const std::string& id) {
  std::unique_lock lock(mu);
  // Only a Handshake entry is removed here: a Live entry belongs to a committed session, and a
  // Closing one is removed by teardown.
  if (auto it = sessions.find(id); it != sessions.end() && it->second.state == State::Handshake) sessions.erase(it);
}

bool Engine::Impl::attach(const std::string& id, const std::shared_ptr<Session>& s) {
  std::unique_lock lock(mu);
  if (stopping) return false;
  // Stores the session while the entry is still Handshake, so shutdown can find it and interrupt
  // its handshake.
  sessions[id].session = s;
  return true;
}

bool Engine::Impl::commit(const std::string& id, const std::shared_ptr<Session>& s) {
  std::unique_lock lock(mu);
  if (stopping) return false;
  auto& e = sessions[id];
  e.session = s;
  // The entry becomes visible to get from here on.
  e.state = State::Live;
  return true;
}

std::shared_ptr<Session> Engine::Impl::get(const std::string& id) const {
  std::shared_lock lock(mu);
  auto it = sessions.find(id);
  // Handshake and Closing entries read as not connected, so callers reach only open sessions.
  if (it == sessions.end() || it->second.state != State::Live) return nullptr;
  return it->second.session;
}

std::vector<std::shared_ptr<Session>> Engine::Impl::live() const {
  // Copies under a shared lock so callers can close the sessions without holding mu.
  std::shared_lock lock(mu);
  std::vector<std::shared_ptr<Session>> out;
  for (const auto& [id, e] : sessions)
    if (e.state == State::Live) out.push_back(e.session);
  return out;
}

Result<std::shared_ptr<Session>> Engine::Impl::makeSession(const std::string& id, const Dial& d) {
  if (auto st = startThreads(); !st) return std::unexpected(st.error());
  // Each session gets its own strand, so its handlers run one at a time although two threads run
  // the context.
  net::any_io_executor strand = net::make_strand(ioc);
  if (!d.tls) return newPlainConnection(*this, id, strand);
  // A client identity or an extra CA needs its own cached context. Otherwise one of two shared
  // contexts is used, and insecure picks the one that does not verify.
  if (d.identity || d.ca) {
    auto custom = customContext(d);
    if (!custom) return std::unexpected(custom.error());
    return newTLSConnection(*this, id, strand, **custom);
  }
  // Both shared contexts are built on the first plain wss connect. A failure is kept in the Result
  // and returned to every later connect, with no second attempt.
  std::call_once(tlsOnce, [this] {
    verifyingTLS = makeTLSContext(true);
    trustingTLS = makeTLSContext(false);
  });
  auto& ctx = d.insecure ? trustingTLS : verifyingTLS;
  if (!ctx) return std::unexpected(ctx.error());
  return newTLSConnection(*this, id, strand, **ctx);
}

Result<std::shared_ptr<net::ssl::context>> Engine::Impl::customContext(const Dial& d) {
  constexpr size_t kMaxContexts = 32;
  // The key is the insecure flag plus the addresses of the identity and the CA bundle.
  auto key = std::make_tuple(d.insecure, d.identity.get(), d.ca.get());
  std::lock_guard lock(customTLSMu);
  if (auto it = customTLS.find(key); it != customTLS.end()) return it->second.ctx;
  auto made = makeTLSContext(!d.insecure, d.identity.get(), d.ca.get());
  if (!made) return std::unexpected(made.error());
  // Past the bound the cache starts over; the SSL objects of open
  // connections hold their contexts themselves.
  if (customTLS.size() >= kMaxContexts) customTLS.clear();
  std::shared_ptr<net::ssl::context> ctx = std::move(*made);
  customTLS.emplace(key, CustomTLS{ctx, d.identity, d.ca});
  return ctx;
}

// Reports an error status event that carries the handshake's HTTP status and headers, then returns
// the same error text to the caller.
Status Engine::Impl::failHandshake(const std::string& id, HandshakeOutcome outcome) {
  StatusEvent ev;
  ev.SessionID = id;
  ev.Status = std::string(kStatusError);
  ev.HandshakeStatus = outcome.status;
  ev.Headers = std::move(outcome.headers);
  ev.Error = outcome.error;
  listener.OnStatus(ev);
  return fail(std::move(outcome.error));
}

Status Engine::Impl::connect(const std::string& id, const model::Request& req, cookies::Jar* jar,
                             const std::string& graphqlParams) {
  if (auto st = reserve(id); !st) return st;
  // The id stays reserved until the session is live; every other way out
  // gives it back.
  struct Reservation {
    Impl& engine;
    const std::string& id;
    bool kept = false;
    ~Reservation() {
      if (!kept) engine.release(id);
    }
  } reservation{*this, id};

  auto url = normaliseURL(req.URL);
  // URL and GraphQL parameter errors are reported before the Connecting event goes out.
  if (!url) return failHandshake(id, failed(url.error().message));
  const bool graphql = req.Protocol == kGraphQLProtocol;
  if (graphql)
    if (auto st = checkGraphQLParams(graphqlParams); !st) return failHandshake(id, failed(st.error().message));
  listener.OnStatus(statusEvent(id, kStatusConnecting));
  auto proxyURL = parseProxySetting(req.Settings.Proxy);
  // A proxy setting that does not parse is returned to the caller with no status event.
  if (!proxyURL) return std::unexpected(proxyURL.error());
  auto dial = planDial(*url, req, *proxyURL);
  if (!dial) return failHandshake(id, failed(dial.error().message));
  // Jar cookies join the request before the handshake. Cookies from the server's answer are stored
  // even when the handshake then fails.
  if (jar) addJarCookies(*dial, *url, *jar);
  auto session = makeSession(id, *dial);
  if (!session) return failHandshake(id, failed(session.error().message));
  auto s = *session;
  // attach refuses only once shutdown has begun.
  if (!attach(id, s)) return failHandshake(id, failed("websocket: engine closed"));

  // Copied before the dial is moved into the handshake. It is reused below as the time allowed for
  // the GraphQL ack.
  const std::chrono::milliseconds limit = dial->limit;
  HandshakeOutcome outcome = s->handshake(std::move(*dial));
  if (jar) keepJarCookies(outcome, *url, *jar);
  if (!outcome.error.empty()) return failHandshake(id, std::move(outcome));
  if (graphql) {
    auto conversation = GraphQLConversation::forChoice(outcome.subprotocol);
    // The server must choose one of the offered GraphQL sub-protocols. Otherwise the WebSocket is
    // closed with a close frame before the failure is reported.
    if (!conversation) {
      s->beginClose().wait_for(kCloseWriteLimit + kCloseWaitMargin);
      s->closeTransport();
      outcome.error = conversation.error().message;
      return failHandshake(id, std::move(outcome));
    }
    s->graphql = std::move(*conversation);
  }

  StatusEvent open;
  open.SessionID = id;
  open.Status = std::string(kStatusOpen);
  open.HandshakeStatus = outcome.status;
  open.Headers = std::move(outcome.headers);
  open.Subprotocol = std::move(outcome.subprotocol);
  // announceOpen runs commit as its callback. If commit refuses because shutdown has begun, the
  // transport is closed and the connect fails.
  if (!s->announceOpen([&] { return commit(id, s); }, open, "connected to " + std::string(url->buffer()))) {
    s->closeTransport();
    return failHandshake(id, failed("websocket: engine closed"));
  }
  // From here the Reservation's destructor leaves the entry alone, and teardown owns its removal.
  reservation.kept = true;
  // Reading and pinging start only after the open event has been announced.
  s->startReading();
  // A PingIntervalMs of zero or less sends no pings.
  if (req.WS.PingIntervalMs > 0) s->startPinging(std::chrono::milliseconds(req.WS.PingIntervalMs));
  // For GraphQL, connect returns only after the ack has arrived or the session has ended.
  if (graphql) return initGraphQL(s, graphqlParams, limit);
  return {};
}

// connection_init, then the ack within the handshake's limit; a session
// that gets none ends.
Status Engine::Impl::initGraphQL(const std::shared_ptr<Session>& s, const std::string& params,
                                 std::chrono::milliseconds limit) {
  // The session is already Live and announced, so a failure here ends it through teardown with the
  // error as its reason, not through failHandshake.
  Status st = s->write(false, s->graphql->init(params));
  if (st) st = s->graphql->waitAck(limit);
  if (st) return {};
  s->beginClose().wait_for(kCloseWriteLimit + kCloseWaitMargin);
  teardown(s, st.error().message);
  return st;
}

Result<std::shared_ptr<Session>> Engine::Impl::graphqlSession(const std::string& id) const {
  auto s = get(id);
  if (!s) return fail("not connected");
  if (!s->graphql) return fail("session " + id + " is no GraphQL session");
  return s;
}

Result<std::string> Engine::Impl::subscribe(const std::string& id, const GraphQLOperation& op) {
  auto found = graphqlSession(id);
  if (!found) return std::unexpected(found.error());
  const auto& s = *found;
  auto start = s->graphql->subscribe(op);
  if (!start) return std::unexpected(start.error());
  // The id was registered as live before the write, so a failed write forgets it again.
  if (auto st = s->write(false, std::move(start->text)); !st) {
    s->graphql->forget(start->id);
    return std::unexpected(st.error());
  }
  return std::move(start->id);
}

Status Engine::Impl::unsubscribe(const std::string& id, const std::string& operationId) {
  auto found = graphqlSession(id);
  if (!found) return std::unexpected(found.error());
  const auto& s = *found;
  auto stop = s->graphql->unsubscribe(operationId);
  if (!stop) return std::unexpected(stop.error());
  // The id is no longer live even if this write fails.
  return s->write(false, std::move(*stop));
}

void Engine::Impl::teardown(const std::shared_ptr<Session>& s, std::string_view reason) {
  // markClosed lets only the first of several concurrent callers do the work.
  if (!s->markClosed()) return;
  s->cancel();
  s->closeTransport();
  {
    std::unique_lock lock(mu);
    // The entry is touched only while it still holds this session.
    if (auto it = sessions.find(s->id()); it != sessions.end() && it->second.session == s)
      it->second.state = State::Closing;
  }
  // While the entry is Closing, a connect for the same id waits in reserve until the session's
  // final events have gone out.
  s->finish(reason);
  {
    std::unique_lock lock(mu);
    if (auto it = sessions.find(s->id()); it != sessions.end() && it->second.session == s) sessions.erase(it);
  }
  // Wakes reserve waiters after the entry is gone.
  idFreed.notify_all();
}

Status Engine::Impl::disconnect(const std::string& id) {
  auto s = get(id);
  if (!s) return fail("not connected");
  // A clean stop: the server hears the end of each operation before the
  // close, in the order written.
  if (s->graphql)
    for (auto& text : s->graphql->stopAll()) s->writeLater(std::move(text));
  // The end is asked for before the close frame goes out, so the read task
  // stays silent and the notice is always "disconnected".
  s->beginClose().wait_for(kCloseWriteLimit + kCloseWaitMargin);
  teardown(s, "disconnected");
  return {};
}

// Every close exchange runs at once; a slow server delays the others by
// nothing, and the whole shutdown by at most one close limit.
void Engine::Impl::closeAll() {
  // Example: three sessions all start their close at once, and the shared deadline bounds the
  // whole wait to kCloseWriteLimit plus 500 ms.
  auto open = live();
  std::vector<std::future<void>> closing;
  closing.reserve(open.size());
  for (const auto& s : open) closing.push_back(s->beginClose());
  auto deadline = std::chrono::steady_clock::now() + kCloseWriteLimit + kCloseWaitMargin;
  for (auto& c : closing) c.wait_until(deadline);
  for (const auto& s : open) teardown(s, "disconnected");
}

void Engine::Impl::shutdown() {
  std::vector<std::shared_ptr<Session>> handshaking;
  {
    std::unique_lock lock(mu);
    // Set first, so reserve, attach and commit refuse from here on.
    stopping = true;
    for (const auto& [id, e] : sessions)
      if (e.state == State::Handshake && e.session) handshaking.push_back(e.session);
  }
  for (const auto& s : handshaking) s->interrupt("engine closed");
  closeAll();
  // Lets ioc.run return once pending handlers are done, so the joins below can finish.
  work.reset();
  {
    std::lock_guard lock(threadsMu);
    threadsStopped = true;  // the list stays as it is from here on
  }
  for (auto& t : threads) t.join();
}

Engine::Engine(Listener& listener) : impl_(std::make_unique<Impl>(listener)) {}

Engine::~Engine() { impl_->shutdown(); }

Status Engine::Connect(const std::string& sessionId, const model::Request& req, cookies::Jar* jar) {
  return impl_->connect(sessionId, req, jar);
}

Status Engine::Send(const std::string& sessionId, const std::string& text) {
  auto s = impl_->get(sessionId);
  if (!s) return fail("not connected");
  return s->write(false, text);
}

Status Engine::SendBinary(const std::string& sessionId, const std::string& base64) {
  auto s = impl_->get(sessionId);
  if (!s) return fail("not connected");
  auto payload = base64Decode(base64);
  // The base64 is decoded before any frame is written. A decode error is returned wrapped as
  // "decode payload".
  if (!payload) return wrap("decode payload", payload.error());
  return s->write(true, std::move(*payload));
}

Status Engine::ConnectGraphQL(const std::string& sessionId, const model::Request& req,
                              const std::string& connectionParams, cookies::Jar* jar) {
  // A copy, so the caller's request keeps its own protocol.
  model::Request graphql = req;
  graphql.Protocol = std::string(kGraphQLProtocol);
  return impl_->connect(sessionId, graphql, jar, connectionParams);
}

Result<std::string> Engine::Subscribe(const std::string& sessionId, const GraphQLOperation& op) {
  return impl_->subscribe(sessionId, op);
}

Status Engine::Unsubscribe(const std::string& sessionId, const std::string& operationId) {
  return impl_->unsubscribe(sessionId, operationId);
}

Status Engine::CheckGraphQL(const std::string& sessionId, const std::string& operationId) const {
  auto s = impl_->graphqlSession(sessionId);
  if (!s) return std::unexpected(s.error());
  // An empty operationId checks only that the session speaks GraphQL.
  if (!operationId.empty() && !(*s)->graphql->live(operationId))
    return fail("graphql: no live operation " + quote(operationId));
  return {};
}

Status Engine::Disconnect(const std::string& sessionId) { return impl_->disconnect(sessionId); }

void Engine::CloseAll() { impl_->closeAll(); }

bool Engine::IsConnected(const std::string& sessionId) const { return impl_->get(sessionId) != nullptr; }

}  // namespace quorbel::wsx

/*
 * A WebSocket client session over Boost.Beast, plain or TLS, where every stream operation runs on
 * one strand. Callers drive a Conn from their own thread, and each call dispatches onto the
 * strand; handshake and write then block on a promise until the strand reports. The handshake
 * walks resolve, connect, an optional HTTP or SOCKS5 proxy, TLS and the upgrade under one
 * deadline, with stage_ naming the step in errors. Afterwards reads loop until the stream fails,
 * writes leave one at a time from a FIFO queue, and pings are queued by a ticker. BoundedSocket
 * gives Beast's teardown a time limit.
 */
#include "wsx/connection.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <functional>
#include <future>
#include <utility>

#include "common/httptext.h"
#include "common/net.h"
#include "common/result.h"
#include "common/time.h"
#include "wsx/dialers.h"

namespace quorbel::wsx {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Set as Beast's write buffer in do_upgrade; with auto-fragmenting on, outgoing messages are split
// into frames by this size.
constexpr size_t kBufferBytes = 32768;
// 32 MiB per message; a longer one fails the read with message_too_big, reported as "read limit
// exceeded".
constexpr uint64_t kMaxMessageBytes = 33554432;
// Bytes of a binary message shown as hex in the transcript.
constexpr size_t kPreviewBytes = 256;
// A ping write that outlives this closes the socket through on_write_deadline.
constexpr std::chrono::milliseconds kPingWriteLimit = 10s;
// Limit of the replies the connection makes by itself (the close echo).
constexpr std::chrono::milliseconds kReplyWriteLimit = 1s;
// A message buffer that grew past this is given back after the message.
constexpr size_t kKeepBufferBytes = 1 << 20;

// Every header is kept in order, duplicates included, with its name canonicalized and each entry
// marked enabled.
model::List<model::KV> flatten(const websocket::response_type& res) {
  std::vector<model::KV> out;
  for (const auto& f : res) out.push_back({true, canonicalHeaderKey(f.name_string()), std::string(f.value())});
  return out;
}

// ---- event texts ---------------------------------------------------------------------

std::string_view closeName(int code) {
  // Standard close codes get a name; any other code gets an empty view, so describeClose prints
  // the number alone.
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1015: return "TLS handshake error";
    default: return {};
  }
}

// describeClose(1001, "bye") gives "websocket: close 1001 (going away): bye", and
// describeClose(4000, "") gives "websocket: close 4000".
std::string describeClose(int code, std::string_view reason) {
  std::string s = "websocket: close " + std::to_string(code);
  if (auto name = closeName(code); !name.empty()) s.append(" (").append(name).append(")");
  if (!reason.empty()) s.append(": ").append(reason);
  return s;
}

// Each byte becomes two lowercase hex digits, separated by spaces, so bytes 0x0a 0xff give
// "<binary 2 bytes> 0a ff". The reserve covers three characters a byte plus the tail.
std::string hexPreview(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s = "<binary " + std::to_string(data.size()) + " bytes> ";
  size_t n = std::min(data.size(), kPreviewBytes);
  s.reserve(s.size() + n * 3 + 32);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) s.push_back(' ');
    auto b = static_cast<unsigned char>(data[i]);
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  // Only the first kPreviewBytes bytes are shown; a 300-byte message shows 256 pairs and then a
  // marker and "(300 bytes total)".
  if (data.size() > kPreviewBytes) s += " \xe2\x80\xa6 (" + std::to_string(data.size()) + " bytes total)";
  return s;
}

Status configureTLS(SSL* ssl, const std::string& host, bool verify) {
  bool ip = isIPLiteral(host);
  // Server names are host names only; an address is never sent as one.
  if (!ip && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return fail("tls: cannot set the server name");
  if (!verify) return {};
  // An address is matched against the certificate's IP entries, a name against its DNS names;
  // either OpenSSL call returns 1 on success.
  int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) : SSL_set1_host(ssl, host.c_str());
  if (ok != 1) return fail("tls: cannot set the name to verify");
  return {};
}

// ---- a bounded teardown ----------------------------------------------------------------

// A TCP socket whose WebSocket teardown has a time limit. Beast's teardown
// waits for the peer to end the connection; after a protocol failure found
// by a read (a reserved opcode, a frame longer than the read limit) nothing
// bounds that wait, so a peer that then stays silent would keep the read
// pending and the session open for ever.
class BoundedSocket : public tcp::socket {
 public:
  using tcp::socket::basic_stream_socket;
};

// Shared by the timer and the teardown completion. done keeps a late timer from closing the
// socket, and expired tells the completion that the close came from the timer.
struct TeardownState {
  explicit TeardownState(const net::any_io_executor& ex) : timer(ex) {}
  net::steady_timer timer;
  bool done = false;
  bool expired = false;
};

// Runs start(handler) and closes the socket when it outlasts the reply
// limit; the teardown then counts as finished, so the read that began it
// reports its own failure. Everything runs on the session's strand.
template <class Start, class Handler>
void boundedTeardown(tcp::socket& socket, Start start, Handler&& handler) {
  // Shared ownership keeps the state alive for whichever of the timer and the teardown completes
  // last.
  auto state = std::make_shared<TeardownState>(socket.get_executor());
  state->timer.expires_after(kReplyWriteLimit);
  // The socket is captured by reference, so it must outlive the wait. A timer cancelled by the
  // completion finishes with an error and does nothing.
  state->timer.async_wait([state, &socket](beast::error_code ec) {
    if (ec || state->done) return;
    state->expired = true;
    beast::error_code ignored;
    socket.close(ignored);
  });
  start([state, h = std::forward<Handler>(handler)](beast::error_code ec) mutable {
    state->done = true;
    state->timer.cancel();
    // The error the timer's own close caused is turned into success; otherwise the teardown's code
    // passes through unchanged.
    h(state->expired ? beast::error_code{} : ec);
  });
}

// This overload takes BoundedSocket exactly, so it is preferred over Beast's overload for the base
// socket, which it then calls on that base under the time limit.
template <class Handler>
void async_teardown(beast::role_type role, BoundedSocket& socket, Handler&& handler) {
  tcp::socket& base = socket;
  boundedTeardown(
      base, [role, &base](auto done) { websocket::async_teardown(role, base, std::move(done)); },
      std::forward<Handler>(handler));
}

// For TLS, Beast's SSL teardown runs on the whole stream while the timer watches the TCP socket
// beneath it.
template <class Handler>
void async_teardown(beast::role_type role, ssl::stream<BoundedSocket>& stream, Handler&& handler) {
  boundedTeardown(
      stream.next_layer(), [role, &stream](auto done) { beast::async_teardown(role, stream, std::move(done)); },
      std::forward<Handler>(handler));
}

using PlainStream = websocket::stream<BoundedSocket>;
using TLSStream = websocket::stream<ssl::stream<BoundedSocket>>;

// One connection over Ws, plain or TLS. Every operation on the stream runs
// on the session's strand: reads, writes, pings and timers.
template <class Ws>
class Conn final : public Session {
  // Selects the TLS-only steps at compile time in do_tls and on_tls.
  static constexpr bool kTLS = std::is_same_v<Ws, TLSStream>;

 public:
  // streamArgs go to the websocket stream: nothing for plain, the ssl::context for TLS. Every I/O
  // object is bound to the same strand.
  template <class... Args>
  Conn(Engine::Impl& engine, std::string id, net::any_io_executor strand, Args&&... streamArgs)
      : Session(engine, std::move(id)),
        strand_(strand),
        ws_(strand, std::forward<Args>(streamArgs)...),
        resolver_(strand),
        deadline_(strand),
        writeTimer_(strand),
        pingTimer_(strand) {}

  // Blocks until run reports an outcome. If the queued work is destroyed before that, the promise
  // is destroyed unset, get throws broken_promise, and the outcome says the engine closed.
  HandshakeOutcome handshake(Dial dial) override {
    auto result = std::make_shared<std::promise<HandshakeOutcome>>();
    auto outcome = result->get_future();
    net::dispatch(strand_, [self = self(), dial = std::move(dial), result]() mutable {
      self->run(std::move(dial), [result](HandshakeOutcome o) { result->set_value(std::move(o)); });
    });
    try {
      return outcome.get();
    } catch (const std::future_error&) {
      return failed("websocket: engine closed");
    }
  }

  // Before run has begun, stop only stores the reason, and run then fails at once with it.
  void interrupt(std::string why) override {
    net::dispatch(strand_, [self = self(), why = std::move(why)] { self->stop(why); });
  }

  // Each read completion starts the next, so one call keeps reading until the stream fails.
  void startReading() override {
    net::dispatch(strand_, [self = self()] {
      if (!self->cancelled()) self->do_read();
    });
  }

  // The first ping is one interval from now; calling again replaces the interval, and expires_at
  // aborts the wait already pending.
  void startPinging(std::chrono::milliseconds interval) override {
    net::dispatch(strand_, [self = self(), interval] {
      self->pingInterval_ = interval;
      self->schedulePing(std::chrono::steady_clock::now() + interval);
    });
  }

  // Blocks until the message is written or fails, with no time limit of its own. The transcript
  // gets the text as sent, or for binary a hex preview with the raw bytes alongside.
  Status write(bool binary, std::string payload) override {
    auto result = std::make_shared<std::promise<Status>>();
    auto written = result->get_future();
    WriteOp op{binary ? Kind::Binary : Kind::Text, std::move(payload), {}, nullptr};
    op.done = [self = self(), result, binary](const WriteOp& w, beast::error_code ec) {
      if (ec) {
        std::string why = self->writeErrorText(ec);
        self->emit(kDirError, "send failed: " + why);
        result->set_value(fail(why));
        return;
      }
      if (binary)
        self->emit(kDirOut, hexPreview(w.payload), &w.payload);
      else
        self->emit(kDirOut, w.payload);
      result->set_value({});
    };
    enqueue(std::move(op));
    try {
      return written.get();
    } catch (const std::future_error&) {
      return fail("websocket: engine closed");
    }
  }

  // Queued text with the short reply limit, which does not wait; its outcome reaches only the
  // transcript. The read path uses it for GraphQL replies.
  void writeLater(std::string text) override {
    enqueue(
        WriteOp{Kind::Text, std::move(text), kReplyWriteLimit, [self = self()](const WriteOp& w, beast::error_code ec) {
                  if (ec)
                    self->emit(kDirError, "send failed: " + self->writeErrorText(ec));
                  else
                    self->emit(kDirOut, w.payload);
                }});
  }

  // The close is queued behind any earlier writes, and the future is set whether the close
  // succeeds or fails.
  std::future<void> beginClose() override {
    cancel();
    auto closed = std::make_shared<std::promise<void>>();
    auto ready = closed->get_future();
    enqueue(WriteOp{Kind::Close, {}, {}, [closed](const WriteOp&, beast::error_code) { closed->set_value(); }});
    return ready;
  }

  void closeTransport() override {
    net::dispatch(strand_, [self = self()] { self->closeSocket(); });
  }

 protected:
  // Stops only the ping ticker; reads and queued writes go on.
  void stopBackground() override {
    net::dispatch(strand_, [self = self()] {
      self->pingStopped_ = true;
      self->pingTimer_.cancel();
    });
  }

 private:
  enum class Kind { Text, Binary, Ping, Close };
  // A queued write. done runs on the strand once the operation completes and gets the op itself,
  // so callbacks can log the payload.
  struct WriteOp {
    Kind kind;
    std::string payload;
    std::chrono::milliseconds limit{};  // zero: none of our own
    std::function<void(const WriteOp&, beast::error_code)> done;
  };

  // Every handler captures this pointer, so the Conn lives until its last pending completion; it
  // needs the session to be owned by a shared_ptr.
  std::shared_ptr<Conn> self() { return std::static_pointer_cast<Conn>(shared_from_this()); }
  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

  // Closing the socket fails any pending read, write or handshake step on it.
  void closeSocket() {
    beast::error_code ignored;
    socket().close(ignored);
    deadline_.cancel();
    pingTimer_.cancel();
  }

  // ---- handshake: resolve, connect, proxy, TLS, upgrade ----

  void run(Dial dial, std::function<void(HandshakeOutcome)> done) {
    dial_ = std::move(dial);
    done_ = std::move(done);
    // interrupt came before run: fail at once with its reason.
    if (!stopBeforeRun_.empty()) return stop(stopBeforeRun_);
    // One deadline covers every step. finishHandshake cancels it, and a cancelled wait completes
    // with an error and does nothing.
    deadline_.expires_after(dial_.limit);
    deadline_.async_wait([self = self()](beast::error_code ec) {
      if (!ec) self->stop("timed out");
    });
    do_resolve();
  }

  // The time limit holds whatever step is running: the pending operation's
  // late completion finds the handshake over and is ignored.
  void stop(const std::string& why) {
    if (handshakeOver_) return;
    // done_ is empty only before run, since finishHandshake sets handshakeOver_ before it moves
    // done_ out; the reason is kept for run.
    if (!done_) {
      stopBeforeRun_ = why;
      return;
    }
    // Only the resolver is cancelled here; finishHandshake closes the socket for the error, which
    // aborts a pending connect, proxy, TLS or upgrade step.
    resolver_.cancel();
    finishHandshake(failed(stage_ + ": " + why));
  }

  void failStep(const beast::error_code& ec) { finishHandshake(failed(stage_ + ": " + errorText(ec))); }

  void finishHandshake(HandshakeOutcome outcome) {
    handshakeOver_ = true;
    deadline_.cancel();
    if (!outcome.error.empty()) {
      beast::error_code ignored;
      socket().close(ignored);
    }
    // Moving done_ out before the call makes it run at most once.
    auto done = std::move(done_);
    done(std::move(outcome));
  }

  // The server's address: the host override's when one applies.
  const std::string& serverHost() const { return dial_.connectHost.empty() ? dial_.host : dial_.connectHost; }
  uint16_t serverPort() const { return dial_.connectHost.empty() ? dial_.port : dial_.connectPort; }
  std::string dialHost() const { return dial_.proxy ? dial_.proxy->host : serverHost(); }
  uint16_t dialPort() const { return dial_.proxy ? dial_.proxy->port : serverPort(); }

  void do_resolve() {
    stage_ = "lookup " + dialHost();
    resolver_.async_resolve(dialHost(), std::to_string(dialPort()),
                            [self = self()](beast::error_code ec, tcp::resolver::results_type results) {
                              self->on_resolve(ec, std::move(results));
                            });
  }

  void on_resolve(beast::error_code ec, tcp::resolver::results_type results) {
    if (handshakeOver_) return;
    if (ec) return failStep(ec);
    do_connect(results);
  }

  void do_connect(const tcp::resolver::results_type& results) {
    stage_ = "connect to " + bracketIPv6(dialHost()) + ":" + std::to_string(dialPort());
    // async_connect tries each resolved endpoint in turn and reports the last error only if none
    // connects.
    net::async_connect(socket(), results,
                       [self = self()](beast::error_code ec, const tcp::endpoint&) { self->on_connect(ec); });
  }

  void on_connect(beast::error_code ec) {
    if (handshakeOver_) return;
    if (ec) return failStep(ec);
    beast::error_code ignored;
    // Nagle is turned off so small frames such as pings leave at once; a failure to set it is
    // ignored.
    socket().set_option(tcp::no_delay(true), ignored);
    if (dial_.proxy) return do_proxy();
    do_tls();
  }

  void do_proxy() {
    stage_ = "proxy";
    auto done = [self = self()](Status st) { self->on_proxy(std::move(st)); };
    if (dial_.proxy->socks)
      asyncSOCKS5Connect(socket(), serverHost(), serverPort(), dial_.proxy->credentials, done);
    else
      asyncHTTPConnect(socket(), serverHost(), serverPort(), dial_.proxy->credentials, done);
  }

  void on_proxy(Status st) {
    if (handshakeOver_) return;
    // A proxy failure's message is used as it is, without the stage prefix.
    if (!st) return finishHandshake(failed(st.error().message));
    do_tls();
  }

  void do_tls() {
    if constexpr (!kTLS) {
      do_upgrade();
    } else {
      stage_ = "tls";
      // Name indication and verification use dial_.host, the name asked for, not the override or
      // proxy address.
      if (auto st = configureTLS(ws_.next_layer().native_handle(), dial_.host, !dial_.insecure); !st)
        return finishHandshake(failed(st.error().message));
      ws_.next_layer().async_handshake(ssl::stream_base::client,
                                       [self = self()](beast::error_code ec) { self->on_tls(ec); });
    }
  }

  void on_tls(beast::error_code ec) {
    if (handshakeOver_) return;
    if (!ec) return do_upgrade();
    if constexpr (kTLS) {
      // With verification on, a failed certificate check reports OpenSSL's verify reason instead
      // of the handshake's generic error.
      long verify = SSL_get_verify_result(ws_.next_layer().native_handle());
      if (!dial_.insecure && verify != X509_V_OK)
        return finishHandshake(
            failed(std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verify)));
    }
    failStep(ec);
  }

  void do_upgrade() {
    stage_ = "websocket handshake";
    ws_.write_buffer_bytes(kBufferBytes);
    ws_.auto_fragment(true);
    // The dial headers are inserted as given, duplicates kept, and the subprotocol offer is set
    // only when there is one.
    ws_.set_option(websocket::stream_base::decorator(
        [headers = dial_.headers, offer = dial_.subprotocols](websocket::request_type& req) {
          for (const auto& [name, value] : headers) req.insert(name, value);
          if (!offer.empty()) req.set(http::field::sec_websocket_protocol, offer);
        }));
    ws_.async_handshake(response_, dial_.hostHeader, dial_.target,
                        [self = self()](beast::error_code ec) { self->on_upgrade(ec); });
  }

  void on_upgrade(beast::error_code ec) {
    if (handshakeOver_) return;
    // handshake_failed means an HTTP answer that was not an upgrade: its status and headers go
    // back along with the error, and the socket is closed.
    if (ec == websocket::condition::handshake_failed) {
      // The server answered, but not with a valid upgrade.
      HandshakeOutcome o;
      o.status = response_.result_int();
      o.headers = flatten(response_);
      o.error = "websocket: bad handshake (HTTP " + std::to_string(o.status) + ")";
      return finishHandshake(std::move(o));
    }
    if (ec) return failStep(ec);
    // The read limit is set only once the upgrade has succeeded.
    ws_.read_message_max(kMaxMessageBytes);
    // After the handshake Beast's "handshake" timeout bounds the close
    // exchange, the echo of a server's close included.
    ws_.set_option(websocket::stream_base::timeout{kReplyWriteLimit, websocket::stream_base::none(), false});
    HandshakeOutcome o;
    o.status = response_.result_int();
    o.headers = flatten(response_);
    o.subprotocol = std::string(response_[http::field::sec_websocket_protocol]);
    response_ = {};
    finishHandshake(std::move(o));
  }

  // ---- reading ----

  void do_read() {
    ws_.async_read(buffer_, [self = self()](beast::error_code ec, size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) return on_read_failed(ec);
    auto data = buffer_.cdata();
    // The payload is copied out and the buffer cleared before the next read reuses it; a buffer
    // grown past 1 MiB by one large message is shrunk.
    std::string payload(static_cast<const char*>(data.data()), data.size());
    buffer_.clear();
    if (buffer_.capacity() > kKeepBufferBytes) buffer_.shrink_to_fit();
    if (ws_.got_binary()) {
      emit(kDirIn, hexPreview(payload), &payload);
      return do_read();
    }
    // The message is in the transcript before what it means to GraphQL.
    GraphQLReaction r;
    // graphql sees the payload before emit moves it; its reply is queued behind earlier writes,
    // and its event follows the message.
    if (graphql) r = graphql->onText(payload);
    emit(kDirIn, std::move(payload));
    if (!r.reply.empty()) writeLater(std::move(r.reply));
    if (r.event) emitGraphQL(std::move(*r.event));
    do_read();
  }

  void on_read_failed(beast::error_code ec) {
    // Whoever asked for the end tears the session down and says why.
    if (cancelled()) return;
    if (ec == websocket::error::closed) {
      const auto& cr = ws_.reason();
      // A close frame without a code is reported as 1005. Codes 1000 and 1001 count as a normal
      // end, and every other code as an error.
      int code = cr.code == websocket::close_code::none ? 1005 : static_cast<int>(cr.code);
      std::string text = describeClose(code, std::string_view(cr.reason.data(), cr.reason.size()));
      if (code == 1000 || code == 1001)
        emit(kDirSystem, "closed by server: " + text);
      else
        emit(kDirError, text);
    } else {
      emit(kDirError, readErrorText(ec));
    }
    // Every read failure not already requested ends the session through the engine.
    engine_.teardown(self(), "");
  }

  std::string readErrorText(const beast::error_code& ec) const {
    // After a write timeout the socket was closed here, and that cause is reported instead of the
    // error the close produced.
    if (!brokenBy_.empty()) return brokenBy_;
    if (ec == websocket::error::message_too_big) return "websocket: read limit exceeded";
    if (endOfStream(ec)) return describeClose(1006, "unexpected EOF");
    // Other WebSocket protocol errors keep the websocket prefix; anything else counts as a
    // transport error.
    if (ec.category() == websocket::make_error_code(websocket::error::closed).category())
      return "websocket: " + errorText(ec);
    return "read: " + errorText(ec);
  }

  // ---- writing: one operation at a time, in the order asked ----

  void enqueue(WriteOp op) {
    // Pushing and starting both happen on the strand, so writes_ and writing_ are touched by one
    // thread at a time.
    net::dispatch(strand_, [self = self(), op = std::move(op)]() mutable {
      self->writes_.push_back(std::move(op));
      self->do_write();
    });
  }

  void do_write() {
    // Only the front op is in progress; on_write pops it and starts the next.
    if (writing_ || writes_.empty()) return;
    writing_ = true;
    WriteOp& op = writes_.front();
    // The generation ties the timer to this op, so a tick left over from an earlier op cannot
    // close the socket during this one.
    uint64_t gen = ++writeGen_;
    if (op.limit.count() > 0) {
      writeTimer_.expires_after(op.limit);
      writeTimer_.async_wait([self = self(), gen](beast::error_code ec) { self->on_write_deadline(ec, gen); });
    }
    auto written = [self = self()](beast::error_code ec, size_t) { self->on_write(ec); };
    switch (op.kind) {
      // text and binary set the frame type of the message about to be written.
      case Kind::Text: ws_.text(true); return ws_.async_write(net::buffer(op.payload), written);
      case Kind::Binary: ws_.binary(true); return ws_.async_write(net::buffer(op.payload), written);
      case Kind::Ping: return ws_.async_ping({}, [self = self()](beast::error_code ec) { self->on_write(ec); });
      case Kind::Close: return do_close();
    }
  }

  void do_close() {
    // A second close request completes at once without sending another frame.
    if (closeSent_) return on_write({});
    closeSent_ = true;
    // Beast's close waits for the server's answer; its closing timer keeps
    // the whole exchange within the close limit.
    ws_.set_option(websocket::stream_base::timeout{kCloseWriteLimit, websocket::stream_base::none(), false});
    ws_.async_close(websocket::close_code::normal, [self = self()](beast::error_code ec) { self->on_write(ec); });
  }

  void on_write(beast::error_code ec) {
    // The timer is cancelled before the next op reuses it; a tick already queued is caught by the
    // generation check.
    writeTimer_.cancel();
    WriteOp op = std::move(writes_.front());
    writes_.pop_front();
    writing_ = false;
    // done may enqueue more writes, and they go behind those already queued.
    if (op.done) op.done(op, ec);
    do_write();
  }

  // A frame cut off halfway leaves the stream unusable, so a write that
  // outlives its limit ends the connection.
  void on_write_deadline(beast::error_code ec, uint64_t gen) {
    // A cancelled wait, a tick from an older op, or an op already finished does nothing.
    if (ec || gen != writeGen_ || !writing_) return;
    brokenBy_ = "write: timed out";
    beast::error_code ignored;
    socket().close(ignored);
  }

  std::string writeErrorText(const beast::error_code& ec) const {
    if (!brokenBy_.empty()) return brokenBy_;
    // Aborted, closed-descriptor and closed-stream errors all read as one "connection closed"
    // message.
    if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor || ec == websocket::error::closed)
      return "websocket: connection closed";
    return "write: " + errorText(ec);
  }

  // ---- pinging ----

  void schedulePing(std::chrono::steady_clock::time_point at) {
    // Every reschedule checks the stop flags, which is how the ticker ends.
    if (pingStopped_ || cancelled()) return;
    pingTimer_.expires_at(at);
    pingTimer_.async_wait([self = self()](beast::error_code ec) { self->on_ping_timer(ec); });
  }

  void on_ping_timer(beast::error_code ec) {
    if (ec || pingStopped_ || cancelled()) return;
    // Like a ticker: a ping still waiting to be written swallows this tick.
    if (!pingInFlight_) {
      pingInFlight_ = true;
      enqueue(WriteOp{Kind::Ping, {}, kPingWriteLimit, [self = self()](const WriteOp&, beast::error_code wec) {
                        self->pingInFlight_ = false;
                        // A failed ping stops the ticker for good.
                        if (wec) self->stopPing();
                      }});
    }
    // The next tick is one interval after the scheduled one, keeping a steady pace. If that moment
    // has passed, as with a 30 s interval and a tick run 40 s late, the next tick is 30 s from
    // now, so missed ticks never bunch up.
    auto next = pingTimer_.expiry() + pingInterval_;
    auto now = std::chrono::steady_clock::now();
    schedulePing(next > now ? next : now + pingInterval_);
  }

  void stopPing() {
    pingStopped_ = true;
    pingTimer_.cancel();
  }

  net::any_io_executor strand_;
  Ws ws_;
  tcp::resolver resolver_;
  net::steady_timer deadline_;
  Dial dial_;
  std::function<void(HandshakeOutcome)> done_;
  std::string stage_ = "websocket";
  std::string stopBeforeRun_;
  // Set by finishHandshake; every handshake completion checks it first and drops late results.
  bool handshakeOver_ = false;
  websocket::response_type response_;

  beast::flat_buffer buffer_;

  // While writing_ is set, the front op is the one in progress.
  std::deque<WriteOp> writes_;
  bool writing_ = false;
  uint64_t writeGen_ = 0;
  net::steady_timer writeTimer_;
  // Keeps a second close op from sending another close frame.
  bool closeSent_ = false;
  std::string brokenBy_;  // why we closed the socket ourselves

  net::steady_timer pingTimer_;
  std::chrono::milliseconds pingInterval_{};
  // Set while a ping is queued or being written, so ticks in that time queue no second one.
  bool pingInFlight_ = false;
  bool pingStopped_ = false;
};

}  // namespace

// Requires TLS 1.2 or later. With verify, it trusts the default paths plus an optional extra
// bundle and returns any failure to load the identity or bundle; without it, any certificate is
// accepted. Boost exceptions become a "tls:" error.
Result<std::unique_ptr<ssl::context>> makeTLSContext(bool verify, const ClientIdentity* identity, const CABundle* ca) {
  try {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    if (identity)
      if (auto st = identity->useIn(ctx->native_handle()); !st) return std::unexpected(st.error());
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    if (verify) {
      ctx->set_default_verify_paths();
      if (ca)
        if (auto st = ca->addTo(ctx->native_handle()); !st) return std::unexpected(st.error());
      ctx->set_verify_mode(ssl::verify_peer);
    } else {
      ctx->set_verify_mode(ssl::verify_none);
    }
    return ctx;
  } catch (const boost::system::system_error& e) {
    return fail("tls: " + errorText(e.code()));
  }
}

// Both factories hand back a session owned by a shared_ptr, which self() needs.
std::shared_ptr<Session> newPlainConnection(Engine::Impl& engine, std::string id, net::any_io_executor strand) {
  return std::make_shared<Conn<PlainStream>>(engine, std::move(id), strand);
}

std::shared_ptr<Session> newTLSConnection(Engine::Impl& engine, std::string id, net::any_io_executor strand,
                                          ssl::context& tls) {
  return std::make_shared<Conn<TLSStream>>(engine, std::move(id), strand, tls);
}

}  // namespace quorbel::wsx

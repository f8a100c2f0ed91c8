/*
 * Runs one io_context on a background thread where an accept coroutine spawns a session per
 * connection; a session does the TLS handshake when needed and then loops in serve, which reads
 * each request and hands it to respond. respond picks a route by path and either builds a response
 * for send or writes raw bytes and chunked streams itself. Every route returns whether the
 * connection may carry another request, which decides whether serve loops again. The atomic
 * counters are bumped on the io thread and read from the test thread. parseEcho reads back exactly
 * the text that echoText writes.
 */
#include "support/beast_server.h"

#include "support/eventually.h"
#include "support/tcp_state.h"

#include <zlib.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/tls.h"

namespace quorbel::httpx::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Each read, write and handshake re-arms this timer on the tcp_stream, so a peer that stops
// responding ends its coroutine after 60 seconds.
constexpr auto kIdleLimit = std::chrono::seconds(60);
// Completions come back as a tuple whose first element is the error code, so failures are checked
// through ec and never thrown.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// windowBits 16 + MAX_WBITS selects the gzip wrapper rather than zlib's. The output is sized by
// deflateBound, so a single Z_FINISH call fits, and it is then trimmed to total_out.
std::string gzipOf(const std::string& text) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// n bytes of 'a', or of 0xFF, which is never valid UTF-8.
const std::string& bytesOf(size_t n, bool binary) {
  // One string per (n, binary) key is built once and kept. References stay valid because map nodes
  // never move. A new entry starts empty, so the size check fills it, e.g. /bytes?n=3 gives "aaa".
  static std::mutex mu;
  static std::map<std::pair<size_t, bool>, std::string> cache;
  std::lock_guard lock(mu);
  auto& s = cache[{n, binary}];
  if (s.size() != n) s.assign(n, binary ? '\xFF' : 'a');
  return s;
}

// Writes "METHOD target\n", then each field as "Name: value\n" in the order and letter case
// received, then a blank line and the body.
std::string echoText(const http::request<http::string_body>& req) {
  std::string out;
  out.append(req.method_string()).append(" ").append(req.target()).append("\n");
  for (const auto& f : req) out.append(f.name_string()).append(": ").append(f.value()).append("\n");
  out.append("\n").append(req.body());
  return out;
}

// Keys and values come back percent-decoded, and a repeated key keeps its last value. An
// unparsable target gives an empty map, so every q[...] lookup then reads "".
std::map<std::string, std::string> queryOf(std::string_view target) {
  std::map<std::string, std::string> out;
  auto u = boost::urls::parse_origin_form(target);
  if (!u) return out;
  for (auto p : u->params()) out[std::string(p.key)] = std::string(p.value);
  return out;
}

// An unknown name gets a 404 with an empty body.
std::string cannedResponse(const std::string& name) {
  if (name == "headers")
    return "HTTP/1.1 200 OK\r\nx-zeta: z\r\nSet-Cookie: a=1\r\nX-Alpha: 1\r\nset-cookie: b=2\r\n"
           "X-Spaced:   padded value  \r\nContent-Length: 2\r\n\r\nok";
  if (name == "noreason") return "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n";
  if (name == "reason") return "HTTP/1.1 299 Custom  Reason \r\nContent-Length: 0\r\n\r\n";
  if (name == "http10") return "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
  if (name == "bigheader")
    return "HTTP/1.1 200 OK\r\nX-Big: " + std::string(200 * 1024, 'a') + "\r\nContent-Length: 0\r\n\r\n";
  if (name == "manyheaders") {
    std::string many;
    for (int i = 0; i < 400; ++i) many += "X-Many-" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
    return "HTTP/1.1 200 OK\r\n" + many + "Content-Length: 0\r\n\r\n";
  }
  return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
}

// Builds one HTTP chunk: a 26-byte piece becomes "1a\r\n", the piece, then "\r\n".
std::string chunked(std::string_view piece) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  return std::string(size).append(piece).append("\r\n");
}

// Sends no Content-Length, so the body can stay open-ended; the caller ends it with "0\r\n\r\n" or
// never does.
std::string streamHead(std::string_view contentType) {
  return std::string("HTTP/1.1 200 OK\r\nContent-Type: ")
      .append(contentType)
      .append("\r\nTransfer-Encoding: chunked\r\n\r\n");
}

}  // namespace

struct BeastServer::Impl {
  explicit Impl(bool useTLS) : tls(useTLS) {
    if (tls) {
      auto cert = testing_support::makeSelfSignedCert();
      ctx.use_certificate_chain(asio::buffer(cert.certPem));
      ctx.use_private_key(asio::buffer(cert.keyPem), ssl::context::pem);
    }
    start();
  }

  Impl(const std::string& certPem, const std::string& keyPem, const std::string& clientCAPem, bool upToTLS12)
      : tls(true) {
    // Caps the context at TLS 1.2, so the handshake cannot negotiate 1.3.
    if (upToTLS12) SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    ctx.use_certificate_chain(asio::buffer(certPem));
    ctx.use_private_key(asio::buffer(keyPem), ssl::context::pem);
    if (!clientCAPem.empty()) {
      ctx.add_certificate_authority(asio::buffer(clientCAPem));
      // A client without a certificate from clientCAPem fails the handshake.
      ctx.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
      // As every server that verifies clients must: without it, OpenSSL
      // refuses to resume a session with an "internal error" alert.
      static const unsigned char kSessionContext[] = "beast-test-server";
      SSL_CTX_set_session_id_context(ctx.native_handle(), kSessionContext, sizeof kSessionContext - 1);
    }
    start();
  }

  // Port 0 lets the OS pick a free port, which is read back after listen so url() works before any
  // connection arrives. acceptLoop is spawned before run() so that run() has work and does not
  // return at once.
  void start() {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    asio::co_spawn(ioc, acceptLoop(), asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }

  // The acceptor is closed on the io thread that owns it. stop() makes run() return even while
  // sessions are suspended, and join waits for that before the members those coroutines use are
  // destroyed.
  ~Impl() {
    asio::post(ioc, [this] {
      boost::system::error_code ec;
      acceptor.close(ec);
    });
    ioc.stop();
    thread.join();
  }

  // Any accept error, including the one from a closed acceptor, ends the loop. A failure to set
  // no_delay is ignored.
  asio::awaitable<void> acceptLoop() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      ++connections;
      socket.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(ioc, session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    if (!tls) {
      beast::tcp_stream stream(std::move(socket));
      co_await serve(stream);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), ctx);
    beast::get_lowest_layer(stream).expires_after(kIdleLimit);
    // A failed or timed-out handshake drops the connection without counting a request.
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    if (ec) co_return;
    co_await serve(stream);
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    beast::flat_buffer buffer;
    while (true) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(256u << 20);
      parser.header_limit(64u << 10);
      beast::get_lowest_layer(stream).expires_after(kIdleLimit);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
      if (ec) co_return;
      // Counted only after the whole request, body included, has been read.
      ++requests;
      bool keepAlive = co_await respond(stream, parser.get());
      if (!keepAlive) co_return;
    }
  }

  template <class Stream>
  asio::awaitable<bool> send(Stream& stream, http::response<http::string_body> res, bool keepAlive) {
    res.keep_alive(keepAlive);
    res.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(kIdleLimit);
    auto [ec, n] = co_await http::async_write(stream, res, kTuple);
    co_return !ec && keepAlive;
  }

  template <class Stream>
  asio::awaitable<bool> sendRaw(Stream& stream, std::string bytes) {
    beast::get_lowest_layer(stream).expires_after(kIdleLimit);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kTuple);
    co_return !ec;
  }

  static asio::awaitable<void> pause(int ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(ms));
    co_await timer.async_wait(kTuple);
  }

  // Each piece in a chunk of its own, a few ms apart so that the client
  // gets them one by one.
  template <class Stream>
  asio::awaitable<bool> sendStream(Stream& stream, std::string_view contentType, const std::vector<std::string>& pieces,
                                   bool keep) {
    if (!co_await sendRaw(stream, streamHead(contentType))) co_return false;
    for (const auto& piece : pieces) {
      if (!co_await sendRaw(stream, chunked(piece))) co_return false;
      co_await pause(5);
    }
    // The terminating chunk leaves the connection reusable when the client asked to keep it.
    co_return co_await sendRaw(stream, "0\r\n\r\n") && keep;
  }

  // Events every ms until the client goes away.
  template <class Stream>
  asio::awaitable<bool> sendTicks(Stream& stream, int ms) {
    if (!co_await sendRaw(stream, streamHead("text/event-stream"))) co_return false;
    // Never completes normally; only a failed write, such as after the client closes, ends it.
    for (int64_t i = 0;; ++i) {
      if (!co_await sendRaw(stream, chunked("data: tick " + std::to_string(i) + "\n\n"))) co_return false;
      co_await pause(ms);
    }
  }

  template <class Stream>
  asio::awaitable<bool> sendBurst(Stream& stream, int64_t n, bool keep) {
    if (!co_await sendRaw(stream, streamHead("text/event-stream"))) co_return false;
    std::string batch;
    for (int64_t i = 0; i < n; ++i) {
      batch.append("data: event ").append(std::to_string(i)).append("\n\n");
      if (batch.size() < 16384 && i + 1 < n) continue;
      if (!co_await sendRaw(stream, chunked(batch))) co_return false;
      batch.clear();
    }
    co_return co_await sendRaw(stream, "0\r\n\r\n") && keep;
  }

  // Events of size bytes of data, or with size 0 one line that never
  // ends, until the client goes away.
  template <class Stream>
  asio::awaitable<bool> sendFlood(Stream& stream, size_t size, bool sse) {
    // The batch is built once and resent without end. For size=10 with SSE, each event is "data: "
    // plus 10 x's plus "\n\n", 18 bytes; 3641 of them make 65538 bytes, the first total of at
    // least 65536. With size 0, "data: " is sent once (SSE only) and then chunks of 65536 x's
    // never contain a newline.
    if (!co_await sendRaw(stream, streamHead(sse ? "text/event-stream" : "application/x-ndjson"))) co_return false;
    std::string batch;
    if (size == 0) {
      if (sse && !co_await sendRaw(stream, chunked("data: "))) co_return false;
      batch = chunked(std::string(65536, 'x'));
    } else {
      const std::string event = (sse ? "data: " : "") + std::string(size, 'x') + (sse ? "\n\n" : "\n");
      std::string events;
      while (events.size() < 65536) events += event;
      batch = chunked(events);
    }
    while (true)
      if (!co_await sendRaw(stream, batch)) co_return false;
  }

  // Holds the connection without answering until the client goes away.
  template <class Stream>
  asio::awaitable<bool> holdUntilClosed(Stream& stream) {
    // Waits for one byte. This returns when the client closes, sends anything, or the 60-second
    // limit passes, and false always closes the connection.
    char byte;
    beast::get_lowest_layer(stream).expires_after(kIdleLimit);
    co_await stream.async_read_some(asio::buffer(&byte, 1), kTuple);
    co_return false;
  }

  template <class Stream>
  asio::awaitable<bool> respond(Stream& stream, const http::request<http::string_body>& req) {
    auto u = boost::urls::parse_origin_form(req.target());
    // A query with malformed escapes still names its route.
    std::string_view target = req.target();
    // When the target does not parse, the path is everything before the first '?'.
    std::string path = u ? std::string(u->path()) : std::string(target.substr(0, target.find('?')));
    auto q = queryOf(req.target());
    // Taken from the request's version and Connection header; the response repeats the request's
    // HTTP version.
    bool keep = req.keep_alive();
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/plain");

    if (path == "/echo") {
      res.body() = echoText(req);
    } else if (path == "/redirect") {
      // For n=2 and code=307, the server answers 307 to /redirect?n=1&code=307, then to n=0, and
      // that last request is echoed back as received.
      int n = std::stoi(q["n"]);
      int code = q.count("code") ? std::stoi(q["code"]) : 302;
      if (n == 0) {
        res.body() = echoText(req);
      } else {
        res.result(static_cast<unsigned>(code));
        res.set(http::field::location, "/redirect?n=" + std::to_string(n - 1) + "&code=" + std::to_string(code));
        res.body() = "moved";
      }
    } else if (path == "/to") {
      res.result(static_cast<unsigned>(std::stoi(q["code"])));
      res.set(http::field::location, q["location"]);
      res.body() = "moved";
    } else if (path == "/slow") {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(std::chrono::milliseconds(std::stoi(q["ms"])));
      co_await timer.async_wait(kTuple);
      res.body() = "done";
    } else if (path == "/silent") {
      co_return co_await holdUntilClosed(stream);
    } else if (path == "/stall") {
      // Announces 1000000 bytes but sends the 7 of "partial", so the client keeps waiting for the
      // rest. The counter rises only after the write succeeds.
      if (!co_await sendRaw(stream, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\npartial")) co_return false;
      ++partials;
      co_return co_await holdUntilClosed(stream);
    } else if (path == "/reset") {
      if (!co_await sendRaw(stream, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\npartial")) co_return false;
      // Linger 0: the close sends a reset instead of an orderly end.
      auto& socket = beast::get_lowest_layer(stream).socket();
      beast::error_code ec;
      // Linger with a zero timeout makes close() send a reset.
      socket.set_option(asio::socket_base::linger(true, 0), ec);
      socket.close(ec);
      co_return false;
    } else if (path == "/gzip") {
      if (req[http::field::accept_encoding].find("gzip") != std::string_view::npos) {
        // Compressed once, at the first request that asks for gzip. The Accept-Encoding check is a
        // substring match.
        static const std::string packed = gzipOf(gzipText());
        res.set(http::field::content_encoding, "gzip");
        res.body() = packed;
      } else {
        res.body() = gzipText();
      }
    } else if (path == "/bytes") {
      res.body() = bytesOf(std::stoull(q["n"]), q["fill"] == "binary");
    } else if (path == "/image") {
      res.set(http::field::content_type, "image/png");
      // The explicit length of 18 keeps the embedded NUL bytes that would otherwise end the
      // literal.
      res.body() = std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\xff\xfe", 18);
    } else if (path == "/json") {
      res.set(http::field::content_type, "application/octet-stream");
      res.body() = "{\"greeting\":\"h\xC3\xA9llo\"}";
    } else if (path == "/empty") {
    } else if (path == "/sse" || path == "/ndjson") {
      const bool sse = path == "/sse";
      co_return co_await sendStream(stream, sse ? "text/event-stream" : "application/x-ndjson",
                                    BeastServer::streamPieces(sse), keep);
    } else if (path == "/ticks") {
      co_return co_await sendTicks(stream, std::stoi(q["ms"]));
    } else if (path == "/flood") {
      co_return co_await sendFlood(stream, std::stoull(q["size"]), q["type"] != "ndjson");
    } else if (path == "/burst") {
      co_return co_await sendBurst(stream, std::stoll(q["n"]), keep);
    } else if (path == "/sink") {
      res.body() = "got " + std::to_string(req.body().size());
    } else if (path == "/login") {
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"token":"tok-42","user":{"id":7}})";
    } else if (path == "/me") {
      bool ok = req[http::field::authorization] == "Bearer tok-42";
      res.result(ok ? http::status::ok : http::status::unauthorized);
      res.set(http::field::content_type, "application/json");
      res.body() = ok ? R"({"ok":true})" : R"({"ok":false})";
    } else if (path == "/raw") {
      std::string name = q["name"];
      if (!co_await sendRaw(stream, cannedResponse(name))) co_return false;
      // The http10 response carries no keep-alive for HTTP/1.0, so the connection is closed after
      // it to match.
      co_return keep&& name != "http10";
    } else {
      res.result(http::status::not_found);
    }
    co_return co_await send(stream, std::move(res), keep);
  }

  bool tls;
  asio::io_context ioc;
  ssl::context ctx{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  uint16_t port = 0;
  std::atomic<int> connections{0};
  std::atomic<int> requests{0};
  std::atomic<int> partials{0};  // partial bodies of /stall sent
  std::thread thread;
};

BeastServer::BeastServer(bool tls) : impl_(std::make_unique<Impl>(tls)) {}
BeastServer::BeastServer(const std::string& certPem, const std::string& keyPem, const std::string& clientCAPem,
                         bool upToTLS12)
    : impl_(std::make_unique<Impl>(certPem, keyPem, clientCAPem, upToTLS12)) {}
BeastServer::~BeastServer() = default;

uint16_t BeastServer::port() const { return impl_->port; }

std::string BeastServer::url(std::string_view path, std::string_view host) const {
  return std::string(impl_->tls ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port()) +
         std::string(path);
}

int BeastServer::connections() const { return impl_->connections.load(); }
int BeastServer::requests() const { return impl_->requests.load(); }

// Polls the request counter until it reaches n or the timeout passes.
bool BeastServer::waitForRequests(int n, int timeoutMs) const {
  return testing_support::eventually([&] { return requests() >= n; }, std::chrono::milliseconds(timeoutMs));
}

int BeastServer::partialBodies() const { return impl_->partials.load(); }

bool BeastServer::waitForPartialBodiesRead(int n, int timeoutMs) const {
  // Both conditions must hold in the same poll.
  auto read = [&] { return impl_->partials.load() >= n && testing_support::deliveredToClients(port()); };
  return testing_support::eventually(read, std::chrono::milliseconds(timeoutMs));
}

// 2000 numbered lines of repetitive text, built once on first use.
const std::string& BeastServer::gzipText() {
  static const std::string text = [] {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "line " + std::to_string(i) + " of a text that compresses well\n";
    return s;
  }();
  return text;
}

const std::vector<std::string>& BeastServer::streamPieces(bool sse) {
  // Chunk boundaries inside a CRLF, inside a UTF-8 character and inside
  // "data:"; a BOM, comments, multi-line data, ids, a named event and retry.
  static const std::vector<std::string> events = {
      "\xEF\xBB\xBF: hello\r",     "\nretry: 3000\r\nid: 1\r\nda",
      "ta: first\r\ndata: sec",    "ond\r\n\r\nevent: greet\nid: 2\ndata: h\xC3",
      "\xA9llo\n\n:comment\ndata", ": {\"n\":3}\r\r",
  };
  // The first piece ends inside the second object, so a reader must join chunks before splitting
  // lines.
  static const std::vector<std::string> lines = {"{\"n\":1}\n{\"n\"", ":2}\n", "{\"n\":3}\n"};
  return sse ? events : lines;
}

// Scans every field in order, so a name sent twice yields both values.
std::vector<std::string> Echo::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (beast::iequals(k, name)) out.push_back(v);
  return out;
}

// Returns the names as spelled on the wire, which lets tests check letter case.
std::vector<std::string> Echo::names(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (beast::iequals(k, name)) out.push_back(k);
  return out;
}

// Reverses echoText: "GET /echo\nHost: a\n\nhi" gives method GET, target /echo, headers [(Host,
// a)] and body "hi". The request line is split at its first space, and each field at its first ":
// ", so a value may itself contain ": ".
Echo parseEcho(std::string_view text) {
  Echo e;
  size_t eol = text.find('\n');
  std::string_view line = text.substr(0, eol);
  size_t sp = line.find(' ');
  e.method = std::string(line.substr(0, sp));
  e.target = std::string(line.substr(sp + 1));
  text.remove_prefix(eol + 1);
  while (!text.empty() && text.front() != '\n') {
    eol = text.find('\n');
    line = text.substr(0, eol);
    size_t colon = line.find(": ");
    e.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    text.remove_prefix(eol + 1);
  }
  // Drops the blank line that separates the fields from the body.
  if (!text.empty()) text.remove_prefix(1);
  e.body = std::string(text);
  return e;
}

}  // namespace quorbel::httpx::testing

#pragma once
// A real WebSocket server for the engine's tests and benchmark: Beast on
// 127.0.0.1, a port of its own, plain or TLS. The request path chooses what
// it does with a connection:
//
//   /echo                   echoes every message, text or binary (also
//                           what any other path does)
//   /headers                first sends the upgrade request as it arrived
//                           (request line, one "Name: value" line per
//                           header, "sni=<name>" for TLS, "client=<CN>"
//                           for a client certificate), then echoes
//   /close?code=N&reason=R  closes with N and R; without code, with a close
//                           frame that carries no payload
//   /drop                   ends the TCP connection without a close frame
//   /big                    sends one binary message of 33554433 bytes
//   /status?code=N          answers the upgrade with HTTP N
//   /stall                  reads the upgrade request and never answers
//   /mute                   completes the upgrade, then never reads or writes
//   /frames                 records the client's frames as they are on the
//                           wire; never answers a ping, echoes a close
//   /flood                  each text "N:S" makes it send N text messages of
//                           S bytes
//   /sink                   reads and drops every message
//   /reserved, /huge        sends a frame with the reserved opcode 3, or a
//                           binary frame header announcing 2^62 bytes, then
//                           holds the connection without reading or closing
//
// Any path takes pick=P: the subprotocol it selects when the client offers P,
// and cookie=N: its upgrade answer sets the cookie N=1.

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/tls.h"

namespace wsx_testing {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct Frame {
  bool fin = false;
  int opcode = 0;
  std::string payload;  // unmasked
};

class WsPeer {
 public:
  // Plain without a certificate, TLS with one; with clientCAPem, a client
  // certificate issued by it is required.
  explicit WsPeer(const testing_support::TestCert* cert = nullptr, const std::string& clientCAPem = "") {
    if (cert) {
      tls_.emplace(ssl::context::tls_server);
      tls_->use_certificate_chain(net::buffer(cert->certPem));
      tls_->use_private_key(net::buffer(cert->keyPem), ssl::context::pem);
    }
    if (cert && !clientCAPem.empty()) {
      tls_->add_certificate_authority(net::buffer(clientCAPem));
      tls_->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    }
    tcp::endpoint at(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.bind(at);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }
  ~WsPeer() { stop(); }
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "wss://" : "ws://") + host + ":" + std::to_string(port_) + path;
  }

  std::vector<Frame> frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // Waits until pred, called under the peer's lock, holds.
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, pred);
  }
  bool waitFrames(const std::function<bool(const std::vector<Frame>&)>& pred) {
    return waitFor([&] { return pred(frames_); });
  }
  bool waitStalled(int n) {
    return waitFor([&] { return stalled_ >= n; });
  }
  // Ends the connections held at /stall.
  void releaseStalled() {
    std::lock_guard lock(mu_);
    for (auto& c : conns_)
      if (c->stalled) ::shutdown(c->wake, SHUT_RDWR);
  }

 private:
  struct Connection {
    int wake = -1;  // a duplicate of the socket, to wake its thread at the end
    bool stalled = false;
    std::thread thread;
  };

  void acceptLoop() {
    for (;;) {
      tcp::socket socket(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      std::lock_guard lock(mu_);
      if (stopping_) return;
      if (ec) continue;
      auto c = std::make_shared<Connection>();
      c->wake = ::dup(socket.native_handle());
      c->thread = std::thread([this, c, s = std::move(socket)]() mutable {
        serve(std::move(s), *c);
        // The duplicate keeps the socket open; the peer must see the end.
        ::shutdown(c->wake, SHUT_RDWR);
      });
      conns_.push_back(c);
    }
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    {
      // Wakes the blocking accept.
      tcp::socket poke(ioc_);
      boost::system::error_code ec;
      poke.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ec);
      acceptThread_.join();
    }
    std::vector<std::shared_ptr<Connection>> conns;
    {
      std::lock_guard lock(mu_);
      conns = conns_;
      for (auto& c : conns) ::shutdown(c->wake, SHUT_RDWR);
    }
    for (auto& c : conns) {
      c->thread.join();
      ::close(c->wake);
    }
  }

  void serve(tcp::socket socket, Connection& c) {
    if (!tls_) {
      websocket::stream<tcp::socket> ws(std::move(socket));
      return session(ws, "", c);
    }
    websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), *tls_);
    boost::system::error_code ec;
    ws.next_layer().handshake(ssl::stream_base::server, ec);
    if (ec) return;
    const char* sni = SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
    std::string tlsLines = sni ? std::string("sni=") + sni + "\n" : "";
    if (X509* client = SSL_get0_peer_certificate(ws.next_layer().native_handle())) {
      char cn[256] = "";
      X509_NAME_get_text_by_NID(X509_get_subject_name(client), NID_commonName, cn, sizeof cn);
      tlsLines += std::string("client=") + cn + "\n";
    }
    session(ws, tlsLines, c);
  }

  template <class Ws>
  void session(Ws& ws, const std::string& tlsLines, Connection& c) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(ws.next_layer(), buffer, req, ec);
    if (ec) return;
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    auto params = queryParams(target);
    if (path == "/stall") return stall(beast::get_lowest_layer(ws), c);
    if (path == "/status") return refuse(ws.next_layer(), std::stoi(params["code"]));

    std::string pick = params["pick"];
    bool offered = false;
    std::string offer(req[http::field::sec_websocket_protocol]);
    for (size_t at = 0; !pick.empty() && at != std::string::npos;) {
      size_t comma = offer.find(',', at);
      std::string item = offer.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      item.erase(0, item.find_first_not_of(' '));
      offered = offered || item == pick;
      at = comma == std::string::npos ? comma : comma + 1;
    }
    std::string cookie = params["cookie"];
    ws.set_option(websocket::stream_base::decorator([pick, offered, cookie](websocket::response_type& res) {
      if (offered) res.set(http::field::sec_websocket_protocol, pick);
      if (!cookie.empty()) res.insert(http::field::set_cookie, cookie + "=1");
    }));
    ws.accept(req, ec);
    if (ec) return;

    if (path == "/echo") return echo(ws);
    if (path == "/headers") {
      ws.text(true);
      ws.write(net::buffer(describe(req, tlsLines)), ec);
      if (!ec) echo(ws);
      return;
    }
    if (path == "/close") {
      websocket::close_reason cr;
      if (params.contains("code")) {
        cr.code = static_cast<uint16_t>(std::stoi(params["code"]));
        cr.reason = params["reason"];
      }
      ws.close(cr, ec);
      return;
    }
    if (path == "/drop") return;  // ending the thread ends the connection, without a close frame
    if (path == "/big") {
      ws.auto_fragment(false);
      ws.binary(true);
      std::string big(33554433, 'b');
      ws.write(net::buffer(big), ec);
      return drain(ws);
    }
    if (path == "/frames") return recordFrames(beast::get_lowest_layer(ws));
    if (path == "/flood") return flood(ws);
    if (path == "/sink") return drain(ws);
    if (path == "/mute") return mute();
    if (path == "/reserved" || path == "/huge") {
      const std::string frame =
          path == "/reserved" ? std::string("\x83\x00", 2) : std::string("\x82\x7f\x40\0\0\0\0\0\0\0", 10);
      net::write(ws.next_layer(), net::buffer(frame), ec);  // through TLS when there is one
      return mute();
    }
    echo(ws);
  }

  static std::map<std::string, std::string> queryParams(const std::string& target) {
    std::map<std::string, std::string> out;
    size_t q = target.find('?');
    if (q == std::string::npos) return out;
    std::string rest = target.substr(q + 1);
    for (size_t at = 0; at <= rest.size();) {
      size_t amp = rest.find('&', at);
      std::string piece = rest.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
      size_t eq = piece.find('=');
      std::string value = eq == std::string::npos ? "" : piece.substr(eq + 1);
      for (auto& ch : value)
        if (ch == '+') ch = ' ';
      out[piece.substr(0, eq)] = value;
      if (amp == std::string::npos) break;
      at = amp + 1;
    }
    return out;
  }

  static std::string describe(const http::request<http::string_body>& req, const std::string& tlsLines) {
    std::string out = std::string(req.method_string()) + " " + std::string(req.target()) + "\n";
    for (const auto& f : req) out += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
    out += tlsLines;
    return out;
  }

  template <class Ws>
  static void echo(Ws& ws) {
    for (;;) {
      beast::flat_buffer b;
      beast::error_code ec;
      ws.read(b, ec);
      if (ec) return;
      ws.text(ws.got_text());
      ws.write(b.data(), ec);
      if (ec) return;
    }
  }

  template <class Ws>
  static void drain(Ws& ws) {
    for (;;) {
      beast::flat_buffer b;
      beast::error_code ec;
      ws.read(b, ec);
      if (ec) return;
    }
  }

  template <class Ws>
  static void flood(Ws& ws) {
    for (;;) {
      beast::flat_buffer b;
      beast::error_code ec;
      ws.read(b, ec);
      if (ec) return;
      std::string cmd = beast::buffers_to_string(b.data());
      size_t colon = cmd.find(':');
      long n = std::stol(cmd.substr(0, colon));
      std::string message(std::stoul(cmd.substr(colon + 1)), 'x');
      ws.text(true);
      for (long i = 0; i < n; ++i) {
        ws.write(net::buffer(message), ec);
        if (ec) return;
      }
    }
  }

  template <class Stream>
  static void refuse(Stream& stream, int code) {
    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(code));
    res.set("X-Peer", "refused");
    res.set(http::field::content_type, "text/plain");
    res.body() = "no upgrade here";
    res.keep_alive(false);
    res.prepare_payload();
    beast::error_code ec;
    http::write(stream, res, ec);
  }

  // Holds the connection without touching it until the peer stops.
  void mute() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopping_; });
  }

  void stall(tcp::socket& socket, Connection& c) {
    {
      std::lock_guard lock(mu_);
      c.stalled = true;
      ++stalled_;
    }
    cv_.notify_all();
    char byte;
    boost::system::error_code ec;
    socket.read_some(net::buffer(&byte, 1), ec);
  }

  // Reads frames straight off the socket, so what is recorded is what the
  // client put on the wire.
  void recordFrames(tcp::socket& socket) {
    for (;;) {
      boost::system::error_code ec;
      uint8_t head[2];
      if (net::read(socket, net::buffer(head), ec); ec) return;
      Frame f;
      f.fin = head[0] & 0x80;
      f.opcode = head[0] & 0x0f;
      uint64_t len = head[1] & 0x7f;
      if (len >= 126) {
        uint8_t ext[8];
        size_t n = len == 126 ? 2 : 8;
        if (net::read(socket, net::buffer(ext, n), ec); ec) return;
        len = 0;
        for (size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
      }
      uint8_t key[4] = {0, 0, 0, 0};
      if (head[1] & 0x80)
        if (net::read(socket, net::buffer(key), ec); ec) return;
      f.payload.resize(len);
      if (net::read(socket, net::buffer(f.payload), ec); ec) return;
      for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
      {
        std::lock_guard lock(mu_);
        frames_.push_back(f);
      }
      cv_.notify_all();
      if (f.opcode == 8) {
        std::string reply = {static_cast<char>(0x88), static_cast<char>(f.payload.size())};
        net::write(socket, net::buffer(reply + f.payload), ec);
        return;
      }
    }
  }

  std::optional<ssl::context> tls_;
  net::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  uint16_t port_ = 0;
  std::thread acceptThread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Connection>> conns_;
  std::vector<Frame> frames_;
  int stalled_ = 0;
};

// A socket that listens and never accepts: the kernel completes the TCP
// handshake, and then nothing ever answers.
class BlackHole {
 public:
  BlackHole() {
    tcp::endpoint at(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    acceptor_.bind(at);
    acceptor_.listen();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
};

}  // namespace wsx_testing

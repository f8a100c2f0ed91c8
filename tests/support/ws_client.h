#pragma once
// A blocking WebSocket client for the tests (Beast), with a receive time
// limit so that a missing event fails the test instead of hanging it.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

class WsClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Connects and completes the handshake; ok() tells whether it succeeded.
  // A receiveBuffer above 0 sets the socket's receive buffer size.
  WsClient(uint16_t port, const std::string& target, const Headers& headers = {}, int receiveBuffer = 0) : ws_(ioc_) {
    namespace net = boost::asio;
    boost::system::error_code ec;
    auto& sock = ws_.next_layer();
    sock.open(net::ip::tcp::v4(), ec);
    if (!ec && receiveBuffer > 0) sock.set_option(net::socket_base::receive_buffer_size(receiveBuffer), ec);
    if (!ec) sock.connect({net::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return;
    setTimeout(10000);
    ws_.set_option(
        boost::beast::websocket::stream_base::decorator([headers](boost::beast::websocket::request_type& req) {
          for (const auto& [k, v] : headers) req.set(k, v);
        }));
    ws_.handshake(response_, "127.0.0.1:" + std::to_string(port), target, ec);
    ok_ = !ec;
  }

  bool ok() const { return ok_; }
  const boost::beast::websocket::response_type& response() const { return response_; }

  void setTimeout(int ms) { timeoutMs_ = ms; }

  // The next message, or an error code when none came in time (the stream
  // is then closed).
  std::pair<std::string, boost::system::error_code> read() {
    boost::beast::flat_buffer buf;
    boost::system::error_code result = boost::asio::error::timed_out;
    bool done = false;
    ws_.async_read(buf, [&](boost::system::error_code ec, size_t) {
      result = ec;
      done = true;
    });
    ioc_.restart();
    ioc_.run_for(std::chrono::milliseconds(timeoutMs_));
    if (!done) {
      boost::system::error_code ignored;
      ws_.next_layer().close(ignored);
      ioc_.restart();
      ioc_.run();
      result = boost::asio::error::timed_out;
    }
    return {boost::beast::buffers_to_string(buf.data()), result};
  }

  boost::system::error_code sendText(const std::string& text) {
    boost::system::error_code ec;
    ws_.text(true);
    ws_.write(boost::asio::buffer(text), ec);
    return ec;
  }

  boost::system::error_code close(
      boost::beast::websocket::close_code code = boost::beast::websocket::close_code::normal) {
    boost::system::error_code ec;
    ws_.close(code, ec);
    return ec;
  }

  boost::beast::websocket::close_reason reason() const { return ws_.reason(); }

 private:
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::websocket::response_type response_;
  bool ok_ = false;
  int timeoutMs_ = 10000;
};

// A hub client that stops reading after its handshake, until read() is
// called. Its small receive buffer keeps the kernel from absorbing much, so
// the server's own bound is what fills.
class StuckWsClient : public WsClient {
 public:
  explicit StuckWsClient(uint16_t port) : WsClient(port, "/api/events", {}, 4096) {}
};

}  // namespace testing_support

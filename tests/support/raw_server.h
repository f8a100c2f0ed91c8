#pragma once
// An HTTP/1.1 server on 127.0.0.1 that answers each request with the raw
// head a handler writes (so that header lines reach the client byte for
// byte) and remembers the Cookie fields every request carried. One request
// per connection: each answer closes it.

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cookies_testing {

struct Seen {
  std::string target;
  std::vector<std::string> cookies;  // the values of every Cookie field, in order
};

class RawServer {
 public:
  // The status line, header lines and body of the answer to a request.
  using Handler = std::function<std::string(const Seen&)>;

  explicit RawServer(Handler handler)
      : handler_(std::move(handler)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stopping_ = true;
    boost::system::error_code ec;
    // A connection to ourselves wakes the blocked accept.
    boost::asio::ip::tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void forget() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

  // A head with the given status line and header lines, no body, closing.
  static std::string answer(const std::string& statusLine, const std::vector<std::string>& lines) {
    std::string out = statusLine + "\r\n";
    for (const auto& l : lines) out += l + "\r\n";
    return out + "Content-Length: 0\r\nConnection: close\r\n\r\n";
  }

 private:
  void serve() {
    while (!stopping_) {
      boost::asio::ip::tcp::socket s(io_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (ec || stopping_) continue;
      timeval limit{5, 0};
      setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      answerOne(s);
    }
  }

  void answerOne(boost::asio::ip::tcp::socket& s) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(1 << 20);
    boost::system::error_code ec;
    http::read(s, buffer, parser, ec);
    if (ec) return;
    Seen seen;
    seen.target = std::string(parser.get().target());
    for (const auto& f : parser.get())
      if (boost::beast::iequals(f.name_string(), "Cookie")) seen.cookies.emplace_back(f.value());
    {
      std::lock_guard lock(mu_);
      seen_.push_back(seen);
    }
    boost::asio::write(s, boost::asio::buffer(handler_(seen)), ec);
    s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

}  // namespace cookies_testing

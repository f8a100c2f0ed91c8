#include "wsx/dialers.h"

#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <memory>
#include <vector>

#include "common/base64.h"
#include "common/net.h"
#include "common/result.h"

namespace quorbel::wsx {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

bool endOfStream(const boost::system::error_code& ec) {
  return ec == net::error::eof || ec == http::error::end_of_stream || ec == net::ssl::error::stream_truncated ||
         ec == http::error::partial_message;
}

std::string errorText(const boost::system::error_code& ec) {
  if (endOfStream(ec)) return "unexpected EOF";
  std::string m = ec.message();
  // Library texts start with a capital ("Connection refused"); ours do not.
  // An acronym ("SSL routines") keeps its case.
  if (m.size() > 1 && std::isupper(static_cast<unsigned char>(m[0])) && std::islower(static_cast<unsigned char>(m[1])))
    m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

namespace {

constexpr size_t kProxyHeaderLimit = 16384;

std::string authority(const std::string& host, uint16_t port) {
  return bracketIPv6(host).append(":").append(std::to_string(port));
}

class HTTPConnect : public std::enable_shared_from_this<HTTPConnect> {
 public:
  HTTPConnect(tcp::socket& socket, std::string target, std::optional<ProxyCredentials> credentials, DialHandler done)
      : socket_(socket), target_(std::move(target)), credentials_(std::move(credentials)), done_(std::move(done)) {}

  void run() { do_write(); }

 private:
  void do_write() {
    request_ = "CONNECT " + target_ + " HTTP/1.1\r\nHost: " + target_ + "\r\n";
    if (credentials_)
      request_ +=
          "Proxy-Authorization: Basic " + base64Encode(credentials_->user + ":" + credentials_->password) + "\r\n";
    request_ += "\r\n";
    net::async_write(socket_, net::buffer(request_),
                     [self = shared_from_this()](boost::system::error_code ec, size_t) { self->on_write(ec); });
  }

  void on_write(boost::system::error_code ec) {
    if (ec) return done_(fail("proxy: send CONNECT: " + errorText(ec)));
    do_read();
  }

  void do_read() {
    parser_.header_limit(kProxyHeaderLimit);
    http::async_read_header(socket_, buffer_, parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) return done_(fail("proxy: read CONNECT answer: " + errorText(ec)));
    const auto& res = parser_.get();
    unsigned code = res.result_int();
    if (code < 200 || code > 299)
      return done_(fail("proxy: CONNECT " + target_ + ": " + std::to_string(code) + " " + std::string(res.reason())));
    // Whatever follows the answer belongs to the tunnel; the target speaks
    // only after our first bytes, so anything here means a confused proxy.
    if (buffer_.size() > 0) return done_(fail("proxy: unexpected data after the CONNECT answer"));
    done_({});
  }

  tcp::socket& socket_;
  std::string target_;
  std::optional<ProxyCredentials> credentials_;
  DialHandler done_;
  std::string request_;
  beast::flat_buffer buffer_;
  http::response_parser<http::empty_body> parser_;
};

class SOCKS5Connect : public std::enable_shared_from_this<SOCKS5Connect> {
 public:
  SOCKS5Connect(tcp::socket& socket, std::string host, uint16_t port, std::optional<ProxyCredentials> credentials,
                DialHandler done)
      : socket_(socket),
        host_(std::move(host)),
        port_(port),
        credentials_(std::move(credentials)),
        done_(std::move(done)) {}

  void run() { do_greet(); }

 private:
  using Step = void (SOCKS5Connect::*)();

  static constexpr uint8_t kVersion = 5;
  static constexpr uint8_t kNoAuth = 0;
  static constexpr uint8_t kUserPass = 2;
  static constexpr uint8_t kNoAcceptable = 0xff;

  void do_greet() {
    out_ = credentials_ ? std::vector<uint8_t>{kVersion, 2, kNoAuth, kUserPass}
                        : std::vector<uint8_t>{kVersion, 1, kNoAuth};
    send(&SOCKS5Connect::on_greet);
  }

  void on_greet() { receive(2, &SOCKS5Connect::on_method); }

  void on_method() {
    if (in_[0] != kVersion) return failWith("unexpected protocol version " + std::to_string(in_[0]));
    if (in_[1] == kNoAuth) return do_request();
    if (in_[1] == kUserPass && credentials_) return do_auth();
    if (in_[1] == kNoAcceptable) return failWith("no acceptable authentication methods");
    failWith("unsupported authentication method " + std::to_string(in_[1]));
  }

  void do_auth() {
    const auto& c = *credentials_;
    if (c.user.empty() || c.user.size() > 255 || c.password.size() > 255)
      return failWith("invalid user name or password length");
    out_ = {1, static_cast<uint8_t>(c.user.size())};
    out_.insert(out_.end(), c.user.begin(), c.user.end());
    out_.push_back(static_cast<uint8_t>(c.password.size()));
    out_.insert(out_.end(), c.password.begin(), c.password.end());
    send(&SOCKS5Connect::on_auth_sent);
  }

  void on_auth_sent() { receive(2, &SOCKS5Connect::on_auth); }

  void on_auth() {
    if (in_[1] != 0) return failWith("user name and password authentication failed");
    do_request();
  }

  void do_request() {
    out_ = {kVersion, 1 /* CONNECT */, 0};
    boost::system::error_code ec;
    auto addr = net::ip::make_address(host_, ec);
    if (!ec && addr.is_v4()) {
      auto b = addr.to_v4().to_bytes();
      out_.push_back(1);
      out_.insert(out_.end(), b.begin(), b.end());
    } else if (!ec) {
      auto b = addr.to_v6().to_bytes();
      out_.push_back(4);
      out_.insert(out_.end(), b.begin(), b.end());
    } else {
      if (host_.size() > 255) return failWith("host name too long");
      out_.push_back(3);
      out_.push_back(static_cast<uint8_t>(host_.size()));
      out_.insert(out_.end(), host_.begin(), host_.end());
    }
    out_.push_back(static_cast<uint8_t>(port_ >> 8));
    out_.push_back(static_cast<uint8_t>(port_ & 0xff));
    send(&SOCKS5Connect::on_request);
  }

  void on_request() { receive(4, &SOCKS5Connect::on_reply); }

  void on_reply() {
    if (in_[0] != kVersion) return failWith("unexpected protocol version " + std::to_string(in_[0]));
    if (in_[1] != 0) return failWith(replyText(in_[1]));
    switch (in_[3]) {
      case 1: return receive(4 + 2, &SOCKS5Connect::on_bound);
      case 4: return receive(16 + 2, &SOCKS5Connect::on_bound);
      case 3: return receive(1, &SOCKS5Connect::on_bound_name_length);
      default: return failWith("unknown address type " + std::to_string(in_[3]));
    }
  }

  void on_bound_name_length() { receive(size_t{in_[0]} + 2, &SOCKS5Connect::on_bound); }

  // The address the proxy bound for us is of no use here; reading it leaves
  // the socket at the first byte of the tunnel.
  void on_bound() { done_({}); }

  static std::string replyText(uint8_t code) {
    switch (code) {
      case 1: return "general server failure";
      case 2: return "connection not allowed by ruleset";
      case 3: return "network unreachable";
      case 4: return "host unreachable";
      case 5: return "connection refused";
      case 6: return "ttl expired";
      case 7: return "command not supported";
      case 8: return "address type not supported";
      default: return "unknown reply code " + std::to_string(code);
    }
  }

  void send(Step next) {
    net::async_write(socket_, net::buffer(out_),
                     [self = shared_from_this(), next](boost::system::error_code ec, size_t) {
                       if (ec) return self->failWith(errorText(ec));
                       ((*self).*next)();
                     });
  }

  void receive(size_t n, Step next) {
    in_.resize(n);
    net::async_read(socket_, net::buffer(in_), [self = shared_from_this(), next](boost::system::error_code ec, size_t) {
      if (ec) return self->failWith(errorText(ec));
      ((*self).*next)();
    });
  }

  void failWith(const std::string& why) { done_(fail("proxy: socks5: " + why)); }

  tcp::socket& socket_;
  std::string host_;
  uint16_t port_;
  std::optional<ProxyCredentials> credentials_;
  DialHandler done_;
  std::vector<uint8_t> out_;
  std::vector<uint8_t> in_;
};

}  // namespace

void asyncHTTPConnect(tcp::socket& socket, std::string host, uint16_t port, std::optional<ProxyCredentials> credentials,
                      DialHandler done) {
  std::make_shared<HTTPConnect>(socket, authority(host, port), std::move(credentials), std::move(done))->run();
}

void asyncSOCKS5Connect(tcp::socket& socket, std::string host, uint16_t port,
                        std::optional<ProxyCredentials> credentials, DialHandler done) {
  std::make_shared<SOCKS5Connect>(socket, std::move(host), port, std::move(credentials), std::move(done))->run();
}

}  // namespace quorbel::wsx

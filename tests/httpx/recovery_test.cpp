// No failure leaves a transport broken: every kind of failed send is
// followed, on the same engine and with the same settings (so over the same
// cached transport and pooled handles), by an ordinary send that succeeds —
// over HTTP/1.1 to the Beast server and over HTTP/2 to nginx.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "httpx/httpx.h"
#include "httpx/proxy_env.h"
#include "support/beast_server.h"
#include "support/process.h"
#include "support/servers.h"

namespace quorbel::httpx {
namespace {

using testing::BeastServer;

// A listening socket on a free loopback port; a holds its address.
int listenOnLoopback(int backlog, sockaddr_in& a) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::listen(fd, backlog);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return fd;
}

// A listener whose accept queue is full, so that a connect to it waits for
// an answer that never comes: the connect phase of a send, held open.
class FullBacklog {
 public:
  FullBacklog() : fd_(listenOnLoopback(0, a_)) {
    // The queue holds one connection that is never accepted.
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(filler_, reinterpret_cast<const sockaddr*>(&a_), sizeof a_);
  }
  ~FullBacklog() {
    ::close(filler_);
    ::close(fd_);
  }
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(ntohs(a_.sin_port)) + "/"; }

 private:
  sockaddr_in a_{};
  int fd_ = -1, filler_ = -1;
};

// Answers every connection at once with a line of plain text, as a server
// that does not speak TLS on the port the client took for a TLS one.
class PlainTextServer {
 public:
  PlainTextServer() {
    sockaddr_in a{};
    fd_ = listenOnLoopback(16, a);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      static constexpr std::string_view kText = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ::close(c)) (void)!::write(c, kText.data(), kText.size());
    });
  }
  ~PlainTextServer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept loop
    thread_.join();
    ::close(fd_);
  }
  PlainTextServer(const PlainTextServer&) = delete;
  PlainTextServer& operator=(const PlainTextServer&) = delete;

  std::string httpsURL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

class RecoveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    plain_ = std::make_unique<BeastServer>(false);
    tls_ = std::make_unique<BeastServer>(true);
    nginx_ = std::make_unique<testing_support::Nginx>();
    authProxy_ = std::make_unique<testing_support::Tinyproxy>("user", "pass");
  }
  static void TearDownTestSuite() {
    plain_.reset();
    tls_.reset();
    nginx_.reset();
    authProxy_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(nginx_->ready()) << nginx_->log();
    ASSERT_TRUE(authProxy_->ready()) << authProxy_->log();
  }

  // Runs the send and cancels it as soon as it is running, again and again
  // until it ends (a cancel before the execution exists is ignored).
  model::Response cancelled(const model::Request& req, const std::function<void()>& whenRunning) {
    auto pending = std::async(std::launch::async, [&] { return engine_.Do("victim", req); });
    whenRunning();
    while (pending.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) engine_.Cancel("victim");
    return pending.get();
  }

  static inline std::unique_ptr<BeastServer> plain_;
  static inline std::unique_ptr<BeastServer> tls_;
  static inline std::unique_ptr<testing_support::Nginx> nginx_;
  static inline std::unique_ptr<testing_support::Tinyproxy> authProxy_;
  Engine engine_;
};

TEST_F(RecoveryTest, EveryFailureLeavesTheTransportUsable) {
  const FullBacklog backlog;
  const PlainTextServer plainText;
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing_support::freePort()) + "/";
  struct Case {
    std::string name;
    std::string url;
    std::function<void(model::Request&)> prepare;  // may be empty
    std::string error;                             // a part of the error text; empty: no error
    bool cancel = false;
    bool needsVerification = false;  // only where certificates are checked
    std::string proxyEnv = {};       // HTTP(S)_PROXY for this case; loopback targets stay direct
  };
  auto timeout = [](int64_t ms) { return [ms](model::Request& r) { r.Settings.TimeoutMs = ms; }; };
  const std::vector<Case> cases = {
      {"unresolvable host", "http://nothing.invalid/", {}, "could not resolve host: nothing.invalid"},
      {"connection refused", closed, {}, "failed to connect to 127.0.0.1 port"},
      {"connection reset mid-response", plain_->url("/reset"), {}, "response body read incomplete"},
      {"certificate not trusted", tls_->url("/echo"), {}, "certificate", false, true},
      {"plain text on the TLS port", plainText.httpsURL(), {}, "SSL"},
      {"time limit while connecting", backlog.url(), timeout(200), "request timed out"},
      {"time limit while reading the body", plain_->url("/stall"), timeout(300),
       "response body read incomplete: deadline exceeded"},
      {"cancel while connecting", backlog.url(), {}, "request cancelled", true},
      {"cancel while reading the body", plain_->url("/stall"), {}, "response body read incomplete: cancelled", true},
      {"proxy that refuses", "http://upstream.test/", {}, "failed to connect to 127.0.0.1 port", false, false, closed},
      {"proxy that answers 407", "https://upstream.test/", {}, "407", false, false, "http://" + authProxy_->addr()},
      {"redirect limit", plain_->url("/redirect?n=5"),
       [](model::Request& r) {
         r.Settings.FollowRedirects = true;
         r.Settings.MaxRedirects = 2;
       },
       "stopped after 2 redirects"},
      {"body over the 64 MiB cap", plain_->url("/bytes?n=67108865&fill=binary"), {}, ""},
      {"unsupported scheme", "ftp://127.0.0.1/x", {}, "unsupported protocol scheme"},
      {"bad header value", plain_->url("/echo"),
       [](model::Request& r) {
         r.Headers = std::vector<model::KV>{{true, "X-Bad", "a\r\nb"}};
       },
       "invalid header field value"},
  };
  struct Follow {
    std::string name;
    std::string url;
    bool insecure;
    std::string proto, body;
  };
  const std::vector<Follow> follows = {
      {"HTTP/1.1", plain_->url("/slow?ms=1"), false, "HTTP/1.1", "done"},
      {"HTTP/2", nginx_->url("/"), true, "HTTP/2.0", "hello over h2"},
  };
  for (const auto& f : follows) {
    for (const auto& c : cases) {
      if (c.needsVerification && f.insecure) continue;
      SCOPED_TRACE(f.name + ": " + c.name);
      testing::ProxyEnv env;
      if (!c.proxyEnv.empty()) {
        env.set("HTTP_PROXY", c.proxyEnv);
        env.set("HTTPS_PROXY", c.proxyEnv);
      }
      model::Request failing;
      failing.URL = c.url;
      failing.Settings.InsecureSkipVerify = f.insecure;
      if (c.prepare) c.prepare(failing);
      model::Response failed;
      if (!c.cancel) {
        failed = engine_.Do("victim", failing);
      } else if (c.url == backlog.url()) {
        failed = cancelled(failing, [] {});
      } else {
        const int before = plain_->partialBodies();
        failed = cancelled(failing, [&] { ASSERT_TRUE(plain_->waitForPartialBodiesRead(before + 1)); });
      }
      if (c.error.empty()) {
        EXPECT_EQ(failed.Error, "");
        EXPECT_TRUE(failed.BodyTruncated);
      } else {
        EXPECT_NE(failed.Error.find(c.error), std::string::npos) << failed.Error;
      }

      model::Request ordinary;
      ordinary.URL = f.url;
      ordinary.Settings.InsecureSkipVerify = f.insecure;
      auto ok = engine_.Do("next", ordinary);
      EXPECT_EQ(ok.Error, "");
      EXPECT_EQ(ok.Status, 200);
      EXPECT_EQ(ok.Proto, f.proto);
      EXPECT_EQ(ok.BodyText, f.body);
    }
  }
}

}  // namespace
}  // namespace quorbel::httpx

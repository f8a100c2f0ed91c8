// The engine over TLS and through real proxies: server names and
// verification, HTTP CONNECT (tinyproxy) and SOCKS5 (microsocks) tunnels.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/process.h"
#include "support/servers.h"
#include "support/tls.h"
#include "support/ws_peer.h"
#include "wsx/recorder.h"
#include "wsx/wsx.h"

using namespace quorbel;
using wsx_testing::bearerAuth;
using wsx_testing::contains;
using wsx_testing::errorOf;
using wsx_testing::lines;
using wsx_testing::Recorder;
using wsx_testing::row;
using wsx_testing::WsPeer;
using wsx_testing::wsRequest;

namespace {

// ---- a TLS WebSocket server ----------------------------------------------------------

class TLSPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cert_ = new testing_support::TestCert(testing_support::makeSelfSignedCert("localhost"));
  }
  static void TearDownTestSuite() { delete cert_; }

  std::string connect(const std::string& id, const model::Request& req) { return errorOf(engine_.Connect(id, req)); }

  static testing_support::TestCert* cert_;
  Recorder rec_;
  WsPeer peer_{cert_};
  wsx::Engine engine_{rec_};
};
testing_support::TestCert* TLSPeerTest::cert_ = nullptr;

TEST_F(TLSPeerTest, VerificationAndServerName) {
  std::string port = std::to_string(peer_.port());
  struct Case {
    std::string url;
    bool insecure;
    std::string wantConnected;
    bool wantSNI;  // an address is never sent as a server name
    std::string wantErrorPrefix;
  } cases[] = {
      {"wss://localhost:" + port + "/headers", true, "wss://localhost:" + port + "/headers", true, ""},
      {"https://127.0.0.1:" + port + "/headers", true, "wss://127.0.0.1:" + port + "/headers", false, ""},
      {"wss://localhost:" + port + "/headers", false, "", false, "tls: certificate verify failed: self"},
      {"wss://127.0.0.1:" + port + "/headers", false, "", false, "tls: certificate verify failed: self"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + (c.insecure ? " insecure" : " verified"));
    std::string id = "tls" + std::to_string(n++);
    auto req = wsRequest(c.url);
    req.Settings.InsecureSkipVerify = c.insecure;
    std::string err = connect(id, req);
    if (!c.wantErrorPrefix.empty()) {
      EXPECT_EQ(err.rfind(c.wantErrorPrefix, 0), 0u) << err;
      EXPECT_EQ(rec_.statuses(id).back().Error, err);
      continue;
    }
    ASSERT_EQ(err, "");
    EXPECT_EQ(rec_.trail(id).at(2), "system: connected to " + c.wantConnected);
    auto first = rec_.waitMessage(id, "in");
    ASSERT_TRUE(first);
    auto got = lines(first->Text);
    EXPECT_EQ(contains(got, "sni=localhost"), c.wantSNI) << first->Text;
    ASSERT_TRUE(engine_.Send(id, "over tls"));
    EXPECT_TRUE(rec_.waitTrail(id, "in: over tls"));
  }
}

TEST_F(TLSPeerTest, ServerEndsTheSession) {
  const std::pair<std::string, std::string> cases[] = {
      {"/drop", "error: websocket: close 1006 (abnormal closure): unexpected EOF"},
      // The peer stays silent after the bad frame; the session ends anyway.
      {"/reserved", "error: websocket: the WebSocket frame contained an illegal opcode"},
      {"/huge", "error: websocket: read limit exceeded"},
  };
  for (const auto& [path, wantLast] : cases) {
    SCOPED_TRACE(path);
    auto req = wsRequest(peer_.url(path, "localhost"));
    req.Settings.InsecureSkipVerify = true;
    ASSERT_EQ(connect(path, req), "");
    ASSERT_TRUE(rec_.waitClosed(path));
    auto trail = rec_.trail(path);
    EXPECT_EQ(trail[trail.size() - 2], wantLast);
    EXPECT_EQ(trail.back(), "status: closed");
    EXPECT_FALSE(engine_.IsConnected(path));
  }
}

// ---- real proxies ------------------------------------------------------------------

// Starts a proxy program and waits until it listens.
std::unique_ptr<testing_support::ExternalPeer> startProxy(std::vector<std::string> argv, uint16_t port) {
  auto p = std::make_unique<testing_support::ExternalPeer>(std::move(argv));
  if (!p->started() || !testing_support::ExternalPeer::waitForPort(port)) return nullptr;
  return p;
}

class TinyproxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    open_ = new testing_support::Tinyproxy();
    auth_ = new testing_support::Tinyproxy("user", "pass");
  }
  static void TearDownTestSuite() {
    delete open_;
    delete auth_;
  }
  void SetUp() override { ASSERT_TRUE(open_->ready() && auth_->ready()) << "tinyproxy did not start"; }

  static testing_support::Tinyproxy* open_;
  static testing_support::Tinyproxy* auth_;
  Recorder rec_;
  WsPeer plain_;
  WsPeer tls_{&cert()};
  wsx::Engine engine_{rec_};

  static const testing_support::TestCert& cert() {
    static const auto c = testing_support::makeSelfSignedCert("localhost");
    return c;
  }
};
testing_support::Tinyproxy* TinyproxyTest::open_ = nullptr;
testing_support::Tinyproxy* TinyproxyTest::auth_ = nullptr;

TEST_F(TinyproxyTest, HTTPConnectTunnel) {
  std::string open = "http://" + open_->addr();
  std::string auth = auth_->addr();
  std::string target = "127.0.0.1:" + std::to_string(plain_.port());
  struct Case {
    std::string name;
    std::string url;
    std::string proxy;
    std::string wantError;
  } cases[] = {
      {"plain target", plain_.url("/headers"), open, ""},
      {"TLS target, server name intact", tls_.url("/headers", "localhost"), open, ""},
      {"credentials from the proxy URL", plain_.url("/headers"), "http://user:pass@" + auth, ""},
      {"upper-case scheme", plain_.url("/headers"), "HTTP://user:pass@" + auth, ""},
      {"credentials missing", plain_.url("/headers"), "http://" + auth,
       "proxy: CONNECT " + target + ": 407 Proxy Authentication Required"},
      {"wrong password", plain_.url("/headers"), "http://user:nope@" + auth,
       "proxy: CONNECT " + target + ": 401 Unauthorized"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "tp" + std::to_string(n++);
    auto req = wsRequest(c.url);
    req.Settings.Proxy = c.proxy;
    req.Settings.InsecureSkipVerify = true;
    req.Auth = bearerAuth("through");
    EXPECT_EQ(errorOf(engine_.Connect(id, req)), c.wantError);
    if (!c.wantError.empty()) {
      EXPECT_EQ(rec_.trail(id), (std::vector<std::string>{"status: connecting", "status: error"}));
      continue;
    }
    auto first = rec_.waitMessage(id, "in");
    ASSERT_TRUE(first);
    EXPECT_TRUE(contains(lines(first->Text), "Authorization: Bearer through")) << first->Text;
    if (c.url.starts_with("wss")) {
      EXPECT_TRUE(contains(lines(first->Text), "sni=localhost")) << first->Text;
    }
    ASSERT_TRUE(engine_.Send(id, "tunnelled"));
    EXPECT_TRUE(rec_.waitTrail(id, "in: tunnelled"));
    EXPECT_TRUE(engine_.Disconnect(id));
  }
}

class MicrosocksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    openPort_ = testing_support::freePort();
    authPort_ = testing_support::freePort();
    open_ =
        startProxy({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(openPort_)}, openPort_).release();
    auth_ = startProxy(
                {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(authPort_), "-u", "user", "-P", "pass"},
                authPort_)
                .release();
  }
  static void TearDownTestSuite() {
    delete open_;
    delete auth_;
  }
  void SetUp() override { ASSERT_TRUE(open_ && auth_) << "microsocks did not start"; }

  static uint16_t openPort_, authPort_;
  static testing_support::ExternalPeer* open_;
  static testing_support::ExternalPeer* auth_;
  Recorder rec_;
  WsPeer plain_;
  wsx::Engine engine_{rec_};
};
uint16_t MicrosocksTest::openPort_ = 0;
uint16_t MicrosocksTest::authPort_ = 0;
testing_support::ExternalPeer* MicrosocksTest::open_ = nullptr;
testing_support::ExternalPeer* MicrosocksTest::auth_ = nullptr;

TEST_F(MicrosocksTest, SOCKS5Tunnel) {
  std::string open = "socks5://127.0.0.1:" + std::to_string(openPort_);
  std::string auth = "127.0.0.1:" + std::to_string(authPort_);
  struct Case {
    std::string name;
    std::string url;
    std::string proxy;
    std::string wantError;
  } cases[] = {
      {"address target", plain_.url("/headers"), open, ""},
      {"name target, resolved by the proxy", plain_.url("/headers", "localhost"), open, ""},
      {"user name and password", plain_.url("/headers"), "socks5://user:pass@" + auth, ""},
      {"credentials missing", plain_.url("/headers"), "socks5://" + auth,
       "proxy: socks5: no acceptable authentication methods"},
      {"wrong password", plain_.url("/headers"), "socks5://user:nope@" + auth,
       "proxy: socks5: user name and password authentication failed"},
      {"nothing listens at the target", "ws://127.0.0.1:" + std::to_string(testing_support::freePort()) + "/", open,
       "proxy: socks5: connection refused"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "sx" + std::to_string(n++);
    auto req = wsRequest(c.url);
    req.Settings.Proxy = c.proxy;
    req.Headers = std::vector{row("X-Through", "socks")};
    EXPECT_EQ(errorOf(engine_.Connect(id, req)), c.wantError);
    if (!c.wantError.empty()) {
      EXPECT_EQ(rec_.trail(id), (std::vector<std::string>{"status: connecting", "status: error"}));
      continue;
    }
    auto first = rec_.waitMessage(id, "in");
    ASSERT_TRUE(first);
    EXPECT_TRUE(contains(lines(first->Text), "X-Through: socks")) << first->Text;
    ASSERT_TRUE(engine_.Send(id, "tunnelled"));
    EXPECT_TRUE(rec_.waitTrail(id, "in: tunnelled"));
    EXPECT_TRUE(engine_.Disconnect(id));
  }
}

}  // namespace

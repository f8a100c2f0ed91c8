// The engine over TLS and through real proxies: server names and
// verification, HTTP CONNECT (tinyproxy; squid with Basic and Digest proxy
// auth) and SOCKS5 (microsocks) tunnels.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "httpx/proxy_env.h"
#include "support/peer.h"
#include "support/process.h"
#include "support/servers.h"
#include "support/squid.h"
#include "support/tls.h"
#include "support/ws_peer.h"
#include "wsx/dialers.h"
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
  // The self-signed certificate for localhost is made once per suite and shared by every fixture;
  // it exists before any fixture is built, because each fixture's peer_ is constructed from cert_.
  static void SetUpTestSuite() {
    cert_ = new testing_support::TestCert(testing_support::makeSelfSignedCert("localhost"));
  }
  // Runs after the suite's last test, when no peer still refers to the certificate.
  static void TearDownTestSuite() { delete cert_; }

  // Gives the connect's error text, empty on success, so every case compares plain strings.
  std::string connect(const std::string& id, const model::Request& req) { return errorOf(engine_.Connect(id, req)); }

  static testing_support::TestCert* cert_;
  Recorder rec_;
  WsPeer peer_{cert_};
  // Declared after rec_, so the recorder the engine reports to is constructed first and, as
  // members are destroyed in reverse order, outlives the engine.
  wsx::Engine engine_{rec_};
};
testing_support::TestCert* TLSPeerTest::cert_ = nullptr;

// A verified connect to the self-signed peer fails whatever the host. An insecure one succeeds,
// and the peer's first message tells whether a server name came with the TLS hello.
TEST_F(TLSPeerTest, VerificationAndServerName) {
  std::string port = std::to_string(peer_.port());
  struct Case {
    std::string url;
    bool insecure;
    std::string wantConnected;
    bool wantSNI;  // an address is never sent as a server name
    // Empty means the connect must succeed; otherwise the error text must begin with this.
    std::string wantErrorPrefix;
  } cases[] = {
      {"wss://localhost:" + port + "/headers", true, "wss://localhost:" + port + "/headers", true, ""},
      {"https://127.0.0.1:" + port + "/headers", true, "wss://127.0.0.1:" + port + "/headers", false, ""},
      {"wss://localhost:" + port + "/headers", false, "", false, "tls: certificate verify failed: self"},
      {"wss://127.0.0.1:" + port + "/headers", false, "", false, "tls: certificate verify failed: self"},
  };
  // n numbers the session ids (tls0, tls1, …), so the recorder's per-session logs of the cases
  // never mix.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + (c.insecure ? " insecure" : " verified"));
    std::string id = "tls" + std::to_string(n++);
    auto req = wsRequest(c.url);
    req.Settings.InsecureSkipVerify = c.insecure;
    std::string err = connect(id, req);
    if (!c.wantErrorPrefix.empty()) {
      // rfind(prefix, 0) returns 0 only when err starts with the prefix, so this is a prefix test;
      // the last status event must carry the very same text.
      EXPECT_EQ(err.rfind(c.wantErrorPrefix, 0), 0u) << err;
      EXPECT_EQ(rec_.statuses(id).back().Error, err);
      // A failing case skips the echo checks below.
      continue;
    }
    ASSERT_EQ(err, "");
    // The trail begins "status: connecting", "status: open", then the connected line, so index 2
    // is the URL the engine reports. The https URL of the second case appears there as wss.
    EXPECT_EQ(rec_.trail(id).at(2), "system: connected to " + c.wantConnected);
    // The /headers peer sends the handshake's details as its first message; "sni=localhost" is
    // among its lines only when a server name was sent.
    auto first = rec_.waitMessage(id, "in");
    ASSERT_TRUE(first);
    auto got = lines(first->Text);
    EXPECT_EQ(contains(got, "sni=localhost"), c.wantSNI) << first->Text;
    // The echo of a sent text shows the session carries data both ways after the TLS handshake.
    ASSERT_TRUE(engine_.Send(id, "over tls"));
    EXPECT_TRUE(rec_.waitTrail(id, "in: over tls"));
  }
}

// Each path makes the peer end a session in its own way; the trail then ends with the reason,
// followed by the closed status.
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
    // The path doubles as the session id, so each case has its own trail.
    ASSERT_EQ(connect(path, req), "");
    ASSERT_TRUE(rec_.waitClosed(path));
    auto trail = rec_.trail(path);
    // Safe to index size() - 2: the connect succeeded and waitClosed saw "status: closed", so the
    // trail holds at least the opening entries and the close.
    EXPECT_EQ(trail[trail.size() - 2], wantLast);
    EXPECT_EQ(trail.back(), "status: closed");
    EXPECT_FALSE(engine_.IsConnected(path));
  }
}

// ---- real proxies ------------------------------------------------------------------

// Starts a proxy program and waits until it listens.
std::unique_ptr<testing_support::ExternalPeer> startProxy(std::vector<std::string> argv, uint16_t port) {
  // Returns nullptr if the program did not start or its port never began listening, so callers
  // only need to test the pointer.
  auto p = std::make_unique<testing_support::ExternalPeer>(std::move(argv));
  if (!p->started() || !testing_support::ExternalPeer::waitForPort(port)) return nullptr;
  return p;
}

class TinyproxyTest : public ::testing::Test {
 protected:
  // Two tinyproxy instances serve the whole suite: one open, one that demands the user name and
  // password given here.
  static void SetUpTestSuite() {
    open_ = new testing_support::Tinyproxy();
    auth_ = new testing_support::Tinyproxy("user", "pass");
  }
  static void TearDownTestSuite() {
    delete open_;
    delete auth_;
  }
  // Every test fails at once if either proxy is not ready.
  void SetUp() override { ASSERT_TRUE(open_->ready() && auth_->ready()) << "tinyproxy did not start"; }

  static testing_support::Tinyproxy* open_;
  static testing_support::Tinyproxy* auth_;
  Recorder rec_;
  WsPeer plain_;
  // cert() is a function-local static, made on first use, so it exists before this member is built
  // and outlives every fixture.
  WsPeer tls_{&cert()};
  wsx::Engine engine_{rec_};

  static const testing_support::TestCert& cert() {
    static const auto c = testing_support::makeSelfSignedCert("localhost");
    return c;
  }
};
testing_support::Tinyproxy* TinyproxyTest::open_ = nullptr;
testing_support::Tinyproxy* TinyproxyTest::auth_ = nullptr;

// Each case tunnels through tinyproxy; refusals surface as the CONNECT's status line, prefixed by
// the target it asked for.
TEST_F(TinyproxyTest, HTTPConnectTunnel) {
  std::string open = "http://" + open_->addr();
  std::string auth = auth_->addr();
  // The host:port the CONNECT names for the plain peer, which the failure texts repeat.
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
    // A bearer token in the request's own auth must pass through the tunnel to the target, seen as
    // the Authorization line the peer reports.
    req.Auth = bearerAuth("through");
    EXPECT_EQ(errorOf(engine_.Connect(id, req)), c.wantError);
    if (!c.wantError.empty()) {
      // A refused CONNECT leaves only connecting and error in the trail: no open status and no
      // connected line.
      EXPECT_EQ(rec_.trail(id), (std::vector<std::string>{"status: connecting", "status: error"}));
      continue;
    }
    auto first = rec_.waitMessage(id, "in");
    ASSERT_TRUE(first);
    EXPECT_TRUE(contains(lines(first->Text), "Authorization: Bearer through")) << first->Text;
    // Only TLS targets are checked for the server name, showing TLS runs end to end inside the
    // tunnel with the name intact.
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
  // Free ports are picked first so each microsocks is told where to listen and then waited for on
  // that port. release() hands ownership to the raw statics deleted in teardown. A failed start
  // leaves a null that SetUp turns into a failure of every test.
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
  // Both proxies must have started and be listening.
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

// The same tunnel checks over SOCKS5. Failures carry the proxy's own reason, and a name target is
// passed on for the proxy to resolve.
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
    // A custom header must reach the peer unchanged through the tunnel.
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

// ---- proxy credentials: squid ------------------------------------------------------

class SquidTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Squid is optional: without it squid_ stays null and SetUp skips every test. The password
    // holds a space.
    if (testing_support::Squid::installed()) squid_ = new testing_support::Squid("alice", "pw s3cret");
  }
  static void TearDownTestSuite() { delete squid_; }
  void SetUp() override {
    if (!squid_) GTEST_SKIP() << "no squid at /usr/sbin/squid";
    // Squid's log is printed if it did not get ready.
    ASSERT_TRUE(squid_->ready()) << squid_->log();
  }

  static testing_support::Squid* squid_;
  Recorder rec_;
  WsPeer plain_;
  WsPeer tls_{&cert()};
  wsx::Engine engine_{rec_};

  static const testing_support::TestCert& cert() {
    static const auto c = testing_support::makeSelfSignedCert("localhost");
    return c;
  }
};
testing_support::Squid* SquidTest::squid_ = nullptr;

TEST_F(SquidTest, ProxyCredentials) {
  const std::string proxy = "http://" + squid_->addr();
  // The space in the password is percent-encoded here, so the credentials only match if the URL's
  // password is decoded.
  const std::string withRight = "http://alice:pw%20s3cret@" + squid_->addr();
  const std::string withWrong = "http://alice:nope@" + squid_->addr();
  // The one refusal text every failing case expects; it names the plain peer's address as the
  // CONNECT target.
  const std::string refused =
      "proxy: CONNECT 127.0.0.1:" + std::to_string(plain_.port()) + ": 407 Proxy Authentication Required";
  using PA = std::optional<model::ProxyAuth>;
  struct Case {
    std::string name;
    std::string proxy;
    PA auth;
    bool tls;
    std::string wantError;
  } cases[] = {
      {"basic", proxy, PA({"basic", "alice", "pw s3cret"}), false, ""},
      {"digest", proxy, PA({"digest", "alice", "pw s3cret"}), false, ""},
      {"digest, TLS target", proxy, PA({"digest", "alice", "pw s3cret"}), true, ""},
      {"basic, wrong password", proxy, PA({"basic", "alice", "nope"}), false, refused},
      {"digest, wrong password", proxy, PA({"digest", "alice", "nope"}), false, refused},
      {"no credentials", proxy, std::nullopt, false, refused},
      {"credentials in the proxy URL", withRight, std::nullopt, false, ""},
      {"settings win over the URL's", withWrong, PA({"digest", "alice", "pw s3cret"}), false, ""},
      {"ntlm is for HTTP only", proxy, PA({"ntlm", "alice", "pw s3cret"}), false,
       "proxy: \"ntlm\" proxy auth is for HTTP requests only; WebSocket connections support basic and digest"},
      {"negotiate is for HTTP only", proxy, PA({"negotiate", "", ""}), false,
       "proxy: \"negotiate\" proxy auth is for HTTP requests only; WebSocket connections support basic and digest"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "sq" + std::to_string(n++);
    auto req = wsRequest(c.tls ? tls_.url("/headers", "localhost") : plain_.url("/headers"));
    req.Settings.Proxy = c.proxy;
    req.Settings.ProxyAuth = c.auth;
    req.Settings.InsecureSkipVerify = true;
    std::string err = errorOf(engine_.Connect(id, req));
    // For the TLS case a failed connect stops the case at once; every other case compares the
    // error with the one it expects.
    if (c.tls && c.wantError.empty()) {
      ASSERT_EQ(err, "") << squid_->log();
    } else {
      EXPECT_EQ(err, c.wantError) << squid_->log();
    }
    // Failing cases end after the error check.
    if (!c.wantError.empty()) continue;
    auto first = rec_.waitMessage(id, "in");
    ASSERT_TRUE(first);
    // The proxy's credentials stay with the proxy.
    EXPECT_EQ(first->Text.find("Proxy-Authorization"), std::string::npos) << first->Text;
    // The echo shows the tunnel carries data after authentication.
    ASSERT_TRUE(engine_.Send(id, "tunnelled"));
    EXPECT_TRUE(rec_.waitTrail(id, "in: tunnelled"));
    EXPECT_TRUE(engine_.Disconnect(id));
  }
}

// The environment's proxy takes the settings' credentials too; lab.test
// is 127.0.0.1 to squid, a name the proxy variables do not skip.
TEST_F(SquidTest, EnvironmentProxy) {
  // No Settings.Proxy is set below, so the proxy comes only from HTTP_PROXY, while the credentials
  // still come from the settings.
  quorbel::httpx::testing::ProxyEnv env;
  env.set("HTTP_PROXY", "http://" + squid_->addr());
  auto req = wsRequest(plain_.url("/headers", "lab.test"));
  req.Settings.ProxyAuth = model::ProxyAuth{"digest", "alice", "pw s3cret"};
  ASSERT_EQ(errorOf(engine_.Connect("env", req)), "") << squid_->log();
  EXPECT_TRUE(engine_.Disconnect("env"));
  // Only the password changes through the optional, so scheme and user stay digest and the same
  // user, and the second connect differs from the first only in the wrong password.
  req.Settings.ProxyAuth->Password = "nope";
  EXPECT_EQ(errorOf(engine_.Connect("env-wrong", req)),
            "proxy: CONNECT lab.test:" + std::to_string(plain_.port()) + ": 407 Proxy Authentication Required");
}

// A proxy that refuses the first CONNECT with a Digest challenge, either
// keeping the connection (the refusal has a body of known length) or
// closing it, and answers the next CONNECT with 200 and then closes: the
// handshake after it fails, past the proxy step. It keeps every request.
class DigestOnceProxy {
 public:
  // The zeroed sin_port binds port 0, so the kernel picks a free port, which getsockname reads
  // back. The serving thread starts last, after port_ is set.
  explicit DigestOnceProxy(bool keepAlive) : keepAlive_(keepAlive) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Joins the serving thread before closing the listener, so the thread never polls a closed
  // descriptor.
  ~DigestOnceProxy() {
    finish();
    ::close(listener_);
  }

  uint16_t port() const { return port_; }
  // Waits until the proxy is done; what it saw may be read after.
  void finish() {
    // joinable() is false after the first join, so the test may call finish() and the destructor
    // calls it again. Reading requests_ and connections_ after the join sees all of the thread's
    // writes.
    if (thread_.joinable()) thread_.join();
  }
  const std::vector<std::string>& requests() const { return requests_; }
  int connections() const { return connections_; }

 private:
  // Waits up to 5 s for fd to be readable.
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // True only when the descriptor became readable; a timeout or a poll error gives false.
    return ::poll(&p, 1, 5000) == 1;
  }
  int accept() {
    // Gives -1 if no connection arrives within 5 s; connections_ counts each accepted connection.
    if (!readable(listener_)) return -1;
    ++connections_;
    return ::accept(listener_, nullptr, nullptr);
  }
  // Reads until the blank line that ends the header block and keeps the whole text; false if the
  // peer goes quiet for 5 s or closes first.
  bool readRequest(int fd) {
    std::string r;
    char buf[1024];
    while (r.find("\r\n\r\n") == std::string::npos) {
      if (!readable(fd)) return false;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      r.append(buf, static_cast<size_t>(n));
    }
    requests_.push_back(std::move(r));
    return true;
  }
  // MSG_NOSIGNAL keeps a send to a peer that already closed from raising SIGPIPE; the result is
  // ignored.
  static void send(int fd, const std::string& text) { (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

  void serve() {
    int fd = accept();
    // On failure the descriptor is closed only when one was accepted, since && short-circuits
    // before ::close for -1.
    if (fd < 0 || !readRequest(fd)) return (void)(fd >= 0 && ::close(fd));
    const std::string body = "proxy authentication required\n";
    // The 407 offers Basic and Digest. With keepAlive, a Content-Length lets the client read past
    // the body and reuse the connection; otherwise the proxy announces the close.
    send(fd,
         "HTTP/1.1 407 Proxy Authentication Required\r\n"
         "Proxy-Authenticate: Basic realm=\"lab\"\r\n"
         "Proxy-Authenticate: Digest realm=\"lab\", nonce=\"n0nce\", qop=\"auth\", algorithm=MD5\r\n" +
             std::string(keepAlive_ ? "Content-Length: " + std::to_string(body.size()) : "Connection: close") +
             "\r\n\r\n" + body);
    // In the closed variant the retry must arrive on a second connection.
    if (!keepAlive_) {
      ::close(fd);
      fd = accept();
      if (fd < 0) return;
    }
    // Answers the authenticated CONNECT with 200 and closes at once, so the WebSocket handshake
    // inside the tunnel fails after the proxy step has passed.
    if (readRequest(fd)) send(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    ::close(fd);
  }

  bool keepAlive_;
  int listener_ = -1;
  uint16_t port_ = 0;
  int connections_ = 0;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The Digest answer goes on the connection that carried the refusal when
// the proxy keeps it, else on a new one.
TEST(ProxyDigest, SecondConnectOnTheSameOrANewConnection) {
  // Runs once for a proxy that keeps the refused connection and once for one that closes it.
  for (bool keepAlive : {true, false}) {
    SCOPED_TRACE(keepAlive ? "kept alive" : "closed");
    DigestOnceProxy proxy(keepAlive);
    Recorder rec;
    wsx::Engine engine(rec);
    // This proxy never dials the target; the address only appears in the CONNECT line.
    auto req = wsRequest("ws://127.0.0.1:9/");
    req.Settings.Proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
    req.Settings.ProxyAuth = model::ProxyAuth{"digest", "alice", "pw"};
    std::string err = errorOf(engine.Connect("d", req));
    proxy.finish();
    // An error from the handshake step shows the Digest retry got past the proxy.
    EXPECT_EQ(err.rfind("websocket handshake: ", 0), 0u) << err;
    ASSERT_EQ(proxy.requests().size(), 2u);
    // One connection when the refusal's connection was reused, two when the proxy closed it.
    EXPECT_EQ(proxy.connections(), keepAlive ? 1 : 2);
    // The first CONNECT carries no credentials; the second answers the Digest challenge with its
    // realm and nonce, and a nonce count of 1.
    EXPECT_EQ(proxy.requests()[0].find("Proxy-Authorization"), std::string::npos) << proxy.requests()[0];
    const std::string& second = proxy.requests()[1];
    EXPECT_EQ(second.rfind("CONNECT 127.0.0.1:9 HTTP/1.1\r\n", 0), 0u) << second;
    for (const char* part : {"Proxy-Authorization: Digest username=\"alice\", realm=\"lab\", nonce=\"n0nce\"",
                             "uri=\"127.0.0.1:9\"", "algorithm=MD5", "qop=auth, nc=00000001, cnonce=\""})
      EXPECT_NE(second.find(part), std::string::npos) << part << " in\n" << second;
  }
}

// ---- proxy challenges ------------------------------------------------------------------

TEST(ProxyChallenges, ParsesEveryChallengeOfAField) {
  // The commas inside quotes stay in the value, the escaped quote is unescaped, schemes come out
  // lower-cased, extra spaces are skipped and a bare scheme has no params.
  auto got = wsx::parseChallenges(
      R"(Basic realm="a, b", Digest realm="lab", nonce="n\"1", qop="auth,auth-int", stale=FALSE,  NTLM)");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].scheme, "basic");
  EXPECT_EQ(got[0].param("realm"), "a, b");
  EXPECT_EQ(got[1].scheme, "digest");
  EXPECT_EQ(got[1].param("realm"), "lab");
  EXPECT_EQ(got[1].param("nonce"), "n\"1");
  EXPECT_EQ(got[1].param("qop"), "auth,auth-int");
  EXPECT_EQ(got[1].param("stale"), "FALSE");
  EXPECT_EQ(got[2].scheme, "ntlm");
  EXPECT_TRUE(got[2].params.empty());
}

// The published examples (RFC 2617 3.5 and RFC 7616 3.9.1, method GET):
// the answer's response must be theirs, for the strongest challenge offered.
TEST(ProxyChallenges, DigestAnswers) {
  // The challenge parameters and the client nonces are fixed, so each expected response is a fixed
  // value.
  const std::string rfc7616 =
      R"(realm="http-auth@example.org", qop="auth, auth-int", nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", )"
      R"(opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS")";
  const std::string rfc2617 =
      R"(Digest realm="testrealm@host.com", qop="auth,auth-int", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
      R"(opaque="5ccc069c403ebaf9f0171e9517f40e41")";
  const std::string cnonce7616 = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
  struct Case {
    std::string name;
    std::string field;
    std::string cnonce;
    std::string want;  // a part of the answer; empty: no answer
  } cases[] = {
      {"MD5 and SHA-256 offered: SHA-256",
       "Digest " + rfc7616 + ", algorithm=MD5, Digest " + rfc7616 + ", algorithm=SHA-256", cnonce7616,
       R"(response="753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1")"},
      {"MD5", "Digest " + rfc7616 + ", algorithm=MD5", cnonce7616, R"(response="8ca523f5e9506fed4657c9700eebdbec")"},
      {"no algorithm named: MD5, after a Basic challenge", "Basic realm=\"x, y\", " + rfc2617, "0a4f113b",
       R"(response="6629fae49393a05397450978507c4ef1", qop=auth, nc=00000001, cnonce="0a4f113b")"},
      {"opaque echoed", rfc2617, "0a4f113b", R"(opaque="5ccc069c403ebaf9f0171e9517f40e41")"},
      {"no qop offered: none sent", R"(Digest realm="r", nonce="n")", "c", "Digest username="},
      {"only an algorithm we lack", "Digest " + rfc7616 + ", algorithm=SHA-512-256", cnonce7616, ""},
      {"only Basic", R"(Basic realm="r")", "c", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two challenge sets expect differently capitalised passwords; the realm in the field
    // decides which one is used.
    bool mufasa7616 = c.field.find("http-auth@example.org") != std::string::npos;
    wsx::ProxyCredentials who{"Mufasa", mufasa7616 ? "Circle of Life" : "Circle Of Life", true};
    // The answer is built for method GET and the given URI with the fixed client nonce; it is an
    // error result when no offered challenge can be answered, as with only Basic or only an
    // unsupported algorithm.
    auto got = wsx::digestAnswer(wsx::parseChallenges(c.field), who, "GET", "/dir/index.html", c.cnonce);
    if (c.want.empty()) {
      // Dereferencing here only prints an answer that came back when none was expected.
      EXPECT_FALSE(got) << *got;
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_NE(got->find(c.want), std::string::npos) << *got;
    // A challenge without qop must give an answer without qop and nc.
    if (c.name.starts_with("no qop")) {
      EXPECT_EQ(got->find("qop="), std::string::npos) << *got;
      EXPECT_EQ(got->find("nc="), std::string::npos) << *got;
    }
  }
}

}  // namespace

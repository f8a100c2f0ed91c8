// The engine against the distribution's own servers: nginx for HTTP/2 over
// TLS, tinyproxy as a real HTTP proxy (fixed in the settings and taken from
// the environment).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/httptext.h"
#include "httpx/httpx.h"
#include "httpx/proxy_env.h"
#include "support/beast_server.h"
#include "support/servers.h"

namespace quorbel::httpx {
namespace {

using model::KV;
using Strings = std::vector<std::string>;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

model::Request get(std::string url) {
  model::Request r;
  r.URL = std::move(url);
  return r;
}

// Every value under exactly this key, in header order; a response without headers gives an empty
// list. The key must be given in canonical form.
std::vector<std::string> valuesOf(const model::Response& r, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& kv : r.Headers.value_or(std::vector<KV>{}))
    if (kv.Key == key) out.push_back(kv.Value);
  return out;
}

// ---- nginx: HTTP/2 over TLS ----------------------------------------------------------

class NginxTest : public ::testing::Test {
 protected:
  // One nginx serves the whole suite; SetUp then fails each test with the server's log if it did
  // not start.
  static void SetUpTestSuite() { nginx_ = std::make_unique<testing_support::Nginx>(); }
  static void TearDownTestSuite() { nginx_.reset(); }
  void SetUp() override { ASSERT_TRUE(nginx_->ready()) << nginx_->log(); }

  static std::string url(const std::string& path) { return nginx_->url(path); }

  static inline std::unique_ptr<testing_support::Nginx> nginx_;
  // gtest builds a new fixture for each test, so each test starts with its own Engine; connection
  // reuse can only be seen within a single test.
  Engine engine_;
};

TEST_F(NginxTest, Http2OverTLS) {
  struct Case {
    std::string path;
    int64_t status;
    std::string statusText;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/", 200, "OK", "hello over h2"},
      {"/teapot", 418, "I'm a teapot", "short and stout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    model::Request req = get(url(c.path));
    // Certificate checks are turned off for this server.
    req.Settings.InsecureSkipVerify = true;
    auto resp = engine_.Do("h2", req);
    ASSERT_EQ(resp.Error, "");
    EXPECT_EQ(resp.Proto, "HTTP/2.0");
    EXPECT_EQ(resp.Status, c.status);
    EXPECT_EQ(resp.StatusText, c.statusText);
    EXPECT_EQ(resp.BodyText, c.body);
    ASSERT_TRUE(resp.TLS.has_value());
    // TLS 1.2, where the standard suite names differ most from OpenSSL's own.
    EXPECT_EQ(resp.TLS->Version, "TLS 1.2");
    EXPECT_TRUE(resp.TLS->CipherSuite.starts_with("TLS_ECDHE_RSA_WITH_")) << resp.TLS->CipherSuite;
    // HTTP/2 names arrive in lower case and are shown in canonical form.
    EXPECT_EQ(valuesOf(resp, "Content-Type"), Strings{"text/plain"});
    ASSERT_EQ(valuesOf(resp, "Server").size(), 1u);
    EXPECT_TRUE(valuesOf(resp, "Server")[0].starts_with("nginx"));
    ASSERT_TRUE(resp.Headers.has_value());
    // Every key must already be in canonical form, and the keys must not decrease, so repeated
    // keys such as X-Multi end up next to each other.
    for (size_t i = 0; i < resp.Headers->size(); ++i) {
      const auto& key = (*resp.Headers)[i].Key;
      EXPECT_EQ(key, canonicalHeaderKey(key));
      if (i > 0) {
        EXPECT_LE((*resp.Headers)[i - 1].Key, key);
      }
    }
    // X-Multi is expected only on the 200 path.
    if (c.status == 200) {
      EXPECT_EQ(valuesOf(resp, "X-Multi"), (Strings{"one", "two"}));
    }
  }
}

// Both requests go through the same Engine. On the second one, zero connect and TLS times show
// that no new connection or handshake took place, yet the TLS details are still reported.
TEST_F(NginxTest, SecondRequestReusesTheConnection) {
  model::Request req = get(url("/"));
  req.Settings.InsecureSkipVerify = true;
  auto first = engine_.Do("one", req);
  auto second = engine_.Do("two", req);
  ASSERT_EQ(first.Error, "");
  ASSERT_EQ(second.Error, "");
  EXPECT_GT(first.Timings.TLSMs, 0);
  EXPECT_EQ(second.Timings.ConnectMs, 0);
  EXPECT_EQ(second.Timings.TLSMs, 0);
  EXPECT_TRUE(second.TLS.has_value());
  EXPECT_EQ(second.Proto, "HTTP/2.0");
}

// ---- tinyproxy: a real HTTP proxy -----------------------------------------------------

class TinyproxyTest : public ::testing::Test {
 protected:
  // One proxy and two backends, plain and TLS, shared by every test in the suite.
  static void SetUpTestSuite() {
    proxy_ = std::make_unique<testing_support::Tinyproxy>();
    plain_ = std::make_unique<testing::BeastServer>(false);
    tls_ = std::make_unique<testing::BeastServer>(true);
  }
  static void TearDownTestSuite() {
    proxy_.reset();
    plain_.reset();
    tls_.reset();
  }
  void SetUp() override { ASSERT_TRUE(proxy_->ready()) << log(); }

  static std::string log() { return proxy_->log(); }
  static std::string proxyAddr() { return proxy_->addr(); }

  static inline std::unique_ptr<testing_support::Tinyproxy> proxy_;
  static inline std::unique_ptr<testing::BeastServer> plain_;
  static inline std::unique_ptr<testing::BeastServer> tls_;
  Engine engine_;
};

TEST_F(TinyproxyTest, FixedProxyCarriesHttpAndHttps) {
  testing::ProxyEnv env;  // none from the environment
  model::Request http = get(plain_->url("/echo"));
  // Plain HTTP goes to the proxy as a forwarded request: the echo shows exactly one Via header
  // naming tinyproxy, and RemoteAddr is the proxy's address, not the backend's.
  http.Settings.Proxy = "http://" + proxyAddr();
  auto viaProxy = engine_.Do("fixed-http", http);
  ASSERT_EQ(viaProxy.Error, "");
  auto echo = testing::parseEcho(viaProxy.BodyText);
  ASSERT_EQ(echo.values("Via").size(), 1u) << viaProxy.BodyText;
  EXPECT_TRUE(contains(echo.values("Via")[0], "tinyproxy")) << echo.values("Via")[0];
  EXPECT_EQ(viaProxy.RemoteAddr, proxyAddr());

  // HTTPS through the same proxy is tunnelled. The proxy log shows a CONNECT to the TLS backend's
  // port, and TLS details are still reported.
  model::Request https = get(tls_->url("/echo"));
  https.Settings.Proxy = "http://" + proxyAddr();
  https.Settings.InsecureSkipVerify = true;
  auto tunnelled = engine_.Do("fixed-https", https);
  ASSERT_EQ(tunnelled.Error, "");
  EXPECT_EQ(tunnelled.Status, 200);
  EXPECT_TRUE(tunnelled.TLS.has_value());
  EXPECT_EQ(tunnelled.RemoteAddr, proxyAddr());
  EXPECT_TRUE(contains(log(), "CONNECT 127.0.0.1:" + std::to_string(tls_->port()))) << log();
}

TEST_F(TinyproxyTest, EnvironmentProxySparesLoopback) {
  struct Case {
    std::string name;
    std::string proxy;
  };
  // The environment proxy is given both as a URL and as a bare host:port; both forms must work.
  for (const auto& c : std::vector<Case>{{"URL", "http://" + proxyAddr()}, {"bare host and port", proxyAddr()}}) {
    SCOPED_TRACE(c.name);
    testing::ProxyEnv env;
    env.set("HTTP_PROXY", c.proxy);

    // A loopback target skips the environment proxy: no Via header, and RemoteAddr is the backend
    // itself.
    auto direct = engine_.Do("loopback", get(plain_->url("/echo")));
    ASSERT_EQ(direct.Error, "");
    EXPECT_TRUE(testing::parseEcho(direct.BodyText).values("Via").empty());
    EXPECT_EQ(direct.RemoteAddr, "127.0.0.1:" + std::to_string(plain_->port()));

    // A name the proxy answers itself, so nothing is looked up or left loopback.
    auto proxied = engine_.Do("named", get("http://tinyproxy.stats/"));
    ASSERT_EQ(proxied.Error, "");
    EXPECT_EQ(proxied.Status, 200);
    // The proxy answers this page itself, over HTTP/1.0.
    EXPECT_EQ(proxied.Proto, "HTTP/1.0");
    EXPECT_TRUE(contains(proxied.BodyText, "tinyproxy"));
    EXPECT_EQ(proxied.RemoteAddr, proxyAddr());
  }
}

}  // namespace
}  // namespace quorbel::httpx

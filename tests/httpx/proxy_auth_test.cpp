// Proxy credentials against a real proxy: squid asking for Basic or Digest,
// for plain targets (the request goes to the proxy) and TLS ones (a CONNECT
// tunnel), from the settings, from the proxy URL and from the environment.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "httpx/httpx.h"
#include "proxy_env.h"
#include "support/beast_server.h"
#include "support/squid.h"

namespace quorbel::httpx {
namespace {

class ProxyAuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testing_support::Squid::installed()) squid_ = std::make_unique<testing_support::Squid>("alice", "pw s3cret");
  }
  static void TearDownTestSuite() { squid_.reset(); }
  void SetUp() override {
    if (!squid_) GTEST_SKIP() << "no squid at /usr/sbin/squid";
    ASSERT_TRUE(squid_->ready()) << squid_->log();
  }

  static inline std::unique_ptr<testing_support::Squid> squid_;
  testing::BeastServer plain_{false};
  testing::BeastServer tls_{true};
  Engine engine_;
};

TEST_F(ProxyAuthTest, CredentialsReachTheProxy) {
  const std::string proxy = "http://" + squid_->addr();
  const std::string withRight = "http://alice:pw%20s3cret@" + squid_->addr();
  const std::string withWrong = "http://alice:nope@" + squid_->addr();
  using PA = std::optional<model::ProxyAuth>;
  struct Case {
    std::string name;
    std::string proxy;
    PA auth;
    bool tls;
    int64_t status;         // 0: the send fails
    std::string errorPart;  // part of the failure's text
  } cases[] = {
      {"basic", proxy, PA({"basic", "alice", "pw s3cret"}), false, 200, ""},
      {"digest", proxy, PA({"digest", "alice", "pw s3cret"}), false, 200, ""},
      {"basic, wrong password", proxy, PA({"basic", "alice", "nope"}), false, 407, ""},
      {"digest, wrong password", proxy, PA({"digest", "alice", "nope"}), false, 407, ""},
      {"no credentials", proxy, std::nullopt, false, 407, ""},
      {"credentials in the proxy URL", withRight, std::nullopt, false, 200, ""},
      {"settings win over a wrong URL", withWrong, PA({"digest", "alice", "pw s3cret"}), false, 200, ""},
      {"settings win over a right URL", withRight, PA({"basic", "alice", "nope"}), false, 407, ""},
      {"empty type: the URL's", withRight, PA({"", "alice", "nope"}), false, 200, ""},
      {"tunnel, basic", proxy, PA({"basic", "alice", "pw s3cret"}), true, 200, ""},
      {"tunnel, digest", proxy, PA({"digest", "alice", "pw s3cret"}), true, 200, ""},
      {"tunnel, wrong password", proxy, PA({"digest", "alice", "nope"}), true, 0, "407"},
      {"unknown type", proxy, PA({"hawk", "alice", "pw s3cret"}), false, 0, "unknown proxy auth type \"hawk\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Request req;
    req.URL = (c.tls ? tls_ : plain_).url("/echo");
    req.Settings.Proxy = c.proxy;
    req.Settings.ProxyAuth = c.auth;
    req.Settings.InsecureSkipVerify = true;
    auto resp = engine_.Do("proxy", req);
    if (c.status == 0) {
      EXPECT_NE(resp.Error.find(c.errorPart), std::string::npos) << resp.Error;
      continue;
    }
    ASSERT_EQ(resp.Error, "") << squid_->log();
    EXPECT_EQ(resp.Status, c.status) << resp.BodyText;
    if (c.status != 200) continue;
    // The credentials were the proxy's: none of them reaches the target.
    auto echo = testing::parseEcho(resp.BodyText);
    EXPECT_TRUE(echo.values("Proxy-Authorization").empty()) << resp.BodyText;
    EXPECT_TRUE(echo.values("Authorization").empty()) << resp.BodyText;
  }
}

// The environment's proxy takes the settings' credentials too. Loopback
// names never go through it; lab.test is 127.0.0.1 to squid only.
TEST_F(ProxyAuthTest, EnvironmentProxy) {
  testing::ProxyEnv env;
  env.set("HTTP_PROXY", "http://" + squid_->addr());
  for (const char* type : {"basic", "digest"}) {
    SCOPED_TRACE(type);
    model::Request req;
    req.URL = plain_.url("/echo", "lab.test");
    req.Settings.ProxyAuth = model::ProxyAuth{type, "alice", "pw s3cret"};
    auto resp = engine_.Do("env", req);
    ASSERT_EQ(resp.Error, "");
    EXPECT_EQ(resp.Status, 200) << resp.BodyText;
    req.Settings.ProxyAuth->Password = "nope";
    EXPECT_EQ(engine_.Do("env", req).Status, 407);
  }
}

}  // namespace
}  // namespace quorbel::httpx

// Negotiate (SPNEGO with Kerberos) against a real realm: a throw-away MIT
// KDC and Apache's mod_auth_gssapi, which accepts only a ticket for its
// service and logs whom the ticket named.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "httpx/httpx.h"
#include "support/apache.h"
#include "support/eventually.h"
#include "support/kerberos.h"

namespace quorbel::httpx {
namespace {

class NegotiateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kdc_ = std::make_unique<testing_support::Kdc>("alice-pw");
    if (kdc_->ready()) apache_ = std::make_unique<testing_support::NegotiateApache>(kdc_->serviceKeytab());
  }
  static void TearDownTestSuite() {
    apache_.reset();
    kdc_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(kdc_->ready()) << kdc_->log();
    ASSERT_TRUE(apache_->ready()) << apache_->log();
  }

  static model::Request negotiateGet(const std::string& query) {
    model::Request r;
    r.URL = apache_->url("/krb/index.txt?" + query);
    r.Auth.Type = "negotiate";
    return r;
  }

  static inline std::unique_ptr<testing_support::Kdc> kdc_;
  static inline std::unique_ptr<testing_support::NegotiateApache> apache_;
  Engine engine_;
};

TEST_F(NegotiateTest, AnswersWithTheTicketItIsGiven) {
  struct Case {
    std::string name;
    std::string ccache;
    std::string keytab;
    std::string defaultCache;  // KRB5CCNAME
    std::string user;          // as the server logged it
  };
  const std::vector<Case> cases = {
      {"ticket cache of the record", kdc_->ticketCache(), "", "", "alice"},
      {"cache written as FILE:", "FILE:" + kdc_->ticketCache(), "", "", "alice"},
      {"client keytab of the record", "", kdc_->clientKeytab(), "", "bob"},
      {"the environment's cache", "", "", "FILE:" + kdc_->ticketCache(), "alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string query = "as-" + std::to_string(&c - cases.data());
    testing_support::ScopedEnv env("KRB5CCNAME", c.defaultCache.empty() ? kdc_->dir() + "/none" : c.defaultCache);
    auto req = negotiateGet(query);
    req.Auth.CCache = c.ccache;
    req.Auth.Keytab = c.keytab;
    auto resp = engine_.Do("negotiate", req);
    ASSERT_EQ(resp.Error, "") << kdc_->log();
    EXPECT_EQ(resp.Status, 200) << apache_->log();
    EXPECT_EQ(resp.BodyText, "hello kerberos\n");
    EXPECT_EQ(resp.AuthScheme, "negotiate");
    const std::string line = "200 " + c.user + "@" + testing_support::Kdc::kRealm + " /krb/index.txt?" + query;
    EXPECT_TRUE(testing_support::eventually([&] { return apache_->accessLog().find(line) != std::string::npos; }))
        << apache_->accessLog();
  }
}

// MIT krb5 keeps the ticket cache's name per thread: executions at the same
// time, each with its own cache or keytab, each answer as their own user.
TEST_F(NegotiateTest, ConcurrentExecutionsKeepTheirOwnTickets) {
  testing_support::ScopedEnv env("KRB5CCNAME", kdc_->dir() + "/none");
  constexpr int kRounds = 8;
  auto as = [&](const std::string& user, int round) {
    auto req = negotiateGet(user + "-" + std::to_string(round));
    if (user == "alice")
      req.Auth.CCache = kdc_->ticketCache();
    else
      req.Auth.Keytab = kdc_->clientKeytab();
    return engine_.Do(user + std::to_string(round), req);
  };
  std::vector<model::Response> alice(kRounds), bob(kRounds);
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) bob[i] = as("bob", i);
  });
  for (int i = 0; i < kRounds; ++i) alice[i] = as("alice", i);
  other.join();
  for (const auto& [user, all] : {std::pair{"alice", &alice}, std::pair{"bob", &bob}}) {
    for (int i = 0; i < kRounds; ++i) {
      SCOPED_TRACE(std::string(user) + " " + std::to_string(i));
      EXPECT_EQ((*all)[i].Error, "");
      EXPECT_EQ((*all)[i].Status, 200);
      const std::string line = std::string("200 ") + user + "@" + testing_support::Kdc::kRealm + " /krb/index.txt?" +
                               user + "-" + std::to_string(i) + "\n";
      EXPECT_TRUE(testing_support::eventually([&] { return apache_->accessLog().find(line) != std::string::npos; }))
          << apache_->accessLog();
    }
  }
}

// A server that authenticates the connection, not the request: a later
// request rides on that connection only with the same tickets, or it
// would be made as the first request's user.
TEST_F(NegotiateTest, AuthenticatedConnectionServesOnlyTheSameTickets) {
  testing_support::ScopedEnv env("KRB5CCNAME", kdc_->dir() + "/none");
  struct Step {
    std::string name;
    std::string type;
    std::string ccache;
    std::string keytab;
    int64_t status;
    std::string user;  // as the server logged it; "-" for none
  };
  const std::vector<Step> steps = {
      {"alice", "negotiate", kdc_->ticketCache(), "", 200, "alice@QUORBEL.TEST"},
      {"alice again", "negotiate", kdc_->ticketCache(), "", 200, "alice@QUORBEL.TEST"},
      {"bob", "negotiate", "", kdc_->clientKeytab(), 200, "bob@QUORBEL.TEST"},
      {"no tickets", "negotiate", "", "", 401, "-"},
      {"no auth", "", "", "", 401, "-"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const std::string query = "step-" + std::to_string(&s - steps.data());
    model::Request req;
    req.URL = apache_->url("/bound/index.txt?" + query);
    req.Auth.Type = s.type;
    req.Auth.CCache = s.ccache;
    req.Auth.Keytab = s.keytab;
    auto resp = engine_.Do("bound", req);
    EXPECT_EQ(resp.Status, s.status) << resp.Error;
    EXPECT_EQ(resp.Proto, "HTTP/1.1");
    const std::string line = std::to_string(s.status) + " " + s.user + " /bound/index.txt?" + query + "\n";
    EXPECT_TRUE(testing_support::eventually([&] { return apache_->accessLog().find(line) != std::string::npos; }))
        << apache_->accessLog();
  }
}

// Without a usable ticket libcurl hands back the server's 401 in silence;
// the Response says why no answer was made.
TEST_F(NegotiateTest, SaysWhyItCouldNotAnswer) {
  struct Case {
    std::string name;
    std::string ccache;
    std::string keytab;
    std::string serviceName;
    std::string error;  // the start of the Response's error
    int64_t status;     // the server's refusal, or 0 when nothing was sent
  };
  const std::string missing = kdc_->dir() + "/missing.ccache";
  const std::string noKeytab = kdc_->dir() + "/missing.keytab";
  const std::vector<Case> cases = {
      {"no ticket", missing, "", "", "negotiate: no Kerberos credentials: ", 401},
      {"a service the realm does not know", kdc_->ticketCache(), "", "nosuch",
       "negotiate: server nosuch/127.0.0.1@QUORBEL.TEST not found in Kerberos database", 401},
      // The cache of the case before is this thread's no longer.
      {"no ticket in the environment", "", "", "", "negotiate: no Kerberos credentials: ", 401},
      {"a keytab that is not there", "", noKeytab, "",
       "negotiate: keytab " + noKeytab + ": key table file '" + noKeytab + "' not found", 0},
      {"a keytab without keys", "", "/dev/null", "", "negotiate: keytab /dev/null: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ScopedEnv env("KRB5CCNAME", missing);
    auto req = negotiateGet("refused");
    req.Auth.CCache = c.ccache;
    req.Auth.Keytab = c.keytab;
    req.Auth.ServiceName = c.serviceName;
    auto resp = engine_.Do("negotiate", req);
    EXPECT_TRUE(resp.Error.starts_with(c.error)) << resp.Error;
    EXPECT_EQ(resp.Status, c.status);
    EXPECT_EQ(resp.AuthScheme, "");
  }
}

}  // namespace
}  // namespace quorbel::httpx

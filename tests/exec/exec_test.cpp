// The execution pipeline over engines of the test's own: what reaches the
// engine is the request with its variables substituted and the workspace's
// policy applied for the engine's target, and what comes back carries the
// checks.

#include "exec/exec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/oauth.h"

namespace quorbel::exec {
namespace {

class FakeEngines final : public Engines {
 public:
  model::Response sendHTTP(const std::string& id, const model::Request& req, cookies::Jar*) override {
    return answer("http", id, req);
  }
  model::Response invokeGRPC(const std::string& id, const model::Request& req) override {
    return answer("grpc", id, req);
  }
  Status connectWS(const std::string& id, const model::Request& req, cookies::Jar*) override {
    answer("ws connect", id, req);
    if (refuseHandshake) return fail("handshake refused");
    return {};
  }
  Status disconnectWS(const std::string& id) override {
    calls.push_back("ws disconnect " + id);
    return {};
  }
  void cancel(const std::string& id, const model::Protocol& protocol) override {
    calls.push_back("cancel " + protocol + " " + id);
  }
  auth::Tokens* tokens() override { return tokenCache; }

  std::vector<std::string> calls;
  std::vector<model::Request> seen;
  bool refuseHandshake = false;
  auth::Tokens* tokenCache = nullptr;

 private:
  model::Response answer(const std::string& what, const std::string& id, const model::Request& req) {
    calls.push_back(what + " " + id);
    seen.push_back(req);
    model::Response r;
    r.Status = 200;
    r.BodyIsText = true;
    r.BodyText = req.URL.ends_with("/token") ? R"({"access_token":"a-1","expires_in":600})" : R"({"token":"t-1"})";
    r.Size = static_cast<int64_t>(r.BodyText.size());
    return r;
  }
};

store::AppSettings workspaceSettings() {
  store::AppSettings s;
  s.CACertPath = "/ws/ca.pem";
  s.ClientCertificates = std::vector<store::ClientCertificate>{{true, "api.test", "api.pem", "api.key", ""},
                                                               {true, "grpc.test:9000", "grpc.pem", "", ""}};
  return s;
}

TEST(Pipeline, VariablesThenPolicyThenEngineThenChecks) {
  const WorkspacePolicy policy(workspaceSettings());
  model::Request written;
  written.URL = "https://{{host}}/login";
  written.GRPC.Target = "grpc.test:{{port}}";
  written.Assertions = std::vector<model::Assertion>{{true, "status", "eq", "200"}};
  written.Captures = std::vector<model::Capture>{{true, "token", "json:$.token"}};
  struct Case {
    Engine engine;
    std::string call, cert;
  } cases[] = {
      {Engine::HTTP, "http x", "api.pem"},   // chosen by the substituted URL
      {Engine::GRPC, "grpc x", "grpc.pem"},  // by the substituted target, not the URL
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    FakeEngines engines;
    vars::Resolver resolver;
    resolver.Set("host", "api.test");
    resolver.Set("port", "9000");
    Outcome out = execute(engines, c.engine, "x", prepare(written, resolver, policy, c.engine));
    ASSERT_EQ(engines.calls, std::vector<std::string>{c.call});
    EXPECT_EQ(engines.seen[0].URL, "https://api.test/login");
    EXPECT_EQ(engines.seen[0].Settings.CACertPath, "/ws/ca.pem");
    EXPECT_EQ(engines.seen[0].Settings.ClientCertPath, c.cert);
    ASSERT_TRUE(out.response.Assertions && out.response.Assertions->size() == 1);
    EXPECT_TRUE((*out.response.Assertions)[0].Passed);
    ASSERT_TRUE(out.response.Captures && out.response.Captures->size() == 1);
    EXPECT_EQ((*out.response.Captures)[0].Value, "t-1");
  }
}

// The token endpoint is a host of its own: its request carries the client
// certificate the workspace chose for it, the API request the API's.
TEST(Pipeline, TheTokenRequestCarriesTheTokenHostsCertificate) {
  store::AppSettings settings = workspaceSettings();
  settings.ClientCertificates->push_back({true, "login.test", "login.pem", "login.key", ""});
  const WorkspacePolicy policy(settings);
  model::Request written;
  written.URL = "https://api.test/data";
  written.Auth.Type = "oauth2";
  written.Auth.Grant = "client_credentials";
  written.Auth.TokenURL = "https://login.test/token";
  written.Auth.ClientID = "c";
  written.Auth.ClientSecret = "s";
  auth::Tokens tokens;
  FakeEngines engines;
  engines.tokenCache = &tokens;
  Outcome out = execute(engines, Engine::HTTP, "x", prepare(written, vars::Resolver(), policy, Engine::HTTP));
  ASSERT_EQ(engines.seen.size(), 2u) << out.response.Error;
  EXPECT_EQ(engines.seen[0].URL, "https://login.test/token");
  EXPECT_EQ(engines.seen[0].Settings.ClientCertPath, "login.pem");
  EXPECT_EQ(engines.seen[0].Settings.CACertPath, "/ws/ca.pem");
  EXPECT_EQ(engines.seen[1].URL, "https://api.test/data");
  EXPECT_EQ(engines.seen[1].Settings.ClientCertPath, "api.pem");
}

// A token that no endpoint answered for (here: nobody to sign in) fails the
// send as the send: its method and URL, with the reason.
TEST(Pipeline, ATokenNoEndpointAnsweredFailsAsTheSend) {
  auth::Tokens tokens;
  FakeEngines engines;
  engines.tokenCache = &tokens;
  model::Request req;
  req.Method = "post";
  req.URL = "https://api.test/data";
  req.Auth.Type = "oauth2";
  req.Auth.Grant = "authorization_code";
  req.Auth.TokenURL = "https://login.test/token";
  Outcome out = execute(engines, Engine::HTTP, "x", req);
  EXPECT_TRUE(engines.seen.empty());
  EXPECT_EQ(out.response.ID, "x");
  EXPECT_EQ(out.response.Protocol, "http");
  EXPECT_EQ(out.response.Method, "POST");
  EXPECT_EQ(out.response.URL, req.URL);
  EXPECT_EQ(out.response.Error,
            "oauth2: the authorization_code grant needs the user to sign in, and no cached token is valid");
}

// A handshake in a run is opened and closed again, and recorded as "WS"
// with 101, or with the refusal.
TEST(Pipeline, AHandshakeIsOpenedAndClosedAndRecordedAsWS) {
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "accepted");
    FakeEngines engines;
    engines.refuseHandshake = refused;
    model::Request req;
    req.URL = "wss://api.test/socket";
    Outcome out = execute(engines, Engine::WS, "w", req);
    const std::vector<std::string> closed = {"ws connect w", "ws disconnect w"}, failed = {"ws connect w"};
    EXPECT_EQ(engines.calls, refused ? failed : closed);
    EXPECT_EQ(out.response.Method, "WS");
    EXPECT_EQ(out.response.Protocol, "ws");
    EXPECT_EQ(out.response.URL, req.URL);
    EXPECT_EQ(out.response.Status, refused ? 0 : 101);
    EXPECT_EQ(out.response.Error, refused ? "handshake refused" : "");
  }
}

}  // namespace
}  // namespace quorbel::exec

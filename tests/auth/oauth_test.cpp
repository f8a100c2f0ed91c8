// OAuth 2.0 tokens through the execution pipeline against oidc-provider
// (tests/peers/oidc.mjs): the grants, client authentication, renewal before
// expiry and after a 401, one token request for many sends, and the token
// endpoint's failures as clear errors.

#include "auth/oauth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "exec/exec.h"
#include "httpx/httpx.h"
#include "json/value.h"
#include "support/beast_server.h"
#include "support/cert_files.h"
#include "support/jwt_keys.h"
#include "support/node_peer.h"
#include "support/tempdir.h"

namespace quorbel::auth {
namespace {

using testing_support::NodePeer;

TEST(PKCE, ChallengeOfTheRFC7636AppendixBVerifier) {
  EXPECT_EQ(pkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

std::string header(const model::Request& r, std::string_view name) {
  for (const auto& kv : r.Headers.value_or(std::vector<model::KV>{}))
    if (kv.Key == name) return kv.Value;
  return "<none>";
}

std::string form(const model::Request& r, std::string_view name) {
  for (const auto& kv : r.Body.URLEncoded.value_or(std::vector<model::KV>{}))
    if (kv.Key == name) return kv.Value;
  return "<none>";
}

// A public client names itself in the body: an empty Basic secret is refused
// by servers that check it.
TEST(TokenRequest, ClientAuthenticationByKind) {
  struct Case {
    std::string clientAuth, secret, authorization, clientId, clientSecret;
  } cases[] = {
      {"basic", "s p/ü", "Basic aWQlM0ExOnMrcCUyRiVDMyVCQw==", "<none>", "<none>"},  // "id%3A1:s+p%2F%C3%BC"
      {"", "", "<none>", "id:1", "<none>"},
      {"basic", "", "<none>", "id:1", "<none>"},
      {"body", "sec", "<none>", "id:1", "sec"},
      {"body", "", "<none>", "id:1", "<none>"},
      {"none", "sec", "<none>", "id:1", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clientAuth + "/" + c.secret);
    model::Auth a;
    a.TokenURL = "http://127.0.0.1:1/token";
    a.ClientID = "id:1";
    a.ClientSecret = c.secret;
    a.ClientAuth = c.clientAuth;
    auto r = tokenRequest(a, {}, "client_credentials", {});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(header(*r, "Authorization"), c.authorization);
    EXPECT_EQ(form(*r, "client_id"), c.clientId);
    EXPECT_EQ(form(*r, "client_secret"), c.clientSecret);
    EXPECT_TRUE(r->Settings.NoCookies);
  }
}

int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// private_key_jwt: whatever clientAuth says, no secret goes; the JWT names
// the client and the URL the request goes to (the device authorization
// endpoint for its request), lives five minutes and is never the same twice.
TEST(TokenRequest, ClientAssertionStandsInForTheSecret) {
  testing_support::TempDir dir;
  testing_support::writeText(dir / "ec.pem", testing_support::makeSigningKey("EC").privatePem);
  struct Case {
    std::string clientAuth, grantType, url, aud;
  } cases[] = {
      {"basic", "client_credentials", "https://as.test/token", "https://as.test/token"},
      {"body", "refresh_token", "https://as.test/token", "https://as.test/token"},
      {"none", "urn:ietf:params:oauth:grant-type:device_code", "https://as.test/token", "https://as.test/token"},
      {"", "", "https://as.test/device?x=1", "https://as.test/device?x=1"},
  };
  std::set<std::string> jtis;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clientAuth + " " + c.grantType);
    model::Auth a;
    a.TokenURL = "https://as.test/token";
    a.DeviceAuthURL = "https://as.test/device?x=1";
    a.ClientID = "id:1";
    a.ClientSecret = "never sent";
    a.ClientAuth = c.clientAuth;
    a.ClientAssertion = model::ClientAssertion{dir / "ec.pem"};
    const int64_t before = unixSeconds();
    auto r = tokenRequest(a, {}, c.grantType, {});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->URL, c.url);
    EXPECT_EQ(header(*r, "Authorization"), "<none>");
    EXPECT_EQ(form(*r, "client_secret"), "<none>");
    EXPECT_EQ(form(*r, "client_id"), "id:1");
    EXPECT_EQ(form(*r, "client_assertion_type"), "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
    auto parts = testing_support::jwtParts(form(*r, "client_assertion"));
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], R"({"alg":"ES256","typ":"JWT"})");
    auto claims = json::parseValue(parts[1]);
    ASSERT_TRUE(claims) << parts[1];
    auto text = [&](std::string_view key) { return claims->find(key) ? claims->find(key)->text() : "<none>"; };
    auto number = [&](std::string_view key) { return claims->find(key) ? claims->find(key)->number() : -1; };
    EXPECT_EQ(text("iss"), "id:1");
    EXPECT_EQ(text("sub"), "id:1");
    EXPECT_EQ(text("aud"), c.aud);
    EXPECT_GE(text("jti").size(), 32u);  // 128 random bits or more
    EXPECT_TRUE(jtis.insert(std::string(text("jti"))).second);
    EXPECT_GE(number("iat"), before);
    EXPECT_LE(number("iat"), unixSeconds());
    EXPECT_EQ(number("exp") - number("iat"), 300);
  }
}

TEST(TokenRequest, ClientAssertionThatCannotBeSignedFailsTheRequest) {
  testing_support::TempDir dir;
  struct Case {
    std::string keyFile, error;
  } cases[] = {
      {dir / "missing.pem", "oauth2 client assertion: open " + (dir / "missing.pem") + ": no such file or directory"},
      {"", "oauth2 client assertion: the record has no keyFile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyFile);
    model::Auth a;
    a.TokenURL = "https://as.test/token";
    a.ClientID = "id";
    a.ClientAssertion = model::ClientAssertion{c.keyFile};
    auto r = tokenRequest(a, {}, "client_credentials", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

// The pipeline over the real HTTP engine with a token cache of the test's.
class PeerEngines final : public exec::Engines {
 public:
  explicit PeerEngines(Tokens& tokens) : tokens_(tokens) {}
  model::Response sendHTTP(const std::string& id, const model::Request& req, cookies::Jar* jar) override {
    return http_.Do(id, req, jar);
  }
  model::Response invokeGRPC(const std::string&, const model::Request&) override { return {}; }
  Status connectWS(const std::string&, const model::Request&, cookies::Jar*) override { return fail("no websocket"); }
  Status disconnectWS(const std::string&) override { return fail("no websocket"); }
  void cancel(const std::string& id, const model::Protocol&) override { http_.Cancel(id); }
  Tokens* tokens() override { return &tokens_; }

  httpx::Engine http_;

 private:
  Tokens& tokens_;
};

// The keys of the peer's private_key_jwt client "jwt" (its public keys by
// kid in jwks.json), and one it does not know.
struct AssertionKeys {
  AssertionKeys() {
    auto rsa = testing_support::makeSigningKey("RSA");
    auto ec = testing_support::makeSigningKey("EC");
    testing_support::writeText(dir / "rsa.pem", rsa.privatePem);
    testing_support::writeText(dir / "ec.pem", ec.privatePem);
    testing_support::writeText(dir / "stranger.pem", testing_support::makeSigningKey("RSA").privatePem);
    testing_support::writeText(dir / "jwks.json", json::encode(std::map<std::string, std::string>{
                                                      {"rsa", rsa.publicPem}, {"ec", ec.publicPem}}));
  }
  testing_support::TempDir dir;
};

class OAuthPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing_support::nodePeersInstalled()) return;
    keys_ = new AssertionKeys;
    peer_ = new NodePeer("oidc.mjs", {keys_->dir / "jwks.json"});
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
    delete keys_;
    keys_ = nullptr;
  }
  void SetUp() override {
    if (!testing_support::nodePeersInstalled()) GTEST_SKIP() << "npm test peers are not installed";
    ASSERT_TRUE(peer_->ready());
  }

  static std::string url(std::string_view path) { return peer_->base() + std::string(path); }

  model::Auth record(const std::string& client, const std::string& grant = "client_credentials") {
    model::Auth a;
    a.Type = "oauth2";
    a.Grant = grant;
    a.TokenURL = url("/token");
    a.ClientID = client;
    if (client == "basic") a.ClientSecret = "basic s+/:%";  // each escaped in the Basic credentials
    if (client == "post") {
      a.ClientSecret = "post-secret";
      a.ClientAuth = "body";
    }
    if (client == "jwt") {
      a.ClientAssertion = model::ClientAssertion{keys_->dir / "rsa.pem"};
      a.ClientSecret = "not sent";  // a Basic header too would be refused
    }
    if (grant == "password") {
      a.Username = "ann";
      a.Password = "pwann";
    }
    return a;
  }

  model::Response send(const model::Auth& a, const std::string& path = "/resource", int64_t timeoutMs = 10000) {
    model::Request r;
    r.Method = "GET";
    r.URL = url(path);
    r.Auth = a;
    r.Settings.TimeoutMs = timeoutMs;
    return exec::execute(engines_, exec::Engine::HTTP, "x" + std::to_string(++seq_), r).response;
  }

  int tokenRequests() {
    model::Request r;
    r.URL = url("/count");
    auto resp = engines_.http_.Do("count", r);
    auto at = resp.BodyText.find(':');
    return at == std::string::npos ? -1 : std::stoi(resp.BodyText.substr(at + 1));
  }

  static inline NodePeer* peer_ = nullptr;
  static inline AssertionKeys* keys_ = nullptr;
  std::atomic<int64_t> skewMs_{0};
  Tokens tokens_{[this] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() +
           skewMs_.load();
  }};
  PeerEngines engines_{tokens_};
  std::atomic<int> seq_{0};
};

TEST_F(OAuthPeer, GrantsGiveATokenTheResourceAccepts) {
  struct Case {
    std::string client, grant, body;
  } cases[] = {
      {"basic", "client_credentials", R"({"client":"basic","user":null})"},
      {"post", "client_credentials", R"({"client":"post","user":null})"},
      {"post", "password", R"({"client":"post","user":"ann"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client + " " + c.grant);
    auto resp = send(record(c.client, c.grant));
    EXPECT_EQ(resp.Error, "");
    EXPECT_EQ(resp.Status, 200);
    EXPECT_EQ(resp.BodyText, c.body);
    EXPECT_EQ(resp.Authorization, "Bearer \u2026");  // shown without the token, unasked
  }
  // Each record's token stays cached: sending all again asks for none.
  const int before = tokenRequests();
  for (const auto& c : cases) EXPECT_EQ(send(record(c.client, c.grant)).Status, 200);
  EXPECT_EQ(tokenRequests(), before);
}

// private_key_jwt with each alg and the key picked by kid or by alg; a key
// the provider does not know is refused with its own words, and a key that
// cannot be read fails the send before anything is sent.
TEST_F(OAuthPeer, ClientAssertionSignsIn) {
  struct Case {
    std::string key, alg, kid;
    int status, tokenRequests;
    std::string error;
  } cases[] = {
      {"rsa.pem", "", "", 200, 1, ""},
      {"rsa.pem", "RS256", "rsa", 200, 1, ""},
      {"ec.pem", "", "", 200, 1, ""},
      {"ec.pem", "ES256", "ec", 200, 1, ""},
      {"stranger.pem", "", "", 401, 1,
       "oauth2 token endpoint answered 401: invalid_client: client authentication failed"},
      {"ec.pem", "RS256", "", 0, 0,
       "oauth2 client assertion: key file " + (keys_->dir / "ec.pem") + ": its EC key cannot sign RS256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.alg + " " + c.kid);
    tokens_.clear();
    auto a = record("jwt");
    a.ClientAssertion = model::ClientAssertion{keys_->dir / c.key, c.alg, c.kid};
    const int before = tokenRequests();
    auto resp = send(a);
    EXPECT_EQ(resp.Status, c.status);
    EXPECT_EQ(resp.Error, c.error);
    EXPECT_EQ(tokenRequests(), before + c.tokenRequests);
    if (c.status == 200) {
      EXPECT_EQ(resp.BodyText, R"({"client":"jwt","user":null})");
    }
  }
}

// The device authorization request authenticates the same way: the user is
// shown a code (nobody approves it here).
TEST_F(OAuthPeer, ClientAssertionStartsTheDeviceFlow) {
  std::vector<DevicePrompt> shown;
  tokens_.onDevice([&](const DevicePrompt& p) { shown.push_back(p); });
  auto a = record("jwt", "device_code");
  a.DeviceAuthURL = url("/device/auth");
  a.Scope = "openid";
  auto resp = send(a, "/resource", 1000);
  EXPECT_EQ(resp.Error, "oauth2 device code: the user did not sign in within the time limit");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_FALSE(shown[0].UserCode.empty());
}

TEST_F(OAuthPeer, QueryPlacementCarriesTheToken) {
  auto a = record("post");
  a.TokenPlacement = "query";
  auto resp = send(a);
  EXPECT_EQ(resp.Status, 200) << resp.Error << resp.BodyText;
  // The token stays out of the URL the response shows and history keeps.
  EXPECT_EQ(resp.URL, url("/resource"));
  EXPECT_EQ(resp.Authorization, "");
}

TEST_F(OAuthPeer, TokenEndpointErrorIsShownVerbatim) {
  auto a = record("post", "password");
  a.Password = "wrong";
  auto resp = send(a);
  EXPECT_EQ(resp.Status, 400);
  EXPECT_EQ(resp.Error, "oauth2 token endpoint answered 400: invalid_grant: grant request is invalid");
  EXPECT_NE(resp.BodyText.find("invalid_grant"), std::string::npos);
  EXPECT_TRUE(tokens_.all().empty());
}

// 30 s before expiry the refresh token renews it (the peer's tokens live 40 s).
TEST_F(OAuthPeer, RenewsWithTheRefreshTokenBeforeExpiry) {
  auto a = record("post", "password");
  ASSERT_EQ(send(a).Status, 200);
  const auto first = tokens_.all().at(0);
  ASSERT_FALSE(first.RefreshToken.empty());
  const int before = tokenRequests();
  skewMs_ = 11'000;
  EXPECT_EQ(send(a).Status, 200);
  EXPECT_EQ(tokenRequests(), before + 1);
  const auto renewed = tokens_.all().at(0);
  EXPECT_NE(renewed.AccessToken, first.AccessToken);
  EXPECT_EQ(renewed.RefreshToken, first.RefreshToken);
}

// A refresh token the server no longer knows: the grant runs again.
TEST_F(OAuthPeer, RevokedRefreshTokenRunsTheGrantAgain) {
  auto a = record("post", "password");
  ASSERT_EQ(send(a).Status, 200);
  model::Request revoke;
  revoke.Method = "POST";
  revoke.URL = url("/revoke-all");
  ASSERT_EQ(engines_.http_.Do("revoke", revoke).Status, 200);
  const int before = tokenRequests();
  skewMs_ = 11'000;
  auto resp = send(a);
  EXPECT_EQ(resp.Status, 200) << resp.Error;
  EXPECT_EQ(tokenRequests(), before + 2);  // the refresh refused, then the password grant
}

// A cached token the server answers 401 to is renewed once; a fresh token
// answered 401 is not renewed again.
TEST_F(OAuthPeer, A401ToACachedTokenRenewsItOnceOnly) {
  struct Case {
    std::string prefix;
    int status, tokenRequests;
  } cases[] = {{"", 200, 1}, {"Wrong", 401, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto a = record("basic");
    a.TokenPrefix = c.prefix;
    tokens_.load({Token{tokenKey(a), a.Grant, a.Scope, "stale", "", 0}});
    const int before = tokenRequests();
    EXPECT_EQ(send(a).Status, c.status);
    EXPECT_EQ(tokenRequests(), before + c.tokenRequests);
  }
}

TEST_F(OAuthPeer, ManySendsNeedingOneTokenMakeOneTokenRequest) {
  auto a = record("basic");
  tokens_.load({Token{tokenKey(a), a.Grant, a.Scope, "expired", "", 1}});
  const int before = tokenRequests();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 50; ++i)
    threads.emplace_back([&] {
      if (send(a).Status == 200) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 50);
  EXPECT_EQ(tokenRequests(), before + 1);
}

TEST_F(OAuthPeer, BadTokenEndpointsFailClearly) {
  struct Case {
    std::string path, error;
  } cases[] = {
      {"/bad/html", "oauth2 token endpoint answered 200 without a JSON token (text/html; charset=utf-8)"},
      {"/bad/no-token", "oauth2 token response has no access_token"},
      {"/bad/big", "oauth2 token response larger than 1 MiB (10485779 bytes)"},
      {"/bad/hang", "oauth2 token request: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = record("basic");
    a.TokenURL = url(c.path);
    auto resp = send(a, "/resource", 1500);
    EXPECT_TRUE(resp.Error.starts_with(c.error)) << resp.Error;
    EXPECT_LE(resp.BodyText.size(), size_t{1000});
  }
  EXPECT_TRUE(tokens_.all().empty());
}

// RFC 8628, the user step done by the test when it is shown the code.
// Without anyone to show the code to, or when the user never signs in, a
// clear error.
TEST_F(OAuthPeer, DeviceCodeSignsInOnceTheUserApproves) {
  struct Case {
    std::string name;
    bool prompt, approve;
    int64_t timeoutMs;
    int status;
    std::string error;
  } cases[] = {
      {"nobody to show the code", false, false, 3000, 0,
       "oauth2: the device_code grant needs the user to sign in, and no cached token is valid"},
      {"never approved", true, false, 3000, 0, "oauth2 device code: the user did not sign in within the time limit"},
      {"approved", true, true, 20000, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DevicePrompt> shown;
    Tokens::Device show;
    if (c.prompt)
      show = [&](const DevicePrompt& p) {
        shown.push_back(p);
        if (!c.approve) return;
        model::Request approve;
        approve.Method = "POST";
        approve.URL = url("/approve-device?user_code=" + p.UserCode);
        EXPECT_EQ(engines_.http_.Do("approve", approve).Status, 200);
      };
    tokens_.onDevice(show);
    auto a = record("post", "device_code");
    a.DeviceAuthURL = url("/device/auth");
    a.Scope = "openid";
    auto resp = send(a, "/resource", c.timeoutMs);
    EXPECT_EQ(resp.Status, c.status);
    EXPECT_EQ(resp.Error, c.error);
    if (c.status == 200) {
      EXPECT_EQ(resp.BodyText, R"({"client":"post","user":"dev"})");
    }
    if (!c.prompt) continue;
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].ExecID, "x" + std::to_string(seq_.load()));
    EXPECT_NE(shown[0].VerificationURI.find("user_code=" + shown[0].UserCode), std::string::npos);
    EXPECT_EQ(shown[0].ExpiresIn, 600);
  }
}

// The token request goes with the send's TLS settings: a token endpoint
// behind a private CA that asks for a client certificate is reached (its
// answer, a JSON text without access_token, is read) only with both.
TEST(OAuthTLS, TheTokenRequestCarriesTheCAAndClientCertificate) {
  testing_support::CertFiles files;
  httpx::testing::BeastServer server(files.server.certPem, files.server.keyPem, files.ca.certPem);
  Tokens tokens;
  PeerEngines engines(tokens);
  struct Case {
    std::string name;
    bool clientCert;
    std::string error;
  } cases[] = {
      {"ca and client certificate", true, "oauth2 token response has no access_token"},
      {"no client certificate", false, "oauth2 token request: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Request r;
    r.URL = "https://api.test:" + std::to_string(server.port()) + "/me";
    r.Settings.CACertPath = files.path("ca.pem");
    if (c.clientCert) {
      r.Settings.ClientCertPath = files.path("alice.pem");
      r.Settings.ClientKeyPath = files.path("alice.key");
    }
    r.Settings.HostOverrides = std::vector<model::KV>{{true, "api.test", "127.0.0.1"}};
    r.Auth.Type = "oauth2";
    r.Auth.Grant = "client_credentials";
    r.Auth.TokenURL = "https://api.test:" + std::to_string(server.port()) + "/login";
    r.Auth.ClientID = c.name;
    auto resp = exec::execute(engines, exec::Engine::HTTP, "tls", r).response;
    EXPECT_TRUE(resp.Error.starts_with(c.error)) << resp.Error;
  }
}

}  // namespace
}  // namespace quorbel::auth

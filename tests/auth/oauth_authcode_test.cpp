// The authorization code grant with PKCE over a loopback redirect, and the
// cancel of a send that waits for the user: end to end against oidc-provider
// (tests/peers/oidc.mjs) with the test as the browser, and the redirects a
// browser could bring, each a clear error with the listener closed.

#include <gtest/gtest.h>
#include <strings.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "auth/loopback.h"
#include "auth/oauth.h"
#include "common/form.h"
#include "cookies/cookies.h"
#include "exec/exec.h"
#include "grpcx/grpcx.h"
#include "httpx/httpx.h"
#include "support/client.h"
#include "support/node_peer.h"
#include "support/process.h"

namespace quorbel::auth {
namespace {

using testing_support::Conn;
using testing_support::HttpResult;

// The authorization URL's parameters.
FormValues paramsOf(const std::string& url) {
  auto q = url.find('?');
  return q == std::string::npos ? FormValues{} : parseQuery(url.substr(q + 1));
}

std::string param(const FormValues& p, const std::string& name) {
  auto it = p.find(name);
  return it == p.end() ? "<none>" : it->second.front();
}

uint16_t portOf(const std::string& redirectUri) {
  std::smatch m;
  return std::regex_search(redirectUri, m, std::regex(R"(^http://[^/]*:(\d+)/)")) ? std::stoi(m[1]) : 0;
}

HttpResult get(uint16_t port, const std::string& target) {
  Conn c(port);
  if (!c.ok()) return {};
  c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return c.read();
}

// A send through the real pipeline (RealEngines), whose cancel is the one
// the API uses, with the test's token cache; the "browser" runs on a thread
// of its own once the authorization URL is shown, as the user interface does.
class Pipeline : public ::testing::Test {
 protected:
  using Browser = std::function<void(const AuthorizePrompt&)>;

  void SetUp() override {
    tokens_.onAuthorize([this](const AuthorizePrompt& p) {
      shown_.push_back(p);
      if (browser_) playing_ = std::thread(browser_, p);
    });
  }
  void TearDown() override { finish(); }
  void finish() {
    if (playing_.joinable()) playing_.join();
  }

  model::Response send(const model::Auth& a, const std::string& url, const std::string& execId,
                       int64_t timeoutMs = 20000) {
    model::Request r;
    r.Method = "GET";
    r.URL = url;
    r.Auth = a;
    r.Settings.TimeoutMs = timeoutMs;
    auto resp = exec::execute(*engines_, exec::Engine::HTTP, execId, r).response;
    finish();
    return resp;
  }

  static model::Auth record(const std::string& base) {
    model::Auth a;
    a.Type = "oauth2";
    a.Grant = "authorization_code";
    a.AuthURL = base + "/auth";
    a.TokenURL = base + "/token";
    a.ClientID = "native";
    a.Scope = "openid";
    return a;
  }

  httpx::Engine http_;
  grpcx::Engine grpc_;
  Tokens tokens_;
  std::unique_ptr<exec::Engines> engines_ = exec::realEngines(http_, grpc_, nullptr, &tokens_);
  Browser browser_;
  std::vector<AuthorizePrompt> shown_;
  std::thread playing_;
};

// Redirects that bring no usable code: each fails the send clearly, and the
// listener is gone after it (a second redirect finds nothing listening).
// Nothing here reaches the authorization or token endpoint.
TEST_F(Pipeline, BadRedirectsFailClearlyAndCloseTheListener) {
  struct Case {
    std::string name;
    Browser browser;  // what the browser does once shown the authorization URL; null: nothing
    int64_t timeoutMs;
    std::string error;
  };
  auto redirect = [](const AuthorizePrompt& p, const std::string& query) {
    auto params = paramsOf(p.URL);
    return get(portOf(param(params, "redirect_uri")), "/callback?" + query);
  };
  auto stateOf = [](const AuthorizePrompt& p) { return param(paramsOf(p.URL), "state"); };
  const Case cases[] = {
      {"wrong state",
       [&](const AuthorizePrompt& p) {
         auto page = redirect(p, "code=abc&state=x" + stateOf(p));
         EXPECT_EQ(page.status, 400);
         EXPECT_NE(page.body.find("state does not match"), std::string::npos) << page.body;
       },
       20000, "oauth2 authorization: the redirect's state does not match"},
      {"missing state", [&](const AuthorizePrompt& p) { EXPECT_EQ(redirect(p, "code=abc").status, 400); }, 20000,
       "oauth2 authorization: the redirect's state does not match"},
      {"error redirect, shown verbatim (and escaped on the page)",
       [&](const AuthorizePrompt& p) {
         auto page =
             redirect(p, "error=access_denied&error_description=%3Cb%3Eno%3C%2Fb%3E+thanks&state=" + stateOf(p));
         EXPECT_EQ(page.status, 400);
         EXPECT_NE(page.body.find("access_denied: &lt;b&gt;no&lt;/b&gt; thanks"), std::string::npos) << page.body;
       },
       20000, "oauth2 authorization endpoint answered: access_denied: <b>no</b> thanks"},
      {"another path, a POST and a head over 8 KiB are answered and the wait goes on",
       [&](const AuthorizePrompt& p) {
         const uint16_t port = portOf(param(paramsOf(p.URL), "redirect_uri"));
         EXPECT_EQ(get(port, "/favicon.ico").status, 404);
         EXPECT_EQ(get(port, "/callback/x?state=" + stateOf(p)).status, 404);
         Conn post(port);
         post.send("POST /callback?state=" + stateOf(p) + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
         EXPECT_EQ(post.read().status, 404);
         // One byte over the limit and no end of head: all of it is read, so the
         // answer is not lost to a reset.
         std::string head = "GET /callback HTTP/1.1\r\nX-Fill: ";
         head.append(kMaxLoopbackHeadBytes + 1 - head.size(), 'a');
         Conn big(port);
         big.send(head);
         EXPECT_EQ(big.read().status, 431);
         EXPECT_EQ(redirect(p, "error=access_denied&state=" + stateOf(p)).status, 400);
       },
       20000, "oauth2 authorization endpoint answered: access_denied"},
      {"state right, no code", [&](const AuthorizePrompt& p) { redirect(p, "state=" + stateOf(p)); }, 20000,
       "oauth2 authorization: the redirect has no code"},
      {"no redirect within the time limit", nullptr, 300,
       "oauth2 authorization: the user did not sign in within the time limit"},
      {"a connection that sends nothing does not outlast the time limit",
       [&](const AuthorizePrompt& p) {
         Conn silent(portOf(param(paramsOf(p.URL), "redirect_uri")));
         EXPECT_TRUE(silent.closedByPeer(20000));
       },
       300, "oauth2 authorization: the user did not sign in within the time limit"},
      {"cancel during the wait", [&](const AuthorizePrompt& p) { engines_->cancel(p.ExecID, "http"); }, 20000,
       "request cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shown_.clear();
    browser_ = c.browser;
    auto resp = send(record("http://127.0.0.1:1"), "http://127.0.0.1:1/resource", "bad", c.timeoutMs);
    EXPECT_EQ(resp.Error, c.error);
    EXPECT_EQ(resp.ID, "bad");
    ASSERT_EQ(shown_.size(), 1u);
    Conn second(portOf(param(paramsOf(shown_[0].URL), "redirect_uri")));
    EXPECT_FALSE(second.ok()) << "the listener is still open";
    EXPECT_TRUE(tokens_.all().empty());
  }
}

// A configured loopback redirectUri is used as it is written (a fixed port
// is listened on; a URI without a port gets the listener's); any other is
// refused before the user is shown anything, since nothing here could
// receive the redirect.
TEST_F(Pipeline, TheConfiguredRedirectUriIsUsedOrRefused) {
  const std::string fixed = std::to_string(testing_support::freePort());
  struct Case {
    std::string redirectUri, sentAs;  // sentAs empty: refused
  } cases[] = {
      {"http://127.0.0.1:" + fixed + "/cb", "http://127.0.0.1:" + fixed + "/cb"},
      {"http://localhost:" + fixed + "/in/here?x=1", "http://localhost:" + fixed + "/in/here?x=1"},
      {"http://[::1]:" + fixed + "/cb", "http://[::1]:" + fixed + "/cb"},
      {"http://127.0.0.1/cb", "http://127.0.0.1:<port>/cb"},
      {"", "http://127.0.0.1:<port>/callback"},
      {"https://127.0.0.1:" + fixed + "/cb", ""},
      {"http://app.example/cb", ""},
      {"http://127.0.0.2/cb", ""},
      {"http://me@127.0.0.1/cb", ""},
      {"urn:ietf:wg:oauth:2.0:oob", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirectUri);
    shown_.clear();
    std::string sentAs;
    browser_ = [&](const AuthorizePrompt& p) {
      auto params = paramsOf(p.URL);
      sentAs = param(params, "redirect_uri");
      model::Request r;
      r.Method = "GET";
      r.URL = sentAs.substr(0, sentAs.find('?')) + "?error=access_denied&state=" + param(params, "state");
      EXPECT_EQ(http_.Do("browser", r).Status, 400);
    };
    auto a = record("http://127.0.0.1:1");
    a.RedirectURI = c.redirectUri;
    auto resp = send(a, "http://127.0.0.1:1/resource", "cfg");
    if (c.sentAs.empty()) {
      EXPECT_EQ(resp.Error, "oauth2 authorization: the redirectUri " + quote(c.redirectUri) +
                                " is not an http loopback URI (127.0.0.1, [::1] or localhost): nothing here could "
                                "receive the redirect");
      EXPECT_TRUE(shown_.empty());
      continue;
    }
    // The redirect reached the listener at the configured port and path.
    EXPECT_EQ(resp.Error, "oauth2 authorization endpoint answered: access_denied");
    EXPECT_EQ(std::regex_replace(c.sentAs, std::regex("<port>"), std::to_string(portOf(sentAs))), sentAs);
  }
}

TEST_F(Pipeline, WithoutAnyoneToShowTheURLTheGrantFailsAsBefore) {
  tokens_.onAuthorize(nullptr);
  auto resp = send(record("http://127.0.0.1:1"), "http://127.0.0.1:1/resource", "run");
  EXPECT_EQ(resp.Error, "oauth2: the authorization_code grant needs the user to sign in, and no cached token is valid");
}

class AuthCodePeer : public Pipeline {
 protected:
  static void SetUpTestSuite() {
    if (testing_support::nodePeersInstalled()) peer_ = new testing_support::NodePeer("oidc.mjs");
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    if (!testing_support::nodePeersInstalled()) GTEST_SKIP() << "npm test peers are not installed";
    ASSERT_TRUE(peer_->ready());
    Pipeline::SetUp();
  }

  static std::string base() { return peer_->base(); }

  // The browser's part: from the authorization URL through the provider's
  // redirects, its login form (any user, any password) and its consent
  // form, to the last redirect, which is the one to our listener; answers
  // what the listener said.
  model::Response signIn(const std::string& authorizationURL) {
    cookies::Jar jar;
    model::Request r;
    r.Method = "GET";
    r.URL = authorizationURL;
    for (int hop = 0; hop < 12; ++hop) {
      auto resp = http_.Do("browser", r, &jar);
      if (!resp.Error.empty()) return resp;
      std::string location;
      for (const auto& kv : resp.Headers.value_or(std::vector<model::KV>{}))
        if (strcasecmp(kv.Key.c_str(), "location") == 0) location = kv.Value;
      r = model::Request{};
      if (resp.Status >= 300 && resp.Status < 400 && !location.empty()) {
        r.Method = "GET";
        r.URL = location.starts_with("/") ? base() + location : location;
        continue;
      }
      std::smatch action;
      if (!std::regex_search(resp.BodyText, action, std::regex(R"re(<form[^>]*action="([^"]+)")re"))) return resp;
      r.Method = "POST";
      r.URL = action[1];
      r.Body.Mode = "urlencoded";
      std::vector<model::KV> fields{{true, "login", "ann"}, {true, "password", "any"}};
      static const std::regex hidden(R"re(<input type="hidden" name="([^"]+)" value="([^"]*)")re");
      for (std::sregex_iterator it(resp.BodyText.begin(), resp.BodyText.end(), hidden), end; it != end; ++it)
        fields.push_back({true, (*it)[1], (*it)[2]});
      r.Body.URLEncoded = fields;
    }
    return {};
  }

  static inline testing_support::NodePeer* peer_ = nullptr;
};

// The whole grant: the URL carries PKCE (S256) and a fresh state, the user
// signs in, the listener's page says it is done, the listener is gone as
// soon as the browser has the page (even while the code's exchange hangs),
// and the token works on the resource. The native client requires PKCE, so
// the same record without it is refused by the provider, and that refusal
// reaches the user verbatim.
TEST_F(AuthCodePeer, SignsInThroughTheBrowserAndTheTokenOpensTheResource) {
  struct Case {
    std::string name;
    std::optional<bool> usePkce;
    std::string tokenPath;
    int64_t timeoutMs;
    int status;
    std::string error, page;
  } cases[] = {
      {"pkce", std::nullopt, "/token", 20000, 200, "", "you can close this window"},
      {"without pkce", false, "/token", 20000, 0,
       "oauth2 authorization endpoint answered: invalid_request: Authorization Server policy requires PKCE to be used "
       "for this request",
       "invalid_request"},
      {"the exchange hangs", std::nullopt, "/bad/hang", 2000, 0, "oauth2 token request: ", "you can close this window"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shown_.clear();
    tokens_.clear();
    model::Response page;
    bool secondRedirectAnswered = true;
    browser_ = [&](const AuthorizePrompt& p) {
      page = signIn(p.URL);
      secondRedirectAnswered = Conn(portOf(param(paramsOf(p.URL), "redirect_uri"))).ok();
    };
    auto a = record(base());
    a.UsePKCE = c.usePkce;
    a.TokenURL = base() + c.tokenPath;
    auto resp = send(a, base() + "/resource", "sign-in", c.timeoutMs);
    EXPECT_TRUE(resp.Error.starts_with(c.error) && (c.error.empty() == resp.Error.empty())) << resp.Error;
    EXPECT_EQ(resp.Status, c.status);
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].ExecID, "sign-in");
    auto params = paramsOf(shown_[0].URL);
    EXPECT_EQ(param(params, "code_challenge_method"), c.usePkce.value_or(true) ? "S256" : "<none>");
    EXPECT_GE(param(params, "state").size(), 22u);  // 128 bits or more
    EXPECT_NE(page.BodyText.find(c.page), std::string::npos) << page.BodyText;
    EXPECT_FALSE(secondRedirectAnswered) << "the listener is still open";
    if (c.status != 200) continue;
    EXPECT_EQ(page.Status, 200);
    EXPECT_EQ(resp.BodyText, R"({"client":"native","user":"ann"})");
    // The token is cached: the next send asks nobody.
    EXPECT_EQ(send(a, base() + "/resource", "again").Status, 200);
    EXPECT_EQ(shown_.size(), 1u);
  }
}

// The device flow's wait between polls ends with the send's cancel (the
// peer's poll interval is 5 s, the send's time limit 20 s).
TEST_F(AuthCodePeer, CancelEndsTheDeviceCodeWait) {
  std::thread cancelling;
  tokens_.onDevice([&](const DevicePrompt& p) {
    cancelling = std::thread([this, id = p.ExecID] { engines_->cancel(id, "http"); });
  });
  model::Auth a;
  a.Type = "oauth2";
  a.Grant = "device_code";
  a.TokenURL = base() + "/token";
  a.DeviceAuthURL = base() + "/device/auth";
  a.ClientID = "post";
  a.ClientSecret = "post-secret";
  a.ClientAuth = "body";
  a.Scope = "openid";
  auto resp = send(a, base() + "/resource", "device");
  cancelling.join();
  EXPECT_EQ(resp.Error, "request cancelled");
}

}  // namespace
}  // namespace quorbel::auth

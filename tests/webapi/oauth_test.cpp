// OAuth 2.0 over the API against oidc-provider (tests/peers/oidc.mjs): a
// send gets its token, the token is announced and listed without its value,
// kept in tokens.json (owner-only) across a restart, never in history, and
// can be removed or renewed over the API.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/form.h"
#include "support/client.h"
#include "support/eventually.h"
#include "support/json.h"
#include "support/node_peer.h"
#include "support/servers.h"
#include "support/ws_client.h"
#include "webapi/fixture.h"

using namespace quorbel;
using testing_support::NodePeer;
using testing_support::ServerTest;
using testing_support::WsClient;

namespace {

class OAuthApiTest : public ServerTest {
 protected:
  void SetUp() override {
    if (!testing_support::nodePeersInstalled()) GTEST_SKIP() << "npm test peers are not installed";
    peer_ = std::make_unique<NodePeer>("oidc.mjs");
    ASSERT_TRUE(peer_->ready());
  }
  std::string request(const std::string& path) {
    return R"({"method":"GET","url":")" + peer_->base() + path +
           R"(","auth":{"type":"oauth2","grant":"client_credentials","tokenUrl":"{{base}}/token","clientId":"post","clientSecret":"post-secret","clientAuth":"body","scope":"read"}})";
  }
  std::string send() {
    auto r = post("/api/http/send", R"({"execId":"x","request":)" + request("/resource") + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }
  int tokenRequests() {
    auto r =
        post("/api/http/send", R"({"execId":"c","request":{"method":"GET","url":")" + peer_->base() + "/count\"}}");
    auto at = r.body.find(R"(\"token\":)");
    return at == std::string::npos ? -1 : std::stoi(r.body.substr(at + 10));
  }
  void useBase() {
    ASSERT_EQ(post("/api/environments",
                   R"({"id":"e","name":"e","vars":[{"enabled":true,"key":"base","value":")" + peer_->base() + "\"}]}")
                  .status,
              204);
    ASSERT_EQ(post("/api/settings", R"({"activeEnvId":"e"})").status, 204);
  }
  void restart() {
    ASSERT_TRUE(http_->Shutdown(std::chrono::seconds(2)));
    serving_.join();
    http_.reset();
    backend_.reset();
    start();
  }
  std::unique_ptr<NodePeer> peer_;
};

}  // namespace

TEST_F(OAuthApiTest, ATokenIsAnnouncedListedKeptAndNeverShown) {
  start();
  useBase();
  WsClient events(port_, "/api/events");
  ASSERT_TRUE(events.ok());
  ASSERT_TRUE(testing_support::eventually([&] { return backend_->hub.clientCount() == 1; }));

  auto body = send();
  EXPECT_NE(body.find(R"(\"client\":\"post\")"), std::string::npos) << body;
  auto [event, ec] = events.read();
  ASSERT_FALSE(ec);
  const std::string key = peer_->base() + "/token|post|read|client_credentials|";
  EXPECT_TRUE(event.starts_with(R"({"type":"oauth:token","payload":{"key":")" + key + R"(","expiresAt":)")) << event;

  const auto token = backend_->tokens.all().at(0).AccessToken;
  auto list = get("/api/oauth/tokens");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find(R"("hasRefreshToken":false)"), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find(token), std::string::npos);
  EXPECT_EQ(get("/api/history").body.find(token), std::string::npos);

  const std::string file = tmp_ / "tokens.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(testing_support::readText(file).find(token), std::string::npos);

  // After a restart the kept token serves without a new token request.
  restart();
  const int before = tokenRequests();
  send();
  EXPECT_EQ(tokenRequests(), before);

  // Renewed on demand, then forgotten by key.
  auto renewed = post("/api/oauth/token", R"({"execId":"t","request":)" + request("/resource") + "}");
  EXPECT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_EQ(tokenRequests(), before + 1);
  const auto renewedToken = backend_->tokens.all().at(0).AccessToken;
  EXPECT_NE(renewedToken, token);
  EXPECT_NE(testing_support::readText(file).find(renewedToken), std::string::npos);
  EXPECT_EQ(del("/api/oauth/tokens?key=nope").status, 404);
  EXPECT_EQ(del("/api/oauth/tokens?" + encodeForm({{"key", {key}}})).status, 204);
  EXPECT_EQ(get("/api/oauth/tokens").body, "[]\n");
  EXPECT_EQ(testing_support::readText(file).find(renewedToken), std::string::npos);
}

// A token file that is not one is set aside and the cache starts empty; the
// next token is kept in a new file.
TEST_F(OAuthApiTest, ADamagedTokenFileIsSetAside) {
  std::ofstream(tmp_ / "tokens.json") << "{\"tokens\": [not json";
  start();
  useBase();
  EXPECT_EQ(get("/api/oauth/tokens").body, "[]\n");
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::string(tmp_.path())))
    if (e.path().filename().string().starts_with("tokens.json.damaged-")) ++aside;
  EXPECT_EQ(aside, 1);
  send();
  EXPECT_NE(testing_support::readText(tmp_ / "tokens.json").find(backend_->tokens.all().at(0).AccessToken),
            std::string::npos);
}

// The device flow over the API: the send waits while the interface is told,
// by event, where the user goes and which code they enter there; once the
// user approves, the send answers with the resource.
TEST_F(OAuthApiTest, TheDeviceCodeIsAnnouncedAndTheSendWaitsForTheUser) {
  start();
  WsClient events(port_, "/api/events");
  ASSERT_TRUE(events.ok());
  ASSERT_TRUE(testing_support::eventually([&] { return backend_->hub.clientCount() == 1; }));
  const std::string request =
      R"({"execId":"dev-1","request":{"method":"GET","url":")" + peer_->base() +
      R"(/resource","settings":{"timeoutMs":30000},"auth":{"type":"oauth2","grant":"device_code","tokenUrl":")" +
      peer_->base() + R"(/token","deviceAuthUrl":")" + peer_->base() +
      R"(/device/auth","clientId":"post","clientSecret":"post-secret","clientAuth":"body","scope":"openid"}}})";
  std::string answer;
  std::thread sender([&] { answer = post("/api/http/send", request).body; });
  auto [event, ec] = events.read();
  ASSERT_FALSE(ec);
  auto doc = testing_support::parsed(event);
  EXPECT_EQ(doc.find("type")->text(), "oauth:device") << event;
  const json::Value& payload = *doc.find("payload");
  EXPECT_EQ(payload.find("execId")->text(), "dev-1");
  EXPECT_EQ(payload.find("expiresIn")->number(), 600);
  const std::string code(payload.find("userCode")->text());
  EXPECT_NE(std::string(payload.find("verificationUri")->text()).find(code), std::string::npos);
  auto approved = testing_support::request(peer_->port(), "POST", "/approve-device?user_code=" + code);
  EXPECT_EQ(approved.status, 200);
  sender.join();
  EXPECT_NE(answer.find(R"(\"user\":\"dev\")"), std::string::npos) << answer;
}

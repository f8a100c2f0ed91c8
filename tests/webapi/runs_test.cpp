// Assertions, captures and runtime variables over the API.

#include <gtest/gtest.h>

#include <string>

#include "httpx/beast_server.h"
#include "json/value.h"
#include "support/eventually.h"
#include "support/ws_client.h"
#include "webapi/fixture.h"

using namespace quorbel;
using testing_support::ServerTest;
using testing_support::WsClient;

namespace {

json::Value parsed(const std::string& text) {
  auto v = json::parseValue(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value{};
}

// The member under a path of keys, or null when one is missing.
json::Value at(json::Value v, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) {
    json::Value* next = v.find(k);
    if (!next) return json::Value{};
    json::Value copy = std::move(*next);
    v = std::move(copy);
  }
  return v;
}

std::string compact(const json::Value& v) { return json::writeSorted(v, false); }

class ChecksApiTest : public ServerTest {
 protected:
  void SetUp() override { start(); }
  httpx::testing::BeastServer target_{false};
};

}  // namespace

TEST_F(ChecksApiTest, ALoginCapturesATokenThatTheNextSendUses) {
  WsClient events(port_, "/api/events");
  ASSERT_TRUE(events.ok());
  ASSERT_TRUE(testing_support::eventually([&] { return backend_->hub.clientCount() == 1; }));

  auto login =
      post("/api/http/send", R"({"execId":"e1","request":{"method":"POST","url":")" + target_.url("/login") +
                                 R"(","assertions":[{"enabled":true,"subject":"status","op":"eq","value":"200"}],)"
                                 R"("captures":[{"enabled":true,"variable":"token","subject":"json:$.token"},)"
                                 R"({"enabled":true,"variable":"nope","subject":"json:$.missing"}]}})");
  ASSERT_EQ(login.status, 200) << login.body;
  auto resp = parsed(login.body);
  EXPECT_EQ(compact(at(resp, {"captures"})), R"([{"enabled":true,"key":"token","value":"tok-42"}])");
  EXPECT_EQ(compact(at(resp, {"assertions"})),
            R"([{"actual":"200","op":"eq","passed":true,"subject":"status","value":"200"},)"
            R"({"error":"capture nope: nothing selected","op":"capture","passed":false,"subject":"json:$.missing",)"
            R"("value":"nope"}])");
  // The history row holds the response with its results.
  auto row = get("/api/history/" + at(resp, {"id"}).text);
  ASSERT_EQ(row.status, 200);
  EXPECT_EQ(compact(at(parsed(row.body), {"response", "assertions"})), compact(at(resp, {"assertions"})));

  auto [event, ec] = events.read();
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(event,
            R"({"type":"vars:changed","payload":{"runtime":[{"enabled":true,"key":"token","value":"tok-42"}]}})");
  EXPECT_EQ(get("/api/variables").body, R"({"runtime":[{"enabled":true,"key":"token","value":"tok-42"}]})"
                                        "\n");

  auto me =
      post("/api/http/send", R"({"execId":"e2","request":{"method":"GET","url":")" + target_.url("/me") +
                                 R"(","auth":{"type":"bearer","bearerToken":"{{token}}"},)"
                                 R"("assertions":[{"enabled":true,"subject":"json:$.ok","op":"eq","value":"true"},)"
                                 R"({"enabled":true,"subject":"status","op":"lt","value":"{{limit}}"}]}})");
  ASSERT_EQ(me.status, 200) << me.body;
  auto meResp = parsed(me.body);
  EXPECT_EQ(at(meResp, {"status"}).number, 200);
  auto results = at(meResp, {"assertions"});
  ASSERT_EQ(results.items.size(), 2u);
  EXPECT_TRUE(at(results.items[0], {"passed"}).boolean);
  // An expected value is substituted first; "{{limit}}" has no value.
  EXPECT_EQ(compact(results.items[1]),
            R"({"actual":"200","error":"expected value \"{{limit}}\" is not a number","op":"lt","passed":false,)"
            R"("subject":"status","value":"{{limit}}"})");
}

TEST_F(ChecksApiTest, RuntimeVariablesLieOverTheEnvironment) {
  ASSERT_EQ(post("/api/environments", R"({"id":"dev","name":"Dev","vars":[{"enabled":true,"key":"a","value":"env-a"},)"
                                      R"({"enabled":true,"key":"b","value":"env-b"}]})")
                .status,
            204);
  ASSERT_EQ(post("/api/settings", R"({"activeEnvId":"dev"})").status, 204);
  ASSERT_EQ(post("/api/variables", R"({"runtime":[{"enabled":true,"key":"a","value":"run-a"},)"
                                   R"({"enabled":true,"key":"c","value":"run-c"},)"
                                   R"({"enabled":false,"key":"b","value":"off"}]})")
                .status,
            204);
  const std::string probe = R"({"url":"{{a}}/{{b}}/{{c}}/{{d}}"})";
  auto r = parsed(post("/api/resolve", probe).body);
  EXPECT_EQ(at(r, {"request", "url"}).text, "run-a/env-b/run-c/{{d}}");
  EXPECT_EQ(compact(at(r, {"unresolved"})), R"(["d"])");

  auto cleared = del("/api/variables");
  EXPECT_EQ(cleared.status, 204);
  EXPECT_EQ(get("/api/variables").body, "{\"runtime\":[]}\n");
  r = parsed(post("/api/resolve", probe).body);
  EXPECT_EQ(at(r, {"request", "url"}).text, "env-a/env-b/{{c}}/{{d}}");
  EXPECT_EQ(compact(at(r, {"unresolved"})), R"(["c","d"])");

  EXPECT_EQ(post("/api/variables", R"({"runtime":{"a":"b"}})").status, 400);
}

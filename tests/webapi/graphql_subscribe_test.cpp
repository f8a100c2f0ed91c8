// GraphQL subscriptions over the API against real servers
// (tests/peers/graphql_ws_server.mjs): POST /api/graphql/subscribe and
// /unsubscribe with their "graphql:message" events in exact form, the
// history of the handshake, bad input, a subscription over server-sent
// events (graphql-yoga), and a GraphQL error in a 200 answer.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/node_peer.h"
#include "support/ws_client.h"
#include "webapi/fixture.h"

using testing_support::NodePeer;
using testing_support::nodePeersInstalled;
using testing_support::ServerTest;
using testing_support::WsClient;

namespace {

class GraphQLSubscribeTest : public ServerTest {
 protected:
  static void SetUpTestSuite() {
    if (nodePeersInstalled()) peer_ = new NodePeer("graphql_ws_server.mjs", {"--auth=secret"});
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    if (!nodePeersInstalled()) GTEST_SKIP() << "npm test peers are not installed (scripts/deps.sh)";
    ASSERT_TRUE(peer_->ready());
    start();
  }

  std::unique_ptr<WsClient> listen() {
    auto c = std::make_unique<WsClient>(port_, "/api/events");
    EXPECT_TRUE(c->ok());
    testing_support::eventually([&] { return backend_->hub.clientCount() != 0; }, std::chrono::seconds(5));
    EXPECT_EQ(backend_->hub.clientCount(), 1u);
    c->setTimeout(15000);
    return c;
  }

  // The hub's events of one type up to and with the first that contains
  // until.
  static std::vector<std::string> readUntil(WsClient& c, std::string_view type, std::string_view until) {
    std::vector<std::string> out;
    const std::string prefix = R"({"type":")" + std::string(type) + R"(")";
    while (out.empty() || out.back().find(until) == std::string::npos) {
      auto [msg, ec] = c.read();
      if (ec) {
        ADD_FAILURE() << ec.message();
        break;
      }
      if (msg.starts_with(prefix)) out.push_back(std::move(msg));
    }
    return out;
  }

  static std::string url(const std::string& scheme, const std::string& path) {
    return scheme + "://127.0.0.1:" + std::to_string(peer_->port()) + path;
  }

  static NodePeer* peer_;
};

NodePeer* GraphQLSubscribeTest::peer_ = nullptr;

// A request with a GraphQL body opens the session (connectionParams take
// variables) and runs the body; a second operation joins the session;
// unsubscribe and disconnect end them. Every message is one event, in order.
TEST_F(GraphQLSubscribeTest, SubscribeOpensTheSessionAndStreamsItsMessages) {
  ASSERT_EQ(post("/api/variables", R"({"runtime":[{"enabled":true,"key":"token","value":"secret"}]})").status, 204);
  auto hub = listen();
  for (const char* path : {"/graphql", "/legacy"}) {
    SCOPED_TRACE(path);
    const std::string session = std::string("s") + path;
    auto r = post("/api/graphql/subscribe",
                  R"({"sessionId":")" + session + R"(","request":{"id":"r1","protocol":"graphql-ws","url":")" +
                      url("ws", path) +
                      R"(","body":{"mode":"graphql","raw":"subscription Down($n: Int!) { countdown(from: $n) }",)"
                      R"("graphqlVariables":"{\"n\":2}"}},"connectionParams":{"token":"{{token}}"}})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"sessionId":")" + session +
                          R"(","operationId":"1"})"
                          "\n");
    auto events = readUntil(*hub, "graphql:message", R"("type":"complete")");
    const std::string head = R"({"type":"graphql:message","payload":{"sessionId":")" + session + R"(",)";
    const std::vector<std::string> want = {
        head + R"("operationId":"","type":"connection_ack","payload":null,"seq":1}})",
        head + R"("operationId":"1","type":"next","payload":{"data":{"countdown":2}},"seq":2}})",
        head + R"("operationId":"1","type":"next","payload":{"data":{"countdown":1}},"seq":3}})",
        head + R"("operationId":"1","type":"complete","payload":null,"seq":4}})",
    };
    EXPECT_EQ(events, want);

    r = post("/api/graphql/subscribe", R"({"sessionId":")" + session + R"(","query":"subscription { forever }"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"sessionId":")" + session +
                          R"(","operationId":"2"})"
                          "\n");
    readUntil(*hub, "graphql:message", R"("operationId":"2","type":"next")");
    const std::string stop = R"({"sessionId":")" + session + R"(","operationId":"2"})";
    EXPECT_EQ(post("/api/graphql/unsubscribe", stop).status, 204);
    r = post("/api/graphql/unsubscribe", stop);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"graphql: no live operation \"2\""})"
                      "\n");
    EXPECT_EQ(post("/api/ws/disconnect", R"({"sessionId":")" + session + R"("})").status, 204);
    auto closed = readUntil(*hub, "graphql:message", R"("type":"closed")");
    EXPECT_NE(closed.back().find(R"("payload":{"reason":"disconnected"})"), std::string::npos) << closed.back();
  }
  auto history = get("/api/history");
  ASSERT_EQ(history.status, 200);
  size_t handshakes = 0;
  for (size_t at = 0; (at = history.body.find(R"("status":101)", at)) != std::string::npos; ++at) ++handshakes;
  EXPECT_EQ(handshakes, 2u) << history.body;
}

TEST_F(GraphQLSubscribeTest, BadInputIsRefused) {
  ASSERT_EQ(
      post("/api/ws/connect", R"({"sessionId":"plain","request":{"url":")" + url("ws", "/none") + R"("}})").status,
      204);
  const std::string request = R"("request":{"protocol":"graphql-ws","url":")" + url("ws", "/graphql") + R"("})";
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{}", "sessionId or request is required"},
      {R"({"sessionId":"nobody","query":"subscription { forever }"})", "not connected"},
      {R"({"sessionId":"plain","query":"subscription { forever }"})", "session plain is no GraphQL session"},
      {"{" + request + R"(,"query":" "})", "graphql: query is empty"},
      {"{" + request + R"(,"query":"subscription { forever }","variables":[1]})",
       "graphql: variables must be a JSON object"},
      {"{" + request + R"(,"query":"subscription { forever }","variables":"{\"n\":"})",
       "graphql: variables: unexpected EOF"},
      {"{" + request + R"(,"query":"subscription { forever }","connectionParams":"[1]"})",
       "graphql: connectionParams must be a JSON object"},
      {R"({"sessionId":"plain","operationId":"1"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const bool unsubscribe = c.error.empty();
    auto r = post(unsubscribe ? "/api/graphql/unsubscribe" : "/api/graphql/subscribe", c.body);
    EXPECT_EQ(r.status, 400);
    const std::string error = unsubscribe ? "session plain is no GraphQL session" : c.error;
    EXPECT_EQ(r.body, R"({"error":")" + error + "\"}\n");
  }
  // Nothing was opened for the refused calls: only the plain session's
  // handshake is in the history.
  auto history = get("/api/history");
  EXPECT_EQ(history.body.find("/graphql"), std::string::npos) << history.body;
}

// A subscription sent as an HTTP POST that accepts server-sent events comes
// back as the stream's events.
TEST_F(GraphQLSubscribeTest, SubscriptionOverServerSentEvents) {
  auto hub = listen();
  auto r = post("/api/http/send", R"({"execId":"sse","request":{"method":"POST","url":")" + url("http", "/yoga") +
                                      R"(","headers":[{"enabled":true,"key":"Accept","value":"text/event-stream"}],)"
                                      R"("body":{"mode":"graphql","raw":"subscription { countdown(from: 3) }"}}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find(R"("error")"), std::string::npos) << r.body;
  auto events = readUntil(*hub, "http:event", R"("event":"complete")");
  std::vector<std::string> got;
  for (const auto& e : events) {
    auto at = e.find(R"("event":)");
    got.push_back(e.substr(at, e.find(R"(,"lastEventId")") - at));
  }
  EXPECT_EQ(got, (std::vector<std::string>{R"("event":"next","data":"{\"data\":{\"countdown\":3}}")",
                                           R"("event":"next","data":"{\"data\":{\"countdown\":2}}")",
                                           R"("event":"next","data":"{\"data\":{\"countdown\":1}}")",
                                           R"("event":"complete","data":"")"}));
}

// A GraphQL error in a 200 answer fails the assertion on its errors, and
// only that: the request itself succeeded.
TEST_F(GraphQLSubscribeTest, GraphQLErrorFailsTheAssertionNotTheRequest) {
  auto r = post("/api/http/send", R"({"execId":"q","request":{"method":"POST","url":")" + url("http", "/yoga") +
                                      R"(","body":{"mode":"graphql","raw":"{ hello broken }"},"assertions":[)"
                                      R"({"enabled":true,"subject":"status","op":"eq","value":"200"},)"
                                      R"({"enabled":true,"subject":"json:$.data.hello","op":"eq","value":"world"},)"
                                      R"({"enabled":true,"subject":"json:$.errors","op":"notExists","value":""}]}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find(R"("error":")"), std::string::npos) << r.body;
  auto passed = [&](size_t i) {
    size_t at = 0;
    for (size_t n = 0; n <= i; ++n) at = r.body.find(R"("passed":)", at + 1);
    return r.body.compare(at, 13, R"("passed":true)") == 0;
  };
  EXPECT_TRUE(passed(0)) << r.body;
  EXPECT_TRUE(passed(1)) << r.body;
  EXPECT_FALSE(passed(2)) << r.body;
}

}  // namespace

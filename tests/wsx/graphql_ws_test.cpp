// GraphQL sessions against real servers of both sub-protocols
// (tests/peers/graphql_ws_server.mjs: graphql-ws on /graphql,
// subscriptions-transport-ws on /legacy): the operations' messages in order,
// errors, completion, stopping, the server's end, the ack and its refusal.
// Every case runs once per sub-protocol.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/node_peer.h"
#include "wsx/recorder.h"
#include "wsx/wsx.h"

using namespace quorbel;
using testing_support::NodePeer;
using testing_support::nodePeersInstalled;
using wsx_testing::contains;
using wsx_testing::errorOf;
using wsx_testing::Recorder;

namespace {

// Every event, the GraphQL messages as "type id payload" lines besides.
class GraphQLRecorder : public Recorder {
 public:
  void OnGraphQL(const wsx::GraphQLMessage& m) override {
    {
      std::lock_guard lock(mu_);
      all_[m.SessionID].push_back(m);
    }
    // The recorder's own condition wakes its waiters; a notice of the
    // session's own kind keeps the two in step.
    wsx::Message note;
    note.SessionID = m.SessionID;
    note.Dir = "graphql";
    note.Text = m.Type + " " + m.OperationID + " " + m.Payload.text;
    OnMessage(note);
  }
  std::vector<wsx::GraphQLMessage> graphql(const std::string& id) {
    std::lock_guard lock(mu_);
    return all_[id];
  }
  // The lines of one operation, "type payload".
  std::vector<std::string> of(const std::string& id, const std::string& op) {
    std::vector<std::string> out;
    for (const auto& m : graphql(id))
      if (m.OperationID == op) out.push_back(m.Type + " " + m.Payload.text);
    return out;
  }
  bool waitGraphQL(const std::string& id, const std::string& line) { return waitTrail(id, "graphql: " + line); }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<wsx::GraphQLMessage>> all_;
};

struct Flavour {
  std::string name;
  std::string path;
  std::string subprotocol;
  std::string stop;       // what stops operation 1
  std::string terminate;  // what the legacy sub-protocol sends last
  std::string keepAlive;  // the legacy server's keep-alive message
  // A query the server answers with an error message (graphql-ws closes
  // the connection on a syntax error; the legacy server answers a query
  // that fails validation with data) and a word of that error.
  std::string rejected;
  std::string rejectedWord;
};

const std::vector<Flavour>& flavours() {
  static const std::vector<Flavour> f = {
      {"current", "/graphql", "graphql-transport-ws", R"({"id":"1","type":"complete"})", "", "",
       "subscription { nosuch }", "nosuch"},
      {"legacy", "/legacy", "graphql-ws", R"({"id":"1","type":"stop"})", R"({"type":"connection_terminate"})",
       R"({"type":"ka"})", "subscription { countdown(from: 1)", "Syntax Error"},
  };
  return f;
}

class GraphQLWSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!nodePeersInstalled()) return;
    authed_ = new NodePeer("graphql_ws_server.mjs", {"--auth=secret"});
    silent_ = new NodePeer("graphql_ws_server.mjs", {"--no-ack"});
    closing_ = new NodePeer("graphql_ws_server.mjs", {"--close-after=2"});
  }
  static void TearDownTestSuite() {
    delete authed_;
    delete silent_;
    delete closing_;
    authed_ = silent_ = closing_ = nullptr;
  }
  void SetUp() override {
    if (!nodePeersInstalled()) GTEST_SKIP() << "npm test peers are not installed (scripts/deps.sh)";
    ASSERT_TRUE(authed_->ready() && silent_->ready() && closing_->ready());
  }

  static model::Request request(const NodePeer& peer, const Flavour& f) {
    model::Request r;
    r.URL = "ws://127.0.0.1:" + std::to_string(peer.port()) + f.path;
    r.Settings.TimeoutMs = 10000;
    return r;
  }
  Status connect(const std::string& id, const NodePeer& peer, const Flavour& f,
                 const std::string& params = R"({"token":"secret"})") {
    return engine_.ConnectGraphQL(id, request(peer, f), params);
  }

  static wsx::GraphQLOperation op(std::string query, std::string variables = "") {
    return {std::move(query), std::move(variables), ""};
  }

  // The texts the session sent, in order.
  std::vector<std::string> sent(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& m : rec_.messages(id))
      if (m.Dir == "out") out.push_back(m.Text);
    return out;
  }

  static NodePeer* authed_;
  static NodePeer* silent_;
  static NodePeer* closing_;
  GraphQLRecorder rec_;
  wsx::Engine engine_{rec_};
};

NodePeer* GraphQLWSTest::authed_ = nullptr;
NodePeer* GraphQLWSTest::silent_ = nullptr;
NodePeer* GraphQLWSTest::closing_ = nullptr;

// Two operations on one connection: each gets its values in order and its
// completion; the session's GraphQL messages count up from 1.
TEST_F(GraphQLWSTest, OperationsArriveInOrderAndComplete) {
  for (const auto& f : flavours()) {
    SCOPED_TRACE(f.name);
    const std::string id = "order-" + f.name;
    ASSERT_EQ(errorOf(connect(id, *authed_, f)), "");
    ASSERT_FALSE(rec_.statuses(id).empty());
    EXPECT_EQ(rec_.statuses(id).back().Subprotocol, f.subprotocol);

    auto first = engine_.Subscribe(id, op("subscription Down($n: Int!) { countdown(from: $n) }", R"({"n": 3})"));
    auto second = engine_.Subscribe(id, op("subscription { countdown(from: 2) }"));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, "1");
    EXPECT_EQ(*second, "2");
    ASSERT_TRUE(rec_.waitGraphQL(id, "complete 1 ") && rec_.waitGraphQL(id, "complete 2 "));

    EXPECT_EQ(rec_.of(id, "1"),
              (std::vector<std::string>{R"(next {"data":{"countdown":3}})", R"(next {"data":{"countdown":2}})",
                                        R"(next {"data":{"countdown":1}})", "complete "}));
    EXPECT_EQ(rec_.of(id, "2"), (std::vector<std::string>{R"(next {"data":{"countdown":2}})",
                                                          R"(next {"data":{"countdown":1}})", "complete "}));
    auto all = rec_.graphql(id);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().Type, "connection_ack");
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].Seq, static_cast<int64_t>(i + 1));
    EXPECT_FALSE(engine_.Unsubscribe(id, "1")) << "a completed operation is no longer live";
    EXPECT_EQ(errorOf(engine_.Disconnect(id)), "");
  }
}

// A query the server rejects ends its operation with an error message; a
// field that fails is a next with errors; the connection goes on.
TEST_F(GraphQLWSTest, ErrorsEndTheOperationNotTheSession) {
  for (const auto& f : flavours()) {
    SCOPED_TRACE(f.name);
    const std::string id = "errors-" + f.name;
    ASSERT_EQ(errorOf(connect(id, *authed_, f)), "");
    ASSERT_TRUE(engine_.Subscribe(id, op(f.rejected)));
    ASSERT_TRUE(rec_.waitFor([&] { return !rec_.of(id, "1").empty(); }));
    auto rejected = rec_.of(id, "1");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_TRUE(rejected[0].starts_with("error ")) << rejected[0];
    EXPECT_NE(rejected[0].find(f.rejectedWord), std::string::npos) << rejected[0];
    EXPECT_FALSE(engine_.Unsubscribe(id, "1")) << "an error ends the operation";

    ASSERT_TRUE(engine_.Subscribe(id, op("subscription { failing }")));
    ASSERT_TRUE(rec_.waitGraphQL(id, "complete 2 "));
    auto failing = rec_.of(id, "2");
    ASSERT_EQ(failing.size(), 3u);
    EXPECT_EQ(failing[0], R"(next {"data":{"failing":2}})");
    EXPECT_NE(failing[1].find("the second value fails"), std::string::npos) << failing[1];
    EXPECT_TRUE(engine_.IsConnected(id));
  }
}

// Stopping an operation mid-stream: its stop goes out, nothing of it is
// reported after, and the server really stopped: no value of the stopped
// one follows the end of a later operation that runs many of its ticks
// long.
TEST_F(GraphQLWSTest, UnsubscribeStopsTheServer) {
  for (const auto& f : flavours()) {
    SCOPED_TRACE(f.name);
    const std::string id = "stop-" + f.name;
    ASSERT_EQ(errorOf(connect(id, *authed_, f)), "");
    ASSERT_TRUE(engine_.Subscribe(id, op("subscription { forever }")));
    ASSERT_TRUE(rec_.waitGraphQL(id, R"(next 1 {"data":{"forever":2}})"));
    ASSERT_EQ(errorOf(engine_.Unsubscribe(id, "1")), "");
    const size_t reported = rec_.of(id, "1").size();
    EXPECT_TRUE(contains(sent(id), f.stop));

    ASSERT_TRUE(engine_.Subscribe(id, op("subscription { countdown(from: 40) }")));
    ASSERT_TRUE(rec_.waitGraphQL(id, "complete 2 "));
    EXPECT_EQ(rec_.of(id, "1").size(), reported);
    auto in = rec_.messages(id);
    auto done = std::ranges::find_if(in, [](const wsx::Message& m) {
      return m.Dir == "in" && m.Text.find(R"("complete")") != std::string::npos &&
             m.Text.find(R"("2")") != std::string::npos;
    });
    ASSERT_NE(done, in.end());
    for (auto it = done; it != in.end(); ++it) EXPECT_EQ(it->Text.find(R"("forever")"), std::string::npos) << it->Text;
    EXPECT_FALSE(engine_.Unsubscribe(id, "1"));
  }
}

// A clean stop: each live operation's stop (and the legacy terminate) goes
// out before the close, and the GraphQL side hears the end.
TEST_F(GraphQLWSTest, DisconnectStopsEveryOperationFirst) {
  for (const auto& f : flavours()) {
    SCOPED_TRACE(f.name);
    const std::string id = "clean-" + f.name;
    ASSERT_EQ(errorOf(connect(id, *authed_, f)), "");
    ASSERT_TRUE(engine_.Subscribe(id, op("subscription { forever }")));
    ASSERT_TRUE(rec_.waitGraphQL(id, R"(next 1 {"data":{"forever":1}})"));
    ASSERT_EQ(errorOf(engine_.Disconnect(id)), "");
    auto out = sent(id);
    std::vector<std::string> tail(out.end() - (f.terminate.empty() ? 1 : 2), out.end());
    std::vector<std::string> want{f.stop};
    if (!f.terminate.empty()) want.push_back(f.terminate);
    EXPECT_EQ(tail, want);
    auto all = rec_.graphql(id);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().Type, "closed");
    EXPECT_EQ(all.back().Payload.text, R"({"reason":"disconnected"})");
  }
}

// The server closing the socket mid-stream ends the session; the GraphQL
// side hears why, and the session is gone.
TEST_F(GraphQLWSTest, ServerClosingTheSocketEndsTheSession) {
  for (const auto& f : flavours()) {
    SCOPED_TRACE(f.name);
    const std::string id = "closed-" + f.name;
    ASSERT_EQ(errorOf(connect(id, *closing_, f, "")), "");
    ASSERT_TRUE(engine_.Subscribe(id, op("subscription { countdown(from: 5) }")));
    ASSERT_TRUE(rec_.waitClosed(id));
    EXPECT_EQ(rec_.of(id, "1"),
              (std::vector<std::string>{R"(next {"data":{"countdown":5}})", R"(next {"data":{"countdown":4}})"}));
    auto all = rec_.graphql(id);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().Type, "closed");
    EXPECT_EQ(all.back().Payload.text,
              R"({"reason":"closed by server: websocket: close 1001 (going away): server going away"})");
    auto late = engine_.Subscribe(id, op("subscription { forever }"));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "not connected");
  }
}

// A server that never acknowledges, one that refuses the payload, and one
// that speaks no GraphQL sub-protocol: Connect fails with why, and no session
// is left open.
TEST_F(GraphQLWSTest, ConnectFailsWithoutAnAck) {
  struct Case {
    std::string name;
    NodePeer* peer;
    Flavour flavour;
    std::string params;
    int64_t timeoutMs;
    std::string error;
  };
  const auto& current = flavours()[0];
  const auto& legacy = flavours()[1];
  const Flavour none{"none", "/none", "", "", "", "", "", ""};
  const std::vector<Case> cases = {
      {"no ack, current", silent_, current, "", 300, "graphql: no connection_ack within 300 ms"},
      {"no ack, legacy", silent_, legacy, "", 300, "graphql: no connection_ack within 300 ms"},
      {"refused, current", authed_, current, R"({"token":"wrong"})", 10000,
       "graphql: the connection ended before connection_ack: websocket: close 4403: Forbidden"},
      {"refused, legacy", authed_, legacy, R"({"token":"wrong"})", 10000,
       R"(graphql: connection refused: {"message":"Prohibited connection!"})"},
      {"no sub-protocol", authed_, none, "", 10000,
       R"(graphql: the server chose no sub-protocol of the offer "graphql-ws, graphql-transport-ws")"},
      {"params no object", authed_, current, "[1]", 10000, "graphql: connectionParams must be a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "refused-" + c.name;
    auto req = request(*c.peer, c.flavour);
    req.Settings.TimeoutMs = c.timeoutMs;
    EXPECT_EQ(errorOf(engine_.ConnectGraphQL(id, req, c.params)), c.error);
    EXPECT_FALSE(engine_.IsConnected(id));
    auto statuses = rec_.statuses(id);
    ASSERT_FALSE(statuses.empty());
    EXPECT_TRUE(statuses.back().Status == "closed" || statuses.back().Status == "error") << statuses.back().Status;
  }
}

// A server's ping gets our pong (the peer says "pong" once it saw it); the
// legacy keep-alive messages stay in the transcript only.
TEST_F(GraphQLWSTest, PingIsAnsweredAndKeepAliveIsQuiet) {
  for (const auto& f : flavours()) {
    SCOPED_TRACE(f.name);
    const std::string id = "ping-" + f.name;
    ASSERT_EQ(errorOf(connect(id, *authed_, f)), "");
    if (f.keepAlive.empty()) {
      ASSERT_TRUE(engine_.Subscribe(id, op("subscription { pinged }")));
      ASSERT_TRUE(rec_.waitGraphQL(id, "complete 1 "));
      EXPECT_EQ(rec_.of(id, "1"), (std::vector<std::string>{R"(next {"data":{"pinged":"pong"}})", "complete "}));
      EXPECT_TRUE(contains(sent(id), R"({"type":"pong"})"));
    } else {
      ASSERT_TRUE(rec_.waitTrail(id, "in: " + f.keepAlive));
      ASSERT_TRUE(engine_.Subscribe(id, op("subscription { countdown(from: 1) }")));
      ASSERT_TRUE(rec_.waitGraphQL(id, "complete 1 "));
    }
    for (const auto& m : rec_.graphql(id))
      EXPECT_TRUE(m.Type == "connection_ack" || m.Type == "next" || m.Type == "complete") << m.Type;
    EXPECT_EQ(errorOf(engine_.Disconnect(id)), "");
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <thread>

#include "support/ws_client.h"
#include "webapi/fixture.h"

using namespace quorbel;
using testing_support::ServerTest;
using testing_support::WsClient;
namespace websocket = boost::beast::websocket;

namespace {

struct Note {
  std::string text;
  int64_t n = 0;
};
constexpr auto jsonFields(std::type_identity<Note>) {
  return std::tuple{json::field("text", &Note::text), json::field("n", &Note::n)};
}

class HubTest : public ServerTest {
 protected:
  void SetUp() override { start(); }

  // Hub clients register once their handshake is answered.
  void waitForClients(size_t n) {
    for (int i = 0; i < 500 && backend_->hub.clientCount() != n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(backend_->hub.clientCount(), n);
  }
};

}  // namespace

TEST_F(HubTest, EveryClientGetsEachEventOnce) {
  WsClient a(port_, "/api/events"), b(port_, "/api/events");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.response().result_int(), 101);
  EXPECT_EQ(a.response()[boost::beast::http::field::access_control_allow_origin], "*");
  waitForClients(2);

  backend_->hub.broadcast("ws:message", Note{"a<b", 1});
  const std::string want = R"({"type":"ws:message","payload":{"text":"a\u003cb","n":1}})";
  for (auto* c : {&a, &b}) {
    auto [msg, ec] = c->read();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(msg, want);
  }
}

TEST_F(HubTest, BroadcastWithoutClientsSendsNothing) {
  backend_->hub.broadcast("ws:status", Note{"x", 0});
  EXPECT_EQ(backend_->hub.clientCount(), 0u);
}

TEST_F(HubTest, MessagesOverTheLimitEndTheClientWith1009) {
  WsClient small(port_, "/api/events"), big(port_, "/api/events");
  ASSERT_TRUE(small.ok() && big.ok());
  waitForClients(2);
  ASSERT_FALSE(small.sendText(std::string(1024, 'x')));
  ASSERT_FALSE(big.sendText(std::string(1025, 'x')));
  auto [_, ec] = big.read();
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(big.reason().code, websocket::close_code::too_big);
  waitForClients(1);

  backend_->hub.broadcast("ws:status", Note{"still here", 2});
  auto [msg, ec2] = small.read();
  ASSERT_FALSE(ec2);
  EXPECT_NE(msg.find("still here"), std::string::npos);
}

TEST_F(HubTest, ASlowClientLosesEventsAndSlowsNoOne) {
  WsClient slow(port_, "/api/events"), fast(port_, "/api/events");
  ASSERT_TRUE(slow.ok() && fast.ok());
  waitForClients(2);
  // Large events fill the slow client's socket buffers quickly.
  const std::string filler(256 * 1024, 'f');
  const int total = 200;
  for (int i = 0; i < total; ++i) {
    backend_->hub.broadcast("grpc:message", Note{filler, i});
    auto [msg, ec] = fast.read();
    ASSERT_FALSE(ec) << i;
    ASSERT_NE(msg.find("\"n\":" + std::to_string(i) + "}"), std::string::npos) << i;
  }
  // Now the slow client reads: what it gets is a prefix, in order, of at
  // least the queue's 64 events, and not all of them.
  slow.setTimeout(1000);
  int received = 0;
  while (true) {
    auto [msg, ec] = slow.read();
    if (ec) break;
    ASSERT_NE(msg.find("\"n\":" + std::to_string(received) + "}"), std::string::npos) << received;
    ++received;
  }
  EXPECT_GE(received, 64);
  EXPECT_LT(received, total);
}

TEST_F(HubTest, CloseFrameIsAnsweredAndTheClientRemoved) {
  WsClient c(port_, "/api/events");
  ASSERT_TRUE(c.ok());
  waitForClients(1);
  EXPECT_FALSE(c.close());  // returns once the server's close frame arrived
  waitForClients(0);
}

TEST_F(HubTest, RequestsThatAreNoHandshakeGet400AndNoClient) {
  auto r = get("/api/events");
  EXPECT_EQ(r.status, 400);
  expectCORS(r);
  EXPECT_EQ(backend_->hub.clientCount(), 0u);

  WsClient evil(port_, "/api/events", {{"Origin", "https://evil.example"}});
  EXPECT_FALSE(evil.ok());
  EXPECT_EQ(evil.response().result_int(), 403);
  EXPECT_EQ(backend_->hub.clientCount(), 0u);
}

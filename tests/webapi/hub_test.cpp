#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <thread>

#include "support/eventually.h"
#include "support/ws_client.h"
#include "webapi/fixture.h"

using namespace quorbel;
using testing_support::ServerTest;
using testing_support::WsClient;
using webapi::Hub;
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {

struct Note {
  std::string text;
  int64_t n = 0;
};
constexpr auto jsonFields(std::type_identity<Note>) {
  return std::tuple{json::field("text", &Note::text), json::field("n", &Note::n)};
}

// The hub's tests send their own small payload, under one name.
constexpr webapi::Event<Note> kNote{"grpc:message"};

// An event takes only a payload of its own type, and a bare name is no
// event: a misspelt or mistyped broadcast does not build.
template <class E, class P>
concept Broadcasts = requires(Hub& hub, const E& event, const P& payload) {
  hub.broadcast(event, payload);
};
static_assert(Broadcasts<webapi::Event<Note>, Note>);
static_assert(Broadcasts<decltype(webapi::kVarsChanged), webapi::RuntimeVars>);
static_assert(!Broadcasts<decltype(webapi::kRunFinished), Note>);
static_assert(!Broadcasts<decltype(webapi::kRunFinished), webapi::RunProgress>);
static_assert(!Broadcasts<const char*, Note>);

// Whether msg is the "grpc:message" event of Note number n.
bool isNote(std::string_view msg, int64_t n) {
  return msg.starts_with(R"({"type":"grpc:message","payload":{"text":")") &&
         msg.ends_with(R"(","n":)" + std::to_string(n) + "}}");
}

// The count of a "hub:dropped" notice, in its exact envelope form.
std::optional<int64_t> droppedCount(std::string_view msg) {
  constexpr std::string_view head = R"({"type":"hub:dropped","payload":{"count":)";
  if (!msg.starts_with(head) || !msg.ends_with("}}")) return std::nullopt;
  auto digits = msg.substr(head.size(), msg.size() - head.size() - 2);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// Checks that msgs are Notes 0..last in order, where every gap is announced
// by one notice counting it, just before the Note after the gap. Returns
// how many Notes came before the first notice (-1: none).
int expectGapsAnnounced(const std::vector<std::string>& msgs, int64_t last) {
  int64_t next = 0, announced = 0;
  int beforeFirst = -1;
  for (const auto& msg : msgs) {
    if (auto n = droppedCount(msg)) {
      EXPECT_EQ(announced, 0) << "two notices in a row";
      EXPECT_GT(*n, 0);
      if (beforeFirst < 0) beforeFirst = static_cast<int>(next);
      announced = *n;
      continue;
    }
    if (!isNote(msg, next + announced)) {
      ADD_FAILURE() << "want Note " << next + announced << ", got " << msg.substr(0, 80);
      return -1;
    }
    next += announced + 1;
    announced = 0;
  }
  EXPECT_EQ(next, last + 1);
  return beforeFirst;
}

class HubTest : public ServerTest {
 protected:
  void SetUp() override { start(); }

  // Hub clients register once their handshake is answered.
  void waitForClients(size_t n) {
    testing_support::eventually([&] { return backend_->hub.clientCount() == n; }, std::chrono::seconds(5));
    ASSERT_EQ(backend_->hub.clientCount(), n);
  }

  // The largest of each figure over every client's queue.
  Hub::QueueStats fullest() {
    Hub::QueueStats most;
    for (const auto& q : backend_->hub.queueStats()) {
      most.events = std::max(most.events, q.events);
      most.bytes = std::max(most.bytes, q.bytes);
      most.dropped = std::max(most.dropped, q.dropped);
    }
    return most;
  }
};

}  // namespace

TEST_F(HubTest, EveryClientGetsEachEventOnce) {
  WsClient a(port_, "/api/events"), b(port_, "/api/events");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.response().result_int(), 101);
  EXPECT_EQ(a.response()[boost::beast::http::field::access_control_allow_origin], "*");
  waitForClients(2);

  backend_->hub.broadcast(kNote, Note{"a<b", 1});
  const std::string want = R"({"type":"grpc:message","payload":{"text":"a\u003cb","n":1}})";
  for (auto* c : {&a, &b}) {
    auto [msg, ec] = c->read();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(msg, want);
  }
}

TEST_F(HubTest, AnEventBroadcastWithoutClientsReachesNoLaterClient) {
  backend_->hub.broadcast(kNote, Note{"before", 0});
  WsClient c(port_, "/api/events");
  ASSERT_TRUE(c.ok());
  waitForClients(1);
  backend_->hub.broadcast(kNote, Note{"after", 1});
  auto [msg, ec] = c.read();
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(isNote(msg, 1)) << msg;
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

  backend_->hub.broadcast(kNote, Note{"still here", 2});
  auto [msg, ec2] = small.read();
  ASSERT_FALSE(ec2);
  EXPECT_NE(msg.find("still here"), std::string::npos);
}

TEST_F(HubTest, AClientThatKeepsReadingGetsAWholeBurst) {
  WsClient c(port_, "/api/events");
  ASSERT_TRUE(c.ok());
  waitForClients(1);
  const size_t burst = 3000;  // a server stream of gRPC replies
  std::vector<std::string> got;
  std::thread reader([&] {
    while (got.size() < burst) {
      auto [msg, ec] = c.read();
      if (ec) return;
      got.push_back(std::move(msg));
    }
  });
  const std::string reply(300, 'r');
  for (size_t i = 0; i < burst; ++i) backend_->hub.broadcast(kNote, Note{reply, static_cast<int64_t>(i)});
  reader.join();
  ASSERT_EQ(got.size(), burst);
  for (size_t i = 0; i < burst; ++i) ASSERT_TRUE(isNote(got[i], i)) << i << ": " << got[i].substr(0, 80);
}

// A client that stops reading is held to the bound and then loses events;
// the client that reads loses none. Once the stuck one reads again it gets
// what was held, in order, then the count of what it lost, then later events.
TEST_F(HubTest, AStuckClientCostsAtMostTheBoundAndLearnsWhatItLost) {
  struct Case {
    const char* bound;
    size_t payload;
  };
  // 64 KiB events fill the bytes long before the count; 256-byte ones the
  // count long before the bytes.
  for (auto [bound, payload] : {Case{"bytes", 64 << 10}, Case{"events", 256}}) {
    SCOPED_TRACE(bound);
    {
      testing_support::StuckWsClient stuck(port_);
      WsClient reader(port_, "/api/events");
      ASSERT_TRUE(stuck.ok() && reader.ok());
      waitForClients(2);

      // Batches the reader drains before the next one, so only the stuck
      // client falls behind.
      const std::string filler(payload, 'f');
      const int batch = static_cast<int>(std::clamp<size_t>((1 << 20) / payload, 1, 1000));
      int64_t sent = 0;
      Hub::QueueStats most;
      while (most.dropped == 0 && static_cast<size_t>(sent) * payload < (64u << 20) && sent < 100000) {
        for (int i = 0; i < batch; ++i) backend_->hub.broadcast(kNote, Note{filler, sent + i});
        for (int i = 0; i < batch; ++i) {
          auto [msg, ec] = reader.read();
          ASSERT_FALSE(ec) << ec.message();
          ASSERT_TRUE(isNote(msg, sent + i)) << sent + i << ": " << msg.substr(0, 80);
        }
        sent += batch;
        most = fullest();
        ASSERT_LE(most.bytes, Hub::kQueueBytes);
        ASSERT_LE(most.events, Hub::kQueueEvents);
      }
      ASSERT_GT(most.dropped, 0u) << "nothing dropped after " << sent << " events";

      // Once its queue has room again, one more event, to both clients.
      std::vector<std::string> got;
      bool laterSent = false;
      while (got.empty() || !isNote(got.back(), sent)) {
        auto [msg, ec] = stuck.read();
        ASSERT_FALSE(ec) << ec.message() << " after " << got.size() << " messages";
        got.push_back(std::move(msg));
        if (!laterSent && fullest().events <= 1) {
          backend_->hub.broadcast(kNote, Note{"later", sent});
          laterSent = true;
        }
      }
      auto [msg, ec] = reader.read();
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_TRUE(isNote(msg, sent)) << msg.substr(0, 80);

      // Everything held when the first event was dropped came before the
      // first notice (an encoded Note is shorter than its text plus 64).
      const size_t held = std::min(Hub::kQueueEvents, Hub::kQueueBytes / (payload + 64));
      EXPECT_GE(expectGapsAnnounced(got, sent), static_cast<int>(held));
    }
    waitForClients(0);
  }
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

// Streamed responses as the user interface sees them: POST /api/http/send
// of a stream, and its events, end and progress on GET /api/events, in their
// exact forms.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/beast_server.h"
#include "support/eventually.h"
#include "support/ws_client.h"
#include "webapi/fixture.h"

using namespace quorbel;
using testing_support::ServerTest;
using testing_support::WsClient;

namespace {

class StreamsTest : public ServerTest {
 protected:
  void SetUp() override { start(); }

  // A hub client, registered before anything is sent.
  std::unique_ptr<WsClient> listen() {
    auto c = std::make_unique<WsClient>(port_, "/api/events");
    EXPECT_TRUE(c->ok());
    testing_support::eventually([&] { return backend_->hub.clientCount() != 0; }, std::chrono::seconds(5));
    EXPECT_EQ(backend_->hub.clientCount(), 1u);
    return c;
  }

  std::string send(const std::string& execId, const std::string& path, const std::string& settings = "{}") {
    auto r = post("/api/http/send", R"({"execId":")" + execId + R"(","request":{"url":")" + peer_.url(path) +
                                        R"(","settings":)" + settings + "}}");
    EXPECT_EQ(r.status, 200);
    return r.body;
  }

  // Messages up to and with the first whose text starts with until (the
  // next one for "").
  static std::vector<std::string> readUntil(WsClient& c, std::string_view until) {
    std::vector<std::string> out;
    while (out.empty() || !out.back().starts_with(until)) {
      auto [msg, ec] = c.read();
      if (ec) {
        ADD_FAILURE() << ec.message();
        break;
      }
      out.push_back(std::move(msg));
    }
    return out;
  }

  // The event's text without its "at", which the clock decides.
  static std::string withoutAt(const std::string& msg) {
    size_t at = msg.find(R"(,"at":")");
    if (at == std::string::npos) return msg;
    return msg.substr(0, at) + msg.substr(msg.find('"', at + 7) + 1);
  }

  httpx::testing::BeastServer peer_{false};
};

TEST_F(StreamsTest, EventsThenTheEndThenTheAnswer) {
  auto hub = listen();
  std::string answer = send("s1", "/sse");
  EXPECT_EQ(answer.find("\"error\""), std::string::npos) << answer;
  auto msgs = readUntil(*hub, R"({"type":"http:end")");
  const std::vector<std::string> want = {
      R"({"type":"http:event","payload":{"id":"s1","seq":1,"event":"message","data":"first\nsecond","lastEventId":"1","retry":3000}})",
      R"({"type":"http:event","payload":{"id":"s1","seq":2,"event":"greet","data":"héllo","lastEventId":"2","retry":3000}})",
      R"({"type":"http:event","payload":{"id":"s1","seq":3,"event":"message","data":"{\"n\":3}","lastEventId":"2","retry":3000}})",
      R"({"type":"http:end","payload":{"id":"s1","events":3}})",
  };
  ASSERT_EQ(msgs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(withoutAt(msgs[i]), want[i]);
  EXPECT_NE(msgs[0].find(R"(,"at":"20)"), std::string::npos) << msgs[0];

  send("s2", "/ndjson");
  msgs = readUntil(*hub, R"({"type":"http:end")");
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(
      withoutAt(msgs[0]),
      R"({"type":"http:event","payload":{"id":"s2","seq":1,"event":"line","data":"{\"n\":1}","lastEventId":""}})");
}

// A cancel through the API, or the request's time limit, ends an endless
// stream: the answer keeps status and body with the request's error, the
// history records it, and the end follows the last event with no gap.
TEST_F(StreamsTest, AnEndlessStreamEndsByCancelOrTimeLimit) {
  auto hub = listen();
  int64_t recorded = 0;
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "time limit");
    const std::string id = cancel ? "c" : "t";
    auto answer =
        std::async(std::launch::async, [&] { return send(id, "/ticks?ms=5", cancel ? "{}" : R"({"timeoutMs":300})"); });
    std::vector<std::string> msgs;
    if (cancel) {
      while (msgs.size() < 3) msgs.push_back(readUntil(*hub, "").back());
      EXPECT_EQ(post("/api/http/cancel", R"({"execId":"c"})").status, 204);
    }
    for (auto& m : readUntil(*hub, R"({"type":"http:end")")) msgs.push_back(std::move(m));
    const std::string error = cancel ? "request cancelled" : "request timed out";
    const std::string body = answer.get();
    EXPECT_NE(body.find(R"("status":200)"), std::string::npos) << body.substr(0, 200);
    EXPECT_NE(body.find(R"("error":")" + error + "\""), std::string::npos) << body.substr(0, 200);
    EXPECT_NE(body.find(R"("bodyText":"data: tick 0\n\n)"), std::string::npos) << body.substr(0, 400);

    const int64_t events = static_cast<int64_t>(msgs.size()) - 1;
    ASSERT_GT(events, 0);
    for (int64_t i = 0; i < events; ++i)
      EXPECT_TRUE(withoutAt(msgs[i]).starts_with(R"({"type":"http:event","payload":{"id":")" + id + R"(","seq":)" +
                                                 std::to_string(i + 1) + ","))
          << msgs[i];
    EXPECT_EQ(msgs.back(), R"({"type":"http:end","payload":{"id":")" + id + R"(","events":)" + std::to_string(events) +
                               R"(,"error":")" + error + "\"}}");
    EXPECT_EQ(*history_->Count(), ++recorded);
  }
}

TEST_F(StreamsTest, ProgressOfALongDownload) {
  auto hub = listen();
  send("p", "/bytes?n=2097152");
  auto msgs = readUntil(*hub, R"({"type":"http:progress","payload":{"id":"p","phase":"download","bytes":2097152,)");
  EXPECT_EQ(msgs.back(),
            R"({"type":"http:progress","payload":{"id":"p","phase":"download","bytes":2097152,"total":2097152}})");
}

}  // namespace

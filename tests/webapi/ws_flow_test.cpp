// A WebSocket session under load, driven through the API while two hub
// clients read: every "out" and "in" event reaches both, in sequence order.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/eventually.h"
#include "support/ws_client.h"
#include "support/ws_peer.h"
#include "webapi/fixture.h"

using testing_support::ServerTest;
using testing_support::WsClient;

namespace {

// Reads events until it has seen `want` session messages or none come for
// a while; records the sequence numbers of the "in" and "out" events.
struct Reader {
  std::atomic<int> ins{0}, outs{0};
  std::atomic<bool> ordered{true};

  void run(WsClient& c, int want) {
    c.setTimeout(5000);
    int64_t last = 0;
    while (ins + outs < want) {
      auto [msg, ec] = c.read();
      if (ec) return;
      if (msg.find(R"("type":"ws:message")") == std::string::npos) continue;
      auto at = msg.find(R"("seq":)");
      int64_t seq = std::stoll(msg.substr(at + 6));
      if (seq != last + 1) ordered = false;
      last = seq;
      if (msg.find(R"("dir":"in")") != std::string::npos) ++ins;
      if (msg.find(R"("dir":"out")") != std::string::npos) ++outs;
    }
  }
};

}  // namespace

TEST_F(ServerTest, NoEventIsLostOrReorderedUnderLoad) {
  start();
  wsx_testing::WsPeer peer;
  WsClient a(port_, "/api/events"), b(port_, "/api/events");
  ASSERT_TRUE(a.ok() && b.ok());
  testing_support::eventually([&] { return backend_->hub.clientCount() == 2; }, std::chrono::seconds(5));
  ASSERT_EQ(backend_->hub.clientCount(), 2u);

  const int messages = 10000;
  Reader ra, rb;
  std::thread ta([&] { ra.run(a, 2 * messages); });
  std::thread tb([&] { rb.run(b, 2 * messages); });

  testing_support::Conn api(port_);
  auto call = [&](const std::string& target, const std::string& body) {
    api.send("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body);
    return api.read().status;
  };
  ASSERT_EQ(call("/api/ws/connect", R"({"sessionId":"load","request":{"url":")" + peer.url("/echo") + R"("}})"), 204);
  // Batches of 20 sends (40 events) keep both clients within their queue
  // however busy the machine is: keeping up is the clients' part.
  auto caughtUp = [&](int sent) {
    return testing_support::eventually(
        [&] { return ra.ins >= sent && ra.outs >= sent && rb.ins >= sent && rb.outs >= sent; },
        std::chrono::seconds(10));
  };
  for (int i = 0; i < messages; ++i) {
    ASSERT_EQ(call("/api/ws/send", R"({"sessionId":"load","text":"message )" + std::to_string(i) + R"("})"), 204) << i;
    if ((i + 1) % 20 == 0) {
      ASSERT_TRUE(caughtUp(i + 1)) << i;
    }
  }

  ta.join();
  tb.join();
  for (const Reader* r : {&ra, &rb}) {
    EXPECT_EQ(r->outs, messages);
    EXPECT_EQ(r->ins, messages);
    EXPECT_TRUE(r->ordered);
  }
  EXPECT_EQ(call("/api/ws/disconnect", R"({"sessionId":"load"})"), 204);
}

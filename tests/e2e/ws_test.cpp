// A WebSocket session driven through the real binary: its status and
// message events reach a hub client, and SIGTERM ends it with a close frame
// before the process exits.
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/tempdir.h"
#include "support/ws_client.h"
#include "support/ws_peer.h"

using namespace testing_support;

TEST(ProcessWS, EventsReachTheHubAndShutdownClosesSessions) {
  wsx_testing::WsPeer peer;
  TempDir tmp;
  ServerProcess p(tmp / "data");
  ASSERT_TRUE(p.waitHealthy());
  const uint16_t port = p.port();

  WsClient events(port, "/api/events");  // registered before its handshake is answered
  ASSERT_TRUE(events.ok());

  auto connect = [&](const std::string& id, const std::string& path) {
    return request(
        port, "POST", "/api/ws/connect",
        R"({"sessionId":")" + id + R"(","request":{"id":"r-)" + id + R"(","url":")" + peer.url(path) + R"("}})");
  };
  auto connected = connect("s1", "/echo");
  ASSERT_EQ(connected.status, 204) << connected.body;
  EXPECT_EQ(request(port, "GET", "/api/ws/connected/s1").body, "{\"connected\":true}\n");
  ASSERT_EQ(request(port, "POST", "/api/ws/send", R"({"sessionId":"s1","text":"hello <you>"})").status, 204);

  // connecting, open, the "connected to" note, then out and in (either order).
  std::vector<std::string> seen;
  events.setTimeout(3000);
  while (seen.size() < 5) {
    auto [msg, ec] = events.read();
    ASSERT_FALSE(ec) << "events so far: " << seen.size();
    seen.push_back(msg);
  }
  EXPECT_NE(seen[0].find(R"({"type":"ws:status","payload":{"sessionId":"s1","status":"connecting")"), std::string::npos)
      << seen[0];
  EXPECT_NE(seen[1].find(R"("status":"open")"), std::string::npos) << seen[1];
  EXPECT_NE(seen[2].find(R"({"type":"ws:message","payload":{"sessionId":"s1","seq":1,"dir":"system")"),
            std::string::npos)
      << seen[2];
  int out = 0, in = 0;
  for (size_t i = 3; i < 5; ++i) {
    EXPECT_NE(seen[i].find(R"("text":"hello \u003cyou\u003e")"), std::string::npos) << seen[i];
    out += seen[i].find(R"("dir":"out")") != std::string::npos;
    in += seen[i].find(R"("dir":"in")") != std::string::npos;
  }
  EXPECT_EQ(out, 1);
  EXPECT_EQ(in, 1);

  // A second session on a recording path sees the close frame of shutdown.
  ASSERT_EQ(connect("s2", "/frames").status, 204);
  auto again = connect("s2", "/frames");
  EXPECT_EQ(again.status, 502);

  auto history = request(port, "GET", "/api/history?protocol=ws");
  EXPECT_NE(history.body.find(R"("status":101)"), std::string::npos) << history.body;
  EXPECT_NE(history.body.find(R"("error":"session s2 is already connected")"), std::string::npos) << history.body;

  p.signal(SIGTERM);
  EXPECT_EQ(p.waitExit(), 0) << p.log();
  EXPECT_TRUE(peer.waitFrames([](const std::vector<wsx_testing::Frame>& frames) {
    for (const auto& f : frames)
      if (f.opcode == 8 && f.payload.size() >= 2 && static_cast<unsigned char>(f.payload[0]) == 0x03 &&
          static_cast<unsigned char>(f.payload[1]) == 0xE8)
        return true;
    return false;
  }));
}

// A failed connect leaves the engine and the session id as they were: the
// same id then opens, echoes and closes as if nothing had happened.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/ws_peer.h"
#include "wsx/recorder.h"
#include "wsx/wsx.h"

namespace {

using namespace quorbel;
using wsx_testing::errorOf;
using wsx_testing::Recorder;
using wsx_testing::WsPeer;
using wsx_testing::wsRequest;

TEST(Recovery, EveryFailedConnectLeavesTheEngineWorking) {
  Recorder rec;
  WsPeer peer;
  wsx::Engine engine{rec};
  const std::string closed = "127.0.0.1:" + std::to_string(testing_support::freePort());
  struct Case {
    std::string name;
    std::string url;
    std::string proxy;
    int64_t timeoutMs;
    std::string wantError;
    bool whole = true;  // false: the text starts so, and the resolver's own words follow
  } cases[] = {
      {"unresolvable host", "ws://nothing.invalid/", "", 10000, "lookup nothing.invalid: ", false},
      {"connection refused", "ws://" + closed + "/", "", 10000, "connect to " + closed + ": connection refused"},
      {"upgrade answered 404", peer.url("/status?code=404"), "", 10000, "websocket: bad handshake (HTTP 404)"},
      {"handshake time limit", peer.url("/stall"), "", 300, "websocket handshake: timed out"},
      // The target's name is never looked up: the proxy is dialled first.
      {"proxy refuses", "ws://svc.invalid/", "http://" + closed, 10000,
       "connect to " + closed + ": connection refused"},
  };
  const std::string id = "s";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = rec.trail(id).size();
    auto bad = wsRequest(c.url);
    bad.Settings.TimeoutMs = c.timeoutMs;
    bad.Settings.Proxy = c.proxy;
    const std::string err = errorOf(engine.Connect(id, bad));
    EXPECT_EQ(c.whole ? err : err.substr(0, c.wantError.size()), c.wantError) << err;
    EXPECT_FALSE(engine.IsConnected(id));

    ASSERT_EQ(errorOf(engine.Connect(id, wsRequest(peer.url("/echo")))), "");
    ASSERT_TRUE(engine.Send(id, c.name));
    ASSERT_TRUE(rec.waitTrail(id, "in: " + c.name));
    ASSERT_TRUE(engine.Disconnect(id));
    EXPECT_FALSE(engine.IsConnected(id));

    auto trail = rec.trail(id);
    trail.erase(trail.begin(), trail.begin() + static_cast<long>(before));
    ASSERT_EQ(trail.size(), 9u) << ::testing::PrintToString(trail);
    EXPECT_EQ(std::vector(trail.begin(), trail.begin() + 5),
              (std::vector<std::string>{"status: connecting", "status: error", "status: connecting", "status: open",
                                        "system: connected to " + peer.url("/echo")}));
    EXPECT_EQ(std::vector(trail.end() - 2, trail.end()),
              (std::vector<std::string>{"system: disconnected", "status: closed"}));
  }
}

}  // namespace

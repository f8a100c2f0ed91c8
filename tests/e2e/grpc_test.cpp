// The gRPC path through the real binary: describe by reflection, a
// server-streaming call whose messages reach a hub client as events, and
// the history row that keeps the placeholders.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/lab_server.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/ws_client.h"

using namespace testing_support;

namespace {

// Shorthand for a POST of a JSON body to the server under test.
HttpResult post(uint16_t port, const std::string& target, const std::string& body) {
  return request(port, "POST", target, body);
}

}  // namespace

TEST(ProcessGRPC, DescribeInvokeEventsAndHistory) {
  LabServer lab;
  TempDir tmp;
  ServerProcess p(tmp / "data");
  ASSERT_TRUE(p.waitHealthy());
  const uint16_t port = p.port();

  // The dev environment maps target to the lab server's address. Making it active lets {{target}}
  // resolve in the calls below.
  ASSERT_EQ(
      post(port, "/api/environments",
           R"({"id":"dev","name":"Dev","vars":[{"enabled":true,"key":"target","value":")" + lab.target() + R"("}]})")
          .status,
      204);
  ASSERT_EQ(post(port, "/api/settings", R"({"activeEnvId":"dev"})").status, 204);

  // The spec uses the placeholder, so this call depends on the active environment being set first.
  auto described =
      post(port, "/api/grpc/describe", R"({"spec":{"target":"{{target}}","plaintext":true},"settings":{}})");
  ASSERT_EQ(described.status, 200) << described.body;
  EXPECT_NE(described.body.find(R"("name":"lab.Lab")"), std::string::npos) << described.body;
  EXPECT_NE(described.body.find(R"("source":"reflection")"), std::string::npos);

  WsClient events(port, "/api/events");  // registered before its handshake is answered
  ASSERT_TRUE(events.ok());

  auto invoked = post(port, "/api/grpc/invoke",
                      R"({"execId":"e1","request":{"id":"r1","name":"repeat","grpc":{"target":"{{target}}",)"
                      R"("service":"lab.Lab","method":"Repeat","plaintext":true,"message":"{\"n\":3}"}}})");
  ASSERT_EQ(invoked.status, 200) << invoked.body;
  EXPECT_NE(invoked.body.find(R"("id":"e1")"), std::string::npos);
  // Status 0 means the call itself succeeded; a failure would show in an error field.
  EXPECT_NE(invoked.body.find(R"("status":0)"), std::string::npos) << invoked.body;
  EXPECT_EQ(invoked.body.find(R"("error")"), std::string::npos) << invoked.body;

  // One "out" message, three replies: every event of the call, in order.
  int64_t want = 1;
  int replies = 0;
  events.setTimeout(2000);
  while (true) {
    auto [msg, ec] = events.read();
    if (ec) break;
    ASSERT_NE(msg.find(R"({"type":"grpc:message","payload":{"execId":"e1","seq":)" + std::to_string(want) + ","),
              std::string::npos)
        << msg;
    if (msg.find(R"("dir":"in")") != std::string::npos) ++replies;
    ++want;
  }
  EXPECT_EQ(replies, 3);
  // want ends one past the last seq, so at least four events (one out, three in) were read.
  EXPECT_GE(want, 5);

  auto history = request(port, "GET", "/api/history");
  EXPECT_NE(history.body.find(R"("id":"e1")"), std::string::npos) << history.body;
  // The history keeps the placeholder, not the address it resolved to.
  EXPECT_NE(history.body.find(R"("url":"{{target}}/lab.Lab/Repeat")"), std::string::npos) << history.body;
  auto entry = request(port, "GET", "/api/history/e1");
  EXPECT_NE(entry.body.find(R"("target":"{{target}}")"), std::string::npos) << entry.body;

  p.signal(SIGTERM);
  EXPECT_EQ(p.waitExit(), 0);
}

// A client that keeps reading gets every event of a long stream: each reply,
// the note about the capped response pane, nothing dropped.
TEST(ProcessGRPC, AReadingClientGetsEveryEventOfALongStream) {
  LabServer lab;
  TempDir tmp;
  ServerProcess p(tmp / "data");
  ASSERT_TRUE(p.waitHealthy());
  WsClient events(p.port(), "/api/events");
  ASSERT_TRUE(events.ok());

  const int replies = 3000;
  std::vector<std::string> seen;
  // The reader drains events while the POST below blocks until the call is over. The timeout is
  // what ends the loop after the last event.
  std::thread reader([&] {
    events.setTimeout(3000);  // ends the reading once the stream is over
    while (true) {
      auto [msg, ec] = events.read();
      if (ec) return;
      seen.push_back(std::move(msg));
    }
  });
  auto invoked = post(p.port(), "/api/grpc/invoke",
                      R"({"execId":"long","request":{"grpc":{"target":")" + lab.target() +
                          R"(","service":"lab.Lab","method":"Repeat","plaintext":true,"message":"{\"n\":)" +
                          std::to_string(replies) + R"(}"}}})");
  // seen is written only by the reader thread, so it is read only after join.
  reader.join();
  ASSERT_EQ(invoked.status, 200) << invoked.body;

  int in = 0, notes = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    const std::string& msg = seen[i];
    ASSERT_EQ(msg.find("hub:dropped"), std::string::npos) << msg;
    // seq must equal position + 1, so a gap or a reordering fails at once.
    ASSERT_NE(msg.find(R"("execId":"long","seq":)" + std::to_string(i + 1) + ","), std::string::npos) << msg;
    if (msg.find(R"("dir":"in")") != std::string::npos) ++in;
    // 3000 replies go past the 500-message cap, and the note must come exactly once.
    if (msg.find("capped at 500 messages") != std::string::npos) ++notes;
  }
  EXPECT_EQ(in, replies);
  EXPECT_EQ(notes, 1);
  p.signal(SIGTERM);
  EXPECT_EQ(p.waitExit(), 0);
}

// Shutdown of the real binary while executions outlast the grace period:
// each is cancelled, answers its client with the cancel error and leaves
// its history row before the process exits.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "support/beast_server.h"
#include "support/process.h"
#include "support/tempdir.h"

using namespace testing_support;
using quorbel::httpx::testing::BeastServer;

TEST(ProcessShutdown, ExecutionsOutlastingTheGracePeriodAreCancelledAnsweredAndRecorded) {
  BeastServer slowPeer(false);  // /silent never answers
  TempDir tmp;
  const std::vector<std::string> ids = {"s1", "s2", "s3"};
  {
    ServerProcess p(tmp / "data");
    ASSERT_TRUE(p.waitHealthy());
    std::vector<std::future<HttpResult>> sends;
    for (const auto& id : ids)
      sends.push_back(std::async(std::launch::async, [&, id] {
        return request(p.port(), "POST", "/api/http/send",
                       R"({"execId":")" + id + R"(","request":{"url":")" + slowPeer.url("/silent") +
                           R"(","settings":{"timeoutMs":60000}}})");
      }));
    ASSERT_TRUE(slowPeer.waitForRequests(static_cast<int>(ids.size())));
    p.signal(SIGTERM);
    for (size_t i = 0; i < sends.size(); ++i) {
      SCOPED_TRACE(ids[i]);
      HttpResult r = sends[i].get();  // within the client's own read limit
      EXPECT_EQ(r.status, 200);
      EXPECT_NE(r.body.find(R"("id":")" + ids[i] + R"(")"), std::string::npos) << r.body;
      EXPECT_NE(r.body.find(R"("error":"request cancelled")"), std::string::npos) << r.body;
    }
    EXPECT_EQ(p.waitExit(), 0) << p.log();
    EXPECT_NE(p.log().find("http shutdown: requests still in progress after the grace period\n"), std::string::npos)
        << p.log();
  }

  ServerProcess again(tmp / "data");
  ASSERT_TRUE(again.waitHealthy());
  auto history = request(again.port(), "GET", "/api/history?onlyErrors=true");
  for (const auto& id : ids) EXPECT_NE(history.body.find(R"("id":")" + id + R"(")"), std::string::npos) << history.body;
  again.signal(SIGTERM);
  EXPECT_EQ(again.waitExit(), 0);
}

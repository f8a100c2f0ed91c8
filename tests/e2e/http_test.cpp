// The HTTP send path through the real binary: placeholders resolved for the
// wire and kept in the history; a failed exchange answered inside the
// response and recorded all the same.
#include <gtest/gtest.h>

#include "support/beast_server.h"
#include "support/process.h"
#include "support/tempdir.h"

using namespace testing_support;
using quorbel::httpx::testing::BeastServer;

TEST(ProcessHTTP, SendResolvesRecordsAndReportsFailuresInside) {
  BeastServer target(false);
  TempDir tmp;
  ServerProcess p(tmp / "data");
  ASSERT_TRUE(p.waitHealthy());
  const uint16_t port = p.port();

  ASSERT_EQ(request(port, "POST", "/api/environments",
                    R"({"id":"dev","vars":[{"enabled":true,"key":"base","value":"127.0.0.1:)" +
                        std::to_string(target.port()) + R"("}]})")
                .status,
            204);
  ASSERT_EQ(request(port, "POST", "/api/settings", R"({"activeEnvId":"dev"})").status, 204);

  auto sent =
      request(port, "POST", "/api/http/send",
              R"({"execId":"x1","request":{"id":"r1","name":"echo","method":"POST","url":"http://{{base}}/echo",)"
              R"("body":{"mode":"raw","raw":"hi {{base}}","rawLang":"text"}}})");
  ASSERT_EQ(sent.status, 200) << sent.body;
  // The answer shows the URL as it was sent, with the placeholder resolved.
  EXPECT_NE(sent.body.find(R"("id":"x1","requestId":"r1","protocol":"http","method":"POST","url":"http://127.0.0.1:)"),
            std::string::npos)
      << sent.body;
  EXPECT_NE(sent.body.find(R"("status":200)"), std::string::npos);
  EXPECT_EQ(sent.body.find(R"("error")"), std::string::npos);

  auto history = request(port, "GET", "/api/history");
  EXPECT_NE(history.body.find(R"("id":"x1")"), std::string::npos) << history.body;
  auto entry = request(port, "GET", "/api/history/x1");
  // The stored entry keeps the placeholders in both the URL and the body.
  EXPECT_NE(entry.body.find(R"("url":"http://{{base}}/echo")"), std::string::npos) << entry.body;
  EXPECT_NE(entry.body.find(R"("raw":"hi {{base}}")"), std::string::npos) << entry.body;

  // Nothing listens on this port.
  const uint16_t closed = freePort();
  auto refused = request(port, "POST", "/api/http/send",
                         R"({"execId":"x2","request":{"url":"http://127.0.0.1:)" + std::to_string(closed) + R"(/"}})");
  // A refused connection is still a 200 from the API; the failure is status 0 and an error field
  // in the body.
  ASSERT_EQ(refused.status, 200) << refused.body;
  EXPECT_NE(refused.body.find(R"("status":0)"), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find(R"("error":")"), std::string::npos) << refused.body;
  // onlyErrors lists the failed exchange and leaves out the successful one.
  auto errors = request(port, "GET", "/api/history?onlyErrors=true");
  EXPECT_NE(errors.body.find(R"("id":"x2")"), std::string::npos) << errors.body;
  EXPECT_EQ(errors.body.find(R"("id":"x1")"), std::string::npos) << errors.body;

  p.signal(SIGTERM);
  EXPECT_EQ(p.waitExit(), 0);
}

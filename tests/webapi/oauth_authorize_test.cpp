// The authorization code grant over the API: the send that needs the user
// announces the authorization URL as "oauth:authorize", and while it waits
// for the browser the API's cancel, or the server's shutdown, ends it.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "support/eventually.h"
#include "support/ws_client.h"
#include "webapi/fixture.h"

using testing_support::ServerTest;
using testing_support::WsClient;

namespace {

class OAuthAuthorizeTest : public ServerTest {};

TEST_F(OAuthAuthorizeTest, TheWaitIsAnnouncedAndEndsOnCancel) {
  struct Case {
    std::string name;
    std::function<void()> cancel;
  } cases[] = {
      {"the API's cancel", [this] { EXPECT_EQ(post("/api/http/cancel", R"({"execId":"s1"})").status, 204); }},
      {"the server's shutdown", [this] { backend_->CancelExecutions(); }},
  };
  start();
  WsClient events(port_, "/api/events");
  ASSERT_TRUE(events.ok());
  ASSERT_TRUE(testing_support::eventually([&] { return backend_->hub.clientCount() == 1; }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::HttpResult sent;
    std::thread sending([&] {
      sent =
          post("/api/http/send",
               R"({"execId":"s1","request":{"method":"GET","url":"http://127.0.0.1:1/r","settings":{"timeoutMs":8000},)"
               R"("auth":{"type":"oauth2","grant":"authorization_code","authUrl":"http://127.0.0.1:1/auth?tenant=t",)"
               R"("tokenUrl":"http://127.0.0.1:1/token","clientId":"app"}}})");
    });
    auto [event, ec] = events.read();
    EXPECT_FALSE(ec);
    EXPECT_TRUE(event.starts_with(
        R"({"type":"oauth:authorize","payload":{"execId":"s1","url":"http://127.0.0.1:1/auth?tenant=t\u0026client_id=app\u0026)"))
        << event;
    c.cancel();
    sending.join();
    EXPECT_EQ(sent.status, 200);
    EXPECT_NE(sent.body.find(R"("error":"request cancelled")"), std::string::npos) << sent.body;
  }
}

}  // namespace

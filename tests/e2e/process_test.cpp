/*
 * Starts the real server binary on data directories inside a temporary directory and checks how it
 * starts and stops. SIGTERM arrives while a request body is half sent, and that request must still
 * be answered before a clean exit. Start-up failures, a workspace path that cannot be created and
 * a listen address already in use, must end with status 1 and a log line naming the cause.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "support/process.h"
#include "support/tcp_state.h"
#include "support/tempdir.h"

using testing_support::Conn;
using testing_support::ServerProcess;
using testing_support::TempDir;

TEST(Process, ServesAndStopsInOrderOnSIGTERM) {
  TempDir tmp;
  ServerProcess p(tmp / "data");
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.waitHealthy());
  ASSERT_TRUE(p.waitForLog("quorbel api listening on 127.0.0.1:" + std::to_string(p.port()) +
                           " (data: " + (tmp / "data") + ")\n"));
  // Every line starts with the local date and time.
  EXPECT_TRUE(std::regex_search(p.log(), std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} quorbel api)"))) << p.log();

  // A client still sending its body when the signal arrives.
  Conn c(p.port());
  // Content-Length says 10 but only 5 bytes go out now; the other 5 follow after the signal.
  c.send("POST /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n01234");
  // Waits until those bytes have reached the server, so the signal really arrives in the middle of
  // the body.
  ASSERT_TRUE(testing_support::waitDelivered(p.port(), testing_support::Flow::toServer));
  p.signal(SIGTERM);
  ASSERT_TRUE(p.waitForLog("shutting down\xE2\x80\xA6\n"));
  c.send("56789");
  auto r = c.read();
  // The answer to the half-sent request still arrives after shutdown has begun. The 405 shows the
  // request was handled, not cut off.
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(p.waitExit(), 0) << p.log();
  EXPECT_EQ(p.log().find("http shutdown"), std::string::npos) << p.log();
}

TEST(Process, FatalStartUpFailuresExitWithOne) {
  TempDir tmp;
  {
    // A regular file where a directory must be created makes opening the workspace fail.
    std::ofstream(tmp / "file") << "x";
    ServerProcess p(tmp / "file/data");
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.waitExit(), 1);
    EXPECT_NE(p.log().find(" open workspace: create " + (tmp / "file/data") + ": "), std::string::npos) << p.log();
  }
  {
    ServerProcess first(tmp / "a");
    ASSERT_TRUE(first.waitHealthy());
    // The second process is told to listen on the port the first one already holds.
    ServerProcess second(tmp / "b", {"QUORBEL_LISTEN_ADDR=127.0.0.1:" + std::to_string(first.port())});
    EXPECT_EQ(second.waitExit(), 1);
    EXPECT_NE(second.log().find(" serve: listen on 127.0.0.1:"), std::string::npos) << second.log();
  }
}

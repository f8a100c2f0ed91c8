// The binary under hostile clients: it keeps serving.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/process.h"
#include "support/tempdir.h"

using testing_support::Conn;
using testing_support::ServerProcess;
using testing_support::TempDir;

namespace {

// "Max open files" of a process: soft and hard limit.
std::pair<std::string, std::string> openFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// Any web page could send this header with fetch; it once aborted the process.
TEST(Limits, ALongHeaderLineIs431AndTheProcessLives) {
  TempDir tmp;
  ServerProcess p(tmp / "data");
  ASSERT_TRUE(p.waitHealthy());
  Conn c(p.port());
  c.send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(65535, 'a') + "\r\n\r\n");
  EXPECT_EQ(c.read().status, 431);
  EXPECT_TRUE(p.waitHealthy()) << p.log();
}

TEST(Limits, TheOpenFileLimitIsRaisedAndRunningOutOfItIsSurvived) {
  TempDir tmp;
  // Started with a soft limit below the hard one, the server raises it.
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  rlimit low = mine;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ServerProcess p(tmp / "data");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_TRUE(p.waitHealthy());
  auto [soft, hard] = openFileLimits(p.pid());
  EXPECT_EQ(soft, hard);

  // Then squeezed from outside so that clients outnumber its descriptors.
  rlimit tight{64, 64};
  ASSERT_EQ(::prlimit(p.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<std::unique_ptr<Conn>> clients;
  for (int i = 0; i < 100; ++i) clients.push_back(std::make_unique<Conn>(p.port()));
  ASSERT_TRUE(p.waitForLog("api: accept: Too many open files; retrying every 100ms\n")) << p.log();
  clients.clear();
  ASSERT_TRUE(p.waitForLog("api: accepting connections again\n")) << p.log();
  EXPECT_TRUE(p.waitHealthy());
  EXPECT_EQ(count(p.log(), "api: accept:"), 1u) << p.log();
}

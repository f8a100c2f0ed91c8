// Time from starting the server binary to its first healthy answer, and its
// resident memory when idle, beside that of a program that only loads the
// same shared libraries. Usage: startup <binary> [runs [floor-binary]]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "goal.h"
#include "support/process.h"
#include "support/tempdir.h"

extern char** environ;

namespace {

long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The resident memory of a program that loads and waits.
double floorKiB(const char* path) {
  const char* argv[] = {path, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, path, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long kib = residentKiB(pid);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return static_cast<double>(kib);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: startup <binary> [runs [floor-binary]]\n");
    return 2;
  }
  setenv("QUORBEL_BIN", argv[1], 1);
  int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  std::vector<double> ms;
  long rss = 0;
  for (int i = 0; i < runs; ++i) {
    testing_support::TempDir tmp;
    auto t0 = std::chrono::steady_clock::now();
    testing_support::ServerProcess p(tmp / "data");
    if (!p.waitHealthy()) {
      std::fprintf(stderr, "server did not become healthy\n");
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rss = std::max(rss, residentKiB(p.pid()));
    p.signal(SIGTERM);
    p.waitExit();
  }
  std::sort(ms.begin(), ms.end());
  std::printf("start to healthy GET /api/health: median %.1f ms, best %.1f ms, worst %.1f ms (%d runs)\n",
              ms[ms.size() / 2], ms.front(), ms.back(), runs);
  std::printf("idle resident memory: %.1f MB\n", static_cast<double>(rss) / 1024.0);
  if (argc > 3) std::printf("resident memory of the libraries alone: %.1f MB\n", floorKiB(argv[3]) / 1024.0);
  bench::goalRow("start to a healthy GET /api/health", ms[ms.size() / 2], "ms", true, 30);
  bench::goalRow("idle resident memory", static_cast<double>(rss) / 1024.0, "MB", true, 12);
  return 0;
}

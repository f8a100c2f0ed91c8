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

// The figures of /proc/PID/smaps_rollup the memory row reads, in KiB.
struct Memory {
  long rss = -1;
  long anonymous = -1;
  long privateClean = -1;
  long privateDirty = -1;
};

Memory memoryOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  Memory m;
  std::string line;
  auto field = [&line](const char* name, long& out) {
    if (line.rfind(name, 0) == 0) out = std::stol(line.substr(std::string(name).size()));
  };
  while (std::getline(in, line)) {
    field("Rss:", m.rss);
    field("Anonymous:", m.anonymous);
    field("Private_Clean:", m.privateClean);
    field("Private_Dirty:", m.privateDirty);
  }
  return m;
}

// The pages that are the process's own: its anonymous memory and the pages
// of files it wrote (relocations), both counted in Private_Dirty; clean
// private pages are file pages only it maps, which the kernel can drop.
double ownMiB(const Memory& m) { return static_cast<double>(std::max(m.anonymous, m.privateDirty)) / 1024.0; }

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// A program that loads the libraries, writes a line and waits: the time to
// that line, median over runs, and its memory then.
struct Floor {
  double startMs = -1;
  Memory memory;
};

Floor floorOf(const char* path, int runs) {
  Floor f;
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    int fds[2];
    if (pipe(fds) != 0) return f;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    const char* argv[] = {path, nullptr};
    pid_t pid = 0;
    auto t0 = std::chrono::steady_clock::now();
    int rc = posix_spawn(&pid, path, &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    char c = 0;
    bool started = rc == 0 && read(fds[0], &c, 1) == 1;
    close(fds[0]);
    if (started) ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (started && i + 1 == runs) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      f.memory = memoryOf(pid);
    }
    if (rc != 0) return f;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  f.startMs = bench::median(ms);
  return f;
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
  Memory idle;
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
    Memory m = memoryOf(p.pid());
    if (m.rss > idle.rss) idle = m;  // the largest of the runs
    p.signal(SIGTERM);
    p.waitExit();
  }
  std::sort(ms.begin(), ms.end());
  Floor floor;
  if (argc > 3) floor = floorOf(argv[3], runs);
  std::printf("start to healthy GET /api/health: median %.1f ms, best %.1f ms, worst %.1f ms (%d runs)\n",
              ms[ms.size() / 2], ms.front(), ms.back(), runs);
  if (floor.startMs >= 0) std::printf("start of the libraries alone: median %.1f ms\n", floor.startMs);
  std::printf("idle memory: own %.1f MB (anonymous %.1f, private dirty %.1f, private clean %.1f), resident %.1f MB\n",
              ownMiB(idle), mib(idle.anonymous), mib(idle.privateDirty), mib(idle.privateClean), mib(idle.rss));
  if (floor.memory.rss >= 0)
    std::printf("memory of the libraries alone: own %.1f MB, resident %.1f MB\n", ownMiB(floor.memory),
                mib(floor.memory.rss));
  // The floors go into the goal lines, which `make bench` gathers.
  char what[200];
  std::snprintf(what, sizeof what, "start to a healthy GET /api/health (floor, the libraries alone: %.3g ms)",
                floor.startMs);
  bench::goalRow(floor.startMs >= 0 ? what : "start to a healthy GET /api/health", ms[ms.size() / 2], "ms", true, 30);
  std::snprintf(what, sizeof what,
                "idle memory of its own, anonymous and private dirty (resident %.3g MB; floor, the libraries "
                "alone: own %.3g MB, resident %.3g MB)",
                mib(idle.rss), ownMiB(floor.memory), mib(floor.memory.rss));
  bench::goalRow(floor.memory.rss >= 0 ? what : "idle memory of its own, anonymous and private dirty", ownMiB(idle),
                 "MB", true, 4);
  return 0;
}

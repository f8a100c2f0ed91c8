#pragma once
// The sub-commands of the quorbel binary besides serving. Each takes the
// words after its name and returns the exit status: 0 success, 1 failure of
// what it did, 2 a usage or input error (one line on standard error).

#include <csignal>
#include <span>
#include <string>

#include "common/result.h"

namespace quorbel::cli {

using Args = std::span<char* const>;

// quorbel run COLLECTION [options]: runs a collection for CI.
int runCommand(Args args);
extern const char* const kRunUsage;
// quorbel import FILE [--format F] [--save] [--workspace DIR]
int runImport(Args args);
// quorbel export curl REQUEST-FILE
int runExport(Args args);
// quorbel mock SOURCE [options]: a mock server in the foreground.
int runMock(Args args);

// The workspace of a sub-command: the --workspace flag, else
// QUORBEL_DATA_DIR, else ~/.quorbel (the server alone keeps /data as its
// default). kWorkspaceRule says so in the usage texts.
Result<std::string> workspaceRoot(const std::string& flag);
extern const char* const kWorkspaceRule;

// Blocks SIGINT and SIGTERM in the calling thread and so in every thread it
// starts later, which inherit the mask: one thread then takes them with
// sigwait on the set returned.
inline sigset_t blockStopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  return stop;
}

}  // namespace quorbel::cli

// Process entry and composition root: configuration, the stores, the engines
// and the API built in order, signals and exit codes.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "common/fs.h"
#include "common/log.h"
#include "server/backend.h"
#include "server/cli.h"
#include "store/history.h"
#include "store/workspace.h"
#include "webapi/http_server.h"
#include "webapi/server.h"

using namespace quorbel;

namespace {

constexpr std::chrono::seconds kGracePeriod{10};
constexpr std::chrono::seconds kCancelledGrace{2};

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

[[noreturn]] void exitNow(int status) {
  std::fflush(nullptr);
  // Handler threads may still be running; leave without unwinding them.
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // Sub-commands; without arguments the process serves.
  if (argc > 1) {
    std::string command = argv[1];
    cli::Args args(argv + 2, argv + argc);
    if (command == "import") return cli::runImport(args);
    if (command == "export") return cli::runExport(args);
    std::fprintf(stderr, "unknown command %s\n", quote(command).c_str());
    return 2;
  }
  quorbel::webapi::raiseOpenFileLimit();
  // Signals are taken by the watcher thread alone; every thread started
  // later inherits this mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string dataDir = envOr("QUORBEL_DATA_DIR", "/data");
  std::string addr = envOr("QUORBEL_LISTEN_ADDR", "127.0.0.1:8080");

  auto ws = store::OpenWorkspace(dataDir);
  if (!ws) {
    logLine("open workspace: " + ws.error().message);
    exitNow(1);
  }

  auto history = store::OpenHistoryRecovering(ws->HistoryDB());
  if (!history) {
    logLine("open history database: " + history.error().message);
    exitNow(1);
  }

  webapi::ServerOptions opts;
  opts.allowedOrigins = webapi::splitList(envOr("QUORBEL_ALLOWED_ORIGINS", ""));
  opts.allowedHosts = webapi::splitList(envOr("QUORBEL_ALLOWED_HOSTS", ""));
  // The engines and the hub, wired to each other and to the API server.
  Backend backend(*ws, std::move(*history), joinPath(ws->Root, "uploads"), opts);

  webapi::HttpServer http({.address = addr}, backend.server);

  std::promise<void> watcherDone;
  std::thread watcher([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    logLine("shutting down\xE2\x80\xA6");
    if (auto st = http.Shutdown(kGracePeriod); !st) {
      logLine("http shutdown: " + st.error().message);
      // Executions that outlast the grace period are cancelled rather than
      // cut off, so each still answers its client and writes its history
      // row; they get a short second limit to do so.
      backend.CancelExecutions();
      if (auto again = http.Shutdown(kCancelledGrace); !again) logLine("http shutdown: " + again.error().message);
    }
    if (auto st = backend.Close(); !st) logLine("close: " + st.error().message);
    watcherDone.set_value();
  });
  watcher.detach();

  logLine("quorbel api listening on " + addr + " (data: " + ws->Root + ")");
  if (auto st = http.Listen(); !st) {
    logLine("serve: " + st.error().message);
    exitNow(1);
  }
  http.Serve();
  watcherDone.get_future().wait();
  exitNow(0);
}

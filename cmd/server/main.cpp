// Process entry and composition root: configuration, the stores, the engines
// and the API built in order, signals and exit codes.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "cli.h"
#include "common/fs.h"
#include "common/log.h"
#include "server/backend.h"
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

namespace {

// The server, as the binary runs without arguments.
int serve() {
  quorbel::webapi::raiseOpenFileLimit();
  // Signals are taken by the watcher thread alone; every thread started
  // later inherits this mask.
  const sigset_t stopSignals = quorbel::cli::blockStopSignals();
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

constexpr const char* kUsage =
    "usage: quorbel [serve]          start the API server (QUORBEL_LISTEN_ADDR, QUORBEL_DATA_DIR)\n"
    "       quorbel run COLLECTION … run a collection (quorbel run --help)\n"
    "       quorbel import FILE …    import curl, HAR, OpenAPI or collection files\n"
    "       quorbel export curl FILE  write a saved request as a curl command\n"
    "       quorbel mock SOURCE …     serve a mock from an OpenAPI file, a collection or the history\n"
    "       quorbel --help | --version\n";

struct Command {
  std::string_view name;
  int (*run)(cli::Args args);
};

// The sub-commands besides serving; each in its own file (cli.h).
constexpr Command kCommands[] = {
    {"run", cli::runCommand},
    {"import", cli::runImport},
    {"export", cli::runExport},
    {"mock", cli::runMock},
};

}  // namespace

int main(int argc, char** argv) {
  std::span<char* const> args(argv + 1, static_cast<size_t>(argc > 0 ? argc - 1 : 0));
  if (args.empty() || std::string_view(args[0]) == "serve") return serve();
  std::string_view first = args[0];
  if (first == "--help" || first == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (first == "--version") {
    std::printf("quorbel %s\n", QUORBEL_VERSION);
    return 0;
  }
  for (const Command& c : kCommands) {
    if (c.name == first) exitNow(c.run(args.subspan(1)));
  }
  std::fprintf(stderr, "quorbel: unknown command %s (see quorbel --help)\n", std::string(first).c_str());
  return 2;
}

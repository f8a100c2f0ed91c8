#pragma once
// The wiring of one back end, shared by the binary, the API tests and the
// benchmarks so that each runs the same composition: the engines report to
// the hub through EngineEvents, and the API server works over the stores,
// the engines and the workspace state.

#include <memory>
#include <string>

#include "common/fs.h"
#include "exec/exec.h"
#include "grpcx/grpcx.h"
#include "httpx/httpx.h"
#include "mock/mock.h"
#include "store/cookie_file.h"
#include "store/history.h"
#include "store/run_reports.h"
#include "store/token_file.h"
#include "store/workspace.h"
#include "webapi/engine_events.h"
#include "webapi/hub.h"
#include "webapi/runs.h"
#include "webapi/server.h"
#include "webapi/state.h"
#include "wsx/wsx.h"

namespace quorbel {

// Members are built in the order they are declared and destroyed in
// reverse, so nothing outlives what it refers to: the engines go before the
// hub they report to (a WebSocket engine still reports while it closes its
// sessions), and the history after every engine.
struct Backend {
  // Takes the opened workspace and history; reads the settings and the
  // environments.
  Backend(store::Workspace ws, std::unique_ptr<store::History> db, std::string uploadDir,
          webapi::ServerOptions opts = {});
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Cancels every run, HTTP execution and gRPC call still running, and
  // every send waiting for the user to sign in, so that each answers with
  // its cancel error and is recorded.
  void CancelExecutions();

  // Stops the mock servers, closes every WebSocket session (each peer gets a close frame), writes
  // the cookie jar's changes, then closes the history, whose error is
  // returned.
  Status Close();

  store::Workspace workspace;
  std::unique_ptr<store::History> history;
  // Before the engines, which may still use the jar while they stop.
  store::CookieFile cookieFile{joinPath(workspace.Root, std::string(store::kCookieFileName))};
  webapi::Hub hub;
  webapi::EngineEvents events{hub};
  // After the hub they announce their requests to, so they stop before it.
  mock::Registry mocks;
  httpx::Engine http{events};
  wsx::Engine sockets{events};
  grpcx::Engine grpc{events};
  // The OAuth 2.0 tokens, kept in the workspace's token file.
  auth::Tokens tokens;
  std::unique_ptr<exec::Engines> engines = exec::realEngines(http, grpc, &sockets, &tokens);
  webapi::WorkspaceState state{workspace};
  webapi::RunTable runs;
  store::RunReports runReports{joinPath(workspace.Root, "runs")};
  webapi::Server server;
};

}  // namespace quorbel

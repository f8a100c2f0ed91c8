#include "server/backend.h"

#include "common/log.h"

namespace quorbel {

Backend::Backend(store::Workspace ws, std::unique_ptr<store::History> db, std::string uploadDir,
                 webapi::ServerOptions opts)
    : workspace(std::move(ws)),
      history(std::move(db)),
      server(webapi::Deps{workspace, *history, state, hub, http, sockets, grpc, *engines, std::move(uploadDir), runs,
                          runReports, cookieFile, mocks},
             std::move(opts)) {}

void Backend::CancelExecutions() {
  runs.cancelAll();
  http.CancelAll();
  grpc.CancelAll();
}

Status Backend::Close() {
  mocks.stopAll();
  sockets.CloseAll();
  if (auto st = cookieFile.flush(); !st) logLine("cookies: " + st.error().message);
  return history->Close();
}

}  // namespace quorbel

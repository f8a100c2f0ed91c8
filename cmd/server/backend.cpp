/*
 * Builds the back end's members and links the OAuth token store to the event hub. Shutdown has two
 * steps: CancelExecutions ends what is still in flight, then Close stops the servers and sessions,
 * flushes the cookie jar and closes the history.
 */
#include "server/backend.h"

#include "common/log.h"
#include "webapi/events.h"

namespace quorbel {

Backend::Backend(store::Workspace ws, std::unique_ptr<store::History> db, std::string uploadDir,
                 webapi::ServerOptions opts)
    : workspace(std::move(ws)),
      history(std::move(db)),
      server(webapi::Deps{workspace, *history, state, hub, http, sockets, grpc, *engines, std::move(uploadDir), runs,
                          runReports, cookieFile, mocks},
             std::move(opts)) {
  // Tokens are kept in the token file under the workspace root.
  store::attachTokenFile(tokens, joinPath(workspace.Root, std::string(store::kTokenFileName)));
  // Each token event is broadcast to the hub. The callbacks capture this, one reason Backend is
  // neither copyable nor assignable.
  tokens.onObtained([this](const auth::Token& t) { hub.broadcast(webapi::kOAuthToken, {t.Key, t.ExpiresAt}); });
  tokens.onDevice([this](const auth::DevicePrompt& p) { hub.broadcast(webapi::kOAuthDevice, p); });
  tokens.onAuthorize([this](const auth::AuthorizePrompt& p) { hub.broadcast(webapi::kOAuthAuthorize, p); });
}

void Backend::CancelExecutions() {
  runs.cancelAll();
  http.CancelAll();
  grpc.CancelAll();
  tokens.cancelAll();
}

Status Backend::Close() {
  mocks.stopAll();
  sockets.CloseAll();
  // A failed cookie flush is only logged, so the history is still closed and its status is
  // returned.
  if (auto st = cookieFile.flush(); !st) logLine("cookies: " + st.error().message);
  return history->Close();
}

}  // namespace quorbel

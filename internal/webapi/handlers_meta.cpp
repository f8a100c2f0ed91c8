// Health, workspace metadata and the event WebSocket.

#include "store/workspace.h"
#include "webapi/envelope.h"
#include "webapi/handlers.h"
#include "webapi/hub.h"
#include "webapi/upgrade.h"

namespace quorbel::webapi {

namespace {

struct Health {
  std::string status;
};
constexpr auto jsonFields(std::type_identity<Health>) { return std::tuple{json::field("status", &Health::status)}; }

struct Meta {
  std::string workspaceRoot;
};
constexpr auto jsonFields(std::type_identity<Meta>) {
  return std::tuple{json::field("workspaceRoot", &Meta::workspaceRoot)};
}

}  // namespace

void handleHealth(const Deps&, ApiRequest&, ApiResponse& res) { writeJSON(res, 200, Health{"ok"}); }

void handleMeta(const Deps& d, ApiRequest&, ApiResponse& res) { writeJSON(res, 200, Meta{d.workspace.Root}); }

void serveEvents(const Deps& d, ApiRequest&, ApiResponse& res) {
  // The handshake answer (or its 400) carries the headers set so far.
  res.takeover = [&hub = d.hub, headers = res.headers](std::unique_ptr<Upgrade> up) {
    hub.serveWS(std::move(up), headers);
  };
}

}  // namespace quorbel::webapi

// WebSocket sessions: connect, send and disconnect. Every handshake, good
// or failed, is recorded in the history.

#include <functional>

#include "cookies/cookies.h"
#include "exec/exec.h"
#include "webapi/envelope.h"
#include "webapi/handlers.h"
#include "webapi/state.h"
#include "wsx/wsx.h"

namespace quorbel::webapi {

namespace {

struct WSConnectRequest {
  std::string SessionID;
  model::Request Request;
};
constexpr auto jsonFields(std::type_identity<WSConnectRequest>) {
  return std::tuple{json::field("sessionId", &WSConnectRequest::SessionID),
                    json::field("request", &WSConnectRequest::Request)};
}

struct WSSendRequest {
  std::string SessionID;
  std::string Text;
};
constexpr auto jsonFields(std::type_identity<WSSendRequest>) {
  return std::tuple{json::field("sessionId", &WSSendRequest::SessionID), json::field("text", &WSSendRequest::Text)};
}

struct WSSendBinaryRequest {
  std::string SessionID;
  std::string Base64;
};
constexpr auto jsonFields(std::type_identity<WSSendBinaryRequest>) {
  return std::tuple{json::field("sessionId", &WSSendBinaryRequest::SessionID),
                    json::field("base64", &WSSendBinaryRequest::Base64)};
}

struct WSSessionRequest {
  std::string SessionID;
};
constexpr auto jsonFields(std::type_identity<WSSessionRequest>) {
  return std::tuple{json::field("sessionId", &WSSessionRequest::SessionID)};
}

struct Connected {
  bool connected = false;
};
constexpr auto jsonFields(std::type_identity<Connected>) {
  return std::tuple{json::field("connected", &Connected::connected)};
}

// Builds the history entry from the substituted request and the outcome. It is attributed to the
// written request's ID and gets its own "ws-" plus nanoseconds ID.
void recordWSHandshake(const Deps& d, const model::Request& sent, const model::Request& substituted,
                       const Status& outcome) {
  std::string id = "ws-" + std::to_string(Time::now().unixNanos());
  model::Response entry = exec::handshakeResponse(substituted, outcome);
  entry.ID = std::move(id);
  entry.RequestID = sent.ID;
  record(d.history, d.state, sent, entry);
}

}  // namespace

// Shared connect path. The jar from exec::jarFor may be null. Its change count is compared around
// connect, so cookiesChangedBy fires only when the handshake changed cookies. The handshake is
// recorded whether or not it succeeded, and the status is returned unchanged.
Status openWSSession(const Deps& d, const model::Request& written, const model::Request& substituted,
                     const std::function<Status(cookies::Jar*)>& connect) {
  cookies::Jar* jar = exec::jarFor(substituted, workspaceJar(d));
  // With no jar, before stays 0 and the comparison is skipped.
  const uint64_t before = jar ? jar->changes() : 0;
  Status st = connect(jar);
  if (jar && jar->changes() != before) cookiesChangedBy(d, substituted.URL);
  recordWSHandshake(d, written, substituted, st);
  return st;
}

void handleWSConnect(const Deps& d, ApiRequest& req, ApiResponse& res) {
  WSConnectRequest in;
  if (auto st = readJSON(req, in); !st) return writeError(res, 400, st.error());
  model::Request substituted = exec::prepare(in.Request, d.state.resolver(), *d.state.policy(), exec::Engine::WS);
  // The lambda captures by reference; this is sound because openWSSession calls it before
  // returning.
  auto connect = [&](cookies::Jar* jar) { return d.engines.connectWS(in.SessionID, substituted, jar); };
  // A failed handshake answers 502, and it is already in the history by then.
  if (auto st = openWSSession(d, in.Request, substituted, connect); !st) return writeError(res, 502, st.error());
  writeNoContent(res);
}

void handleWSSend(const Deps& d, ApiRequest& req, ApiResponse& res) {
  WSSendRequest in;
  if (auto st = readJSON(req, in); !st) return writeError(res, 400, st.error());
  // Text frames go through variable substitution; binary payloads below are passed as received.
  std::string text = d.state.resolver().String(in.Text);
  if (auto st = d.sockets.Send(in.SessionID, text); !st) return writeError(res, 502, st.error());
  writeNoContent(res);
}

void handleWSSendBinary(const Deps& d, ApiRequest& req, ApiResponse& res) {
  WSSendBinaryRequest in;
  if (auto st = readJSON(req, in); !st) return writeError(res, 400, st.error());
  if (auto st = d.sockets.SendBinary(in.SessionID, in.Base64); !st) return writeError(res, 502, st.error());
  writeNoContent(res);
}

void handleWSDisconnect(const Deps& d, ApiRequest& req, ApiResponse& res) {
  WSSessionRequest in;
  if (auto st = readJSON(req, in); !st) return writeError(res, 400, st.error());
  if (auto st = d.sockets.Disconnect(in.SessionID); !st) return writeError(res, 502, st.error());
  writeNoContent(res);
}

void handleWSConnected(const Deps& d, ApiRequest& req, ApiResponse& res) {
  // Always 200 with a boolean; the session ID comes from the path.
  writeJSON(res, 200, Connected{d.sockets.IsConnected(req.param("sessionId"))});
}

}  // namespace quorbel::webapi

#include "exec/exec.h"

#include <chrono>
#include <utility>

#include "auth/auth.h"
#include "auth/oauth.h"
#include "checks/checks.h"
#include "grpcx/grpcx.h"
#include "httpx/httpx.h"
#include "wsx/wsx.h"

namespace quorbel::exec {

namespace {

class RealEngines final : public Engines {
 public:
  RealEngines(httpx::Engine& http, grpcx::Engine& grpc, wsx::Engine* ws, auth::Tokens* tokens)
      : http_(http), grpc_(grpc), ws_(ws), tokens_(tokens) {}

  model::Response sendHTTP(const std::string& execId, const model::Request& req, cookies::Jar* jar) override {
    return http_.Do(execId, req, jar);
  }
  model::Response invokeGRPC(const std::string& execId, const model::Request& req) override {
    return grpc_.Invoke(execId, req);
  }
  Status connectWS(const std::string& id, const model::Request& req, cookies::Jar* jar) override {
    if (!ws_) return fail("websocket requests are not available here");
    return ws_->Connect(id, req, jar);
  }
  Status disconnectWS(const std::string& id) override {
    if (!ws_) return fail("websocket requests are not available here");
    return ws_->Disconnect(id);
  }
  void cancel(const std::string& execId, const model::Protocol& protocol) override {
    if (protocol == "grpc")
      grpc_.Cancel(execId);
    else
      http_.Cancel(execId);
    // A send may be waiting for the user to sign in rather than for a server.
    if (tokens_) tokens_->cancel(execId);
  }
  auth::Tokens* tokens() override { return tokens_; }

 private:
  httpx::Engine& http_;
  grpcx::Engine& grpc_;
  wsx::Engine* ws_;
  auth::Tokens* tokens_;
};

model::Response handshake(Engines& engines, const std::string& id, const model::Request& executed, cookies::Jar* jar) {
  auto start = std::chrono::steady_clock::now();
  Status st = engines.connectWS(id, executed, jar);
  if (st) (void)engines.disconnectWS(id);
  model::Response resp = handshakeResponse(executed, st);
  resp.Timings.TotalMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return resp;
}

model::Response failedSend(const std::string& execId, const model::Request& executed, std::string message) {
  model::Response r = httpx::responseHead(execId, executed);
  r.URL = executed.URL;
  r.Error = std::move(message);
  return r;
}

// The token's failure as the execution's answer: the token endpoint's
// response under this execution, or, where no endpoint answered (a cancel,
// a redirect with the wrong state), the send itself with the reason.
model::Response tokenFailure(const std::string& execId, const model::Request& executed, model::Response failed) {
  if (failed.URL.empty()) return failedSend(execId, executed, std::move(failed.Error));
  failed.ID = execId;
  failed.RequestID = executed.ID;
  if (failed.At == Time{}) failed.At = Time::now();
  return failed;
}

// An HTTP send with an "oauth2" record: the record is swapped for the token
// it yields while the engine sends, and put back after.
model::Response sendWithToken(Engines& engines, const std::string& execId, model::Request& executed,
                              cookies::Jar* jar) {
  auth::Tokens* tokens = engines.tokens();
  if (!tokens) return failedSend(execId, executed, "oauth2: no token cache here");
  auto send = [&](const model::Request& r) { return engines.sendHTTP(execId, r, nullptr); };
  const model::Settings& tokenSettings = tokenSettingsOf(executed);
  auto got = tokens->get(executed.Auth, tokenSettings, send, {}, execId);
  if (!got.token) return tokenFailure(execId, executed, std::move(got.failed));
  model::Auth record = std::move(executed.Auth);
  executed.Auth = auth::tokenAuth(record, got.token->AccessToken);
  // The token's Authorization header is shown redacted, whatever the
  // settings say of basic and bearer.
  const bool showing = std::exchange(executed.Settings.ShowAuthorization, true);
  model::Response resp = engines.sendHTTP(execId, executed, jar);
  if (resp.Status == 401 && !got.fresh) {
    auto renewed = tokens->get(record, tokenSettings, send, got.token->AccessToken, execId);
    if (!renewed.token) {
      resp = tokenFailure(execId, executed, std::move(renewed.failed));
    } else {
      executed.Auth = auth::tokenAuth(record, renewed.token->AccessToken);
      resp = engines.sendHTTP(execId, executed, jar);
    }
  }
  executed.Auth = std::move(record);
  executed.Settings.ShowAuthorization = showing;
  return resp;
}

model::Response sendHTTP(Engines& engines, const std::string& execId, model::Request& executed, cookies::Jar* jar) {
  const auth::Kind* kind = auth::kindOf(executed.Auth.Type);
  if (!kind || kind->hook != auth::Hook::TokenSource) return engines.sendHTTP(execId, executed, jar);
  return sendWithToken(engines, execId, executed, jar);
}

}  // namespace

std::unique_ptr<Engines> realEngines(httpx::Engine& http, grpcx::Engine& grpc, wsx::Engine* ws, auth::Tokens* tokens) {
  return std::make_unique<RealEngines>(http, grpc, ws, tokens);
}

model::Request prepare(const model::Request& written, vars::Resolver resolver, const WorkspacePolicy& policy,
                       Engine engine, bool insecure) {
  model::Request executed = resolver.Request(written);
  if (const auth::Kind* kind = auth::kindOf(executed.Auth.Type); kind && kind->hook == auth::Hook::TokenSource) {
    // The token endpoint is a host of its own: the workspace's client
    // certificate for it, not the one for the API it grants access to.
    model::Settings& token = executed.TokenSettings.emplace(executed.Settings);
    policy.completeTLS(token, executed.Auth.TokenURL);
    if (insecure) token.InsecureSkipVerify = true;
  }
  policy.completeTLS(executed.Settings, engine == Engine::GRPC ? executed.GRPC.Target : executed.URL);
  if (insecure) executed.Settings.InsecureSkipVerify = true;
  return executed;
}

model::Response handshakeResponse(const model::Request& executed, const Status& outcome) {
  // Assigned from string objects: GCC 12 at -O3 warns falsely on a
  // two-letter literal assigned here.
  static const std::string kProtocol = "ws", kMethod = "WS";
  model::Response r;
  r.Protocol = kProtocol;
  r.Method = kMethod;
  r.URL = executed.URL;
  if (outcome) {
    r.Status = 101;
    r.StatusText = "Switching Protocols";
  } else {
    r.Error = outcome.error().message;
  }
  r.At = Time::now();
  return r;
}

Engine engineFor(const model::Protocol& protocol) {
  if (protocol == "grpc") return Engine::GRPC;
  if (protocol == "ws") return Engine::WS;
  return Engine::HTTP;
}

const model::Settings& tokenSettingsOf(const model::Request& executed) {
  return executed.TokenSettings ? *executed.TokenSettings : executed.Settings;
}

cookies::Jar* jarFor(const model::Request& executed, cookies::Jar* jar) {
  return executed.Settings.NoCookies ? nullptr : jar;
}

Outcome execute(Engines& engines, Engine engine, const std::string& execId, model::Request executed,
                cookies::Jar* jar) {
  jar = jarFor(executed, jar);
  model::Response resp;
  switch (engine) {
    case Engine::GRPC: resp = engines.invokeGRPC(execId, executed); break;
    case Engine::WS: resp = handshake(engines, execId, executed, jar); break;
    case Engine::HTTP: resp = sendHTTP(engines, execId, executed, jar); break;
  }
  checks::evaluate(executed, resp);
  return {std::move(executed), std::move(resp)};
}

}  // namespace quorbel::exec

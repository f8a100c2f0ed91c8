#include "exec/exec.h"

#include <chrono>

#include "checks/checks.h"
#include "grpcx/grpcx.h"
#include "httpx/httpx.h"
#include "wsx/wsx.h"

namespace quorbel::exec {

namespace {

class RealEngines final : public Engines {
 public:
  RealEngines(httpx::Engine& http, grpcx::Engine& grpc, wsx::Engine* ws) : http_(http), grpc_(grpc), ws_(ws) {}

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
  }

 private:
  httpx::Engine& http_;
  grpcx::Engine& grpc_;
  wsx::Engine* ws_;
};

model::Response handshake(Engines& engines, const std::string& id, const model::Request& executed, cookies::Jar* jar) {
  auto start = std::chrono::steady_clock::now();
  Status st = engines.connectWS(id, executed, jar);
  if (st) (void)engines.disconnectWS(id);
  model::Response resp = handshakeResponse(executed, st);
  resp.Timings.TotalMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return resp;
}

}  // namespace

std::unique_ptr<Engines> realEngines(httpx::Engine& http, grpcx::Engine& grpc, wsx::Engine* ws) {
  return std::make_unique<RealEngines>(http, grpc, ws);
}

model::Request prepare(const model::Request& written, vars::Resolver resolver, const WorkspacePolicy& policy,
                       Engine engine, bool insecure) {
  model::Request executed = resolver.Request(written);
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
    case Engine::HTTP: resp = engines.sendHTTP(execId, executed, jar); break;
  }
  checks::evaluate(executed, resp);
  return {std::move(executed), std::move(resp)};
}

}  // namespace quorbel::exec

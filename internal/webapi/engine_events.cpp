#include "webapi/engine_events.h"

namespace quorbel::webapi {

void EngineEvents::OnGRPCEvent(const grpcx::StreamEvent& e) { hub_.broadcast("grpc:message", e); }
void EngineEvents::OnHTTPEvent(const httpx::StreamEvent& e) { hub_.broadcast("http:event", e); }
void EngineEvents::OnHTTPEnd(const httpx::StreamEnd& e) { hub_.broadcast("http:end", e); }
void EngineEvents::OnHTTPProgress(const httpx::Progress& p) { hub_.broadcast("http:progress", p); }
void EngineEvents::OnMessage(const wsx::Message& m) { hub_.broadcast("ws:message", m); }
void EngineEvents::OnStatus(const wsx::StatusEvent& e) { hub_.broadcast("ws:status", e); }

}  // namespace quorbel::webapi

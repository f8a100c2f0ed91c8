/*
 * Each listener callback hands its engine's payload to the hub's broadcast under the event
 * constant named beside it in the header, so a payload whose type differs from its event's type
 * does not build.
 */
#include "webapi/engine_events.h"

namespace quorbel::webapi {

void EngineEvents::OnGRPCEvent(const grpcx::StreamEvent& e) { hub_.broadcast(kGRPCMessage, e); }
void EngineEvents::OnHTTPEvent(const httpx::StreamEvent& e) { hub_.broadcast(kHTTPEvent, e); }
void EngineEvents::OnHTTPEnd(const httpx::StreamEnd& e) { hub_.broadcast(kHTTPEnd, e); }
void EngineEvents::OnHTTPProgress(const httpx::Progress& p) { hub_.broadcast(kHTTPProgress, p); }
void EngineEvents::OnMessage(const wsx::Message& m) { hub_.broadcast(kWSMessage, m); }
void EngineEvents::OnStatus(const wsx::StatusEvent& e) { hub_.broadcast(kWSStatus, e); }
void EngineEvents::OnGraphQL(const wsx::GraphQLMessage& m) { hub_.broadcast(kGraphQLMessage, m); }

}  // namespace quorbel::webapi

#pragma once
// What the HTTP, WebSocket and gRPC engines report, passed on to every UI client
// as hub events. The engines know nothing of the web API; this is the one
// place their listener interfaces meet the hub.

#include "grpcx/grpcx.h"
#include "httpx/httpx.h"
#include "webapi/hub.h"
#include "wsx/wsx.h"

namespace quorbel::webapi {

class EngineEvents final : public grpcx::Listener, public httpx::Listener, public wsx::Listener {
 public:
  // The hub must outlive every engine reporting here.
  explicit EngineEvents(Hub& hub) : hub_(hub) {}

  void OnGRPCEvent(const grpcx::StreamEvent& e) override;  // kGRPCMessage
  void OnHTTPEvent(const httpx::StreamEvent& e) override;  // kHTTPEvent
  void OnHTTPEnd(const httpx::StreamEnd& e) override;      // kHTTPEnd
  void OnHTTPProgress(const httpx::Progress& p) override;  // kHTTPProgress
  void OnMessage(const wsx::Message& m) override;          // kWSMessage
  void OnStatus(const wsx::StatusEvent& e) override;       // kWSStatus
  void OnGraphQL(const wsx::GraphQLMessage& m) override;   // kGraphQLMessage

 private:
  Hub& hub_;
};

}  // namespace quorbel::webapi

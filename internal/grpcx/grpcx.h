#pragma once
// The gRPC engine: describes the services of a target (server reflection or
// .proto files) and invokes their methods with JSON messages.
//
// No grpc++ or protobuf type appears here; the API server sees records only.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/inflight.h"
#include "common/result.h"
#include "common/time.h"
#include "json/json.h"
#include "model/model.h"

namespace quorbel::grpcx {

using json::field;

struct Method {
  std::string Name;
  std::string FullName;
  bool ClientStreaming = false;
  bool ServerStreaming = false;
  std::string InputType;
  std::string OutputType;
  std::string InputTemplate;
  bool operator==(const Method&) const = default;
};
constexpr auto jsonFields(std::type_identity<Method>) {
  return std::tuple{field("name", &Method::Name),
                    field("fullName", &Method::FullName),
                    field("clientStreaming", &Method::ClientStreaming),
                    field("serverStreaming", &Method::ServerStreaming),
                    field("inputType", &Method::InputType),
                    field("outputType", &Method::OutputType),
                    field("inputTemplate", &Method::InputTemplate)};
}

// Lists that may be empty are kept absent instead, so that they are written
// as null.
struct Service {
  std::string Name;
  model::List<grpcx::Method> Methods;
  bool operator==(const Service&) const = default;
};
constexpr auto jsonFields(std::type_identity<Service>) {
  return std::tuple{field("name", &Service::Name), field("methods", &Service::Methods)};
}

struct Schema {
  model::List<Service> Services;
  std::string Source;  // "reflection" or "proto"
  bool operator==(const Schema&) const = default;
};
constexpr auto jsonFields(std::type_identity<Schema>) {
  return std::tuple{field("services", &Schema::Services), field("source", &Schema::Source)};
}

// Where a stream event comes from.
using Direction = std::string;
inline constexpr std::string_view kDirOut = "out";        // a request message that was sent
inline constexpr std::string_view kDirIn = "in";          // a reply that was received
inline constexpr std::string_view kDirSystem = "system";  // a note of the engine
inline constexpr std::string_view kDirError = "error";    // the call's final error

struct StreamEvent {
  std::string ExecID;
  int64_t Seq = 0;  // 1, 2, 3 … within one call
  Direction Dir;
  Time At;
  std::string Text;
  bool operator==(const StreamEvent&) const = default;
};
constexpr auto jsonFields(std::type_identity<StreamEvent>) {
  return std::tuple{field("execId", &StreamEvent::ExecID), field("seq", &StreamEvent::Seq),
                    field("dir", &StreamEvent::Dir), field("at", &StreamEvent::At), field("text", &StreamEvent::Text)};
}

// Receives the events of every call, on the call's own thread, in order.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void OnGRPCEvent(const StreamEvent&) = 0;
};

class CallControl;

class Engine {
 public:
  explicit Engine(Listener& listener) : listener_(&listener) {}
  // An engine whose calls produce no events.
  Engine() = default;
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The services and methods of the GRPCSpec's descriptor source, each method
  // with a JSON template of its input message.
  Result<Schema> Describe(const model::GRPCSpec& spec, const model::Settings& settings);

  // Runs one call to its end. Never fails: a failed call is a Response whose
  // Error is set. While it runs, Cancel(execId) reaches it.
  model::Response Invoke(const std::string& execId, const model::Request& req);

  // Ends the running call with this id; an unknown id does nothing.
  void Cancel(const std::string& execId);

  // Ends every call running now, as Cancel does each one.
  void CancelAll();

 private:
  void run(model::Response& resp, CallControl& control, const std::string& execId, const model::Request& req);

  Listener* listener_ = nullptr;
  InflightTable<CallControl> inflight_;
};

}  // namespace quorbel::grpcx

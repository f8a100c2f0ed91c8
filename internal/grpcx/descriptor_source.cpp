/*
 * Holds what the two descriptor sources share, plus the Describe entry point. newDescriptorSource
 * picks the .proto file source or reflection over the channel. describeService turns a service
 * descriptor into a Service with one Method per RPC, each carrying its full path and a JSON
 * template of its input. sortServices orders services and their methods by name. Describe with
 * reflection dials, reads the schema, and closes the source; on failure it adds any TLS refusal
 * from the peer and a hint to switch to .proto files.
 */
#include "grpcx/descriptor_source.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/result.h"
#include "grpcx/call.h"
#include "grpcx/channel.h"
#include "grpcx/proto_source.h"
#include "grpcx/reflection_source.h"
#include "grpcx/template.h"

namespace quorbel::grpcx {

namespace pb = google::protobuf;

namespace {

// Only reflection failures in Describe get this hint, after two blank lines.
constexpr std::string_view kHint =
    "\n\nThe server may not expose the reflection service. Switch the descriptor source to .proto files to call it "
    "anyway.";

}  // namespace

// ---- shared by both sources ------------------------------------------------------

bool isBuiltinFile(std::string_view name) {
  // Only these names are served from the generated pool. Other files linked into the program stay
  // invisible to the sources.
  static constexpr std::array<std::string_view, 12> kNames = {
      "google/protobuf/any.proto",      "google/protobuf/api.proto",        "google/protobuf/duration.proto",
      "google/protobuf/empty.proto",    "google/protobuf/field_mask.proto", "google/protobuf/source_context.proto",
      "google/protobuf/struct.proto",   "google/protobuf/timestamp.proto",  "google/protobuf/type.proto",
      "google/protobuf/wrappers.proto", "google/protobuf/descriptor.proto", "google/protobuf/compiler/plugin.proto"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

bool BuiltinFiles::FindFileByName(const std::string& name, pb::FileDescriptorProto* out) {
  if (!isBuiltinFile(name)) return false;
  // A listed file that is not linked into the program gives null and is reported as not found.
  const pb::FileDescriptor* f = pb::DescriptorPool::generated_pool()->FindFileByName(name);
  if (f == nullptr) return false;
  f->CopyTo(out);
  return true;
}

// Each kind of symbol is tried in turn and the first match wins, so a name resolves whatever kind
// it names.
const pb::FileDescriptor* fileOfSymbol(const pb::DescriptorPool& pool, const std::string& name) {
  if (const auto* d = pool.FindMessageTypeByName(name)) return d->file();
  if (const auto* d = pool.FindEnumTypeByName(name)) return d->file();
  if (const auto* d = pool.FindServiceByName(name)) return d->file();
  if (const auto* d = pool.FindExtensionByName(name)) return d->file();
  if (const auto* d = pool.FindFieldByName(name)) return d->file();
  // For oneofs, enum values and methods, the file is reached through the type or service that
  // contains them.
  if (const auto* d = pool.FindOneofByName(name)) return d->containing_type()->file();
  if (const auto* d = pool.FindEnumValueByName(name)) return d->type()->file();
  if (const auto* d = pool.FindMethodByName(name)) return d->service()->file();
  return nullptr;
}

Result<const pb::MethodDescriptor*> methodOf(const pb::ServiceDescriptor& service, const std::string& name) {
  const pb::MethodDescriptor* m = service.FindMethodByName(name);
  if (m == nullptr) return fail("service " + quote(service.full_name()) + " has no method " + quote(name));
  return m;
}

// ---- sources ---------------------------------------------------------------------------

Result<std::unique_ptr<DescriptorSource>> newDescriptorSource(std::shared_ptr<grpc::Channel> channel,
                                                              const model::GRPCSpec& spec, CallControl& control) {
  // Only the exact string "proto" selects the file source, and that source takes no channel. Any
  // other value, including an empty one, means reflection.
  if (spec.DescriptorSource == "proto") return newProtoSource(spec);
  return newReflectionSource(std::move(channel), control);
}

Service describeService(const pb::ServiceDescriptor& service) {
  Service out;
  out.Name = service.full_name();
  std::vector<Method> methods;
  for (int i = 0; i < service.method_count(); ++i) {
    const pb::MethodDescriptor& m = *service.method(i);
    // The path has the form /package.Service/Method, for example /pkg.Greeter/SayHello.
    methods.push_back(Method{m.name(), "/" + service.full_name() + "/" + m.name(), m.client_streaming(),
                             m.server_streaming(), m.input_type()->full_name(), m.output_type()->full_name(),
                             templateJSON(*m.input_type())});
  }
  // A service with no methods leaves Methods unset rather than holding an empty list.
  if (!methods.empty()) out.Methods = std::move(methods);
  return out;
}

void sortServices(std::vector<Service>& services) {
  // One generic comparator serves both Service and Method, since both are ordered by Name.
  auto byName = [](const auto& a, const auto& b) { return a.Name < b.Name; };
  std::sort(services.begin(), services.end(), byName);
  for (Service& s : services)
    if (s.Methods) std::sort(s.Methods->begin(), s.Methods->end(), byName);
}

// ---- Describe ------------------------------------------------------------------------------

Result<Schema> Engine::Describe(const model::GRPCSpec& spec, const model::Settings& settings) {
  // The file source needs no channel, so nothing is dialled.
  if (spec.DescriptorSource == "proto") {
    auto source = newProtoSource(spec);
    if (!source) return std::unexpected(source.error());
    return (*source)->schema();
  }
  // One CallControl bounds the whole describe, and its deadline counts from here across every
  // reflection request.
  CallControl control(settings.TimeoutMs);
  auto channel = dial(settings, spec);
  if (!channel) return std::unexpected(channel.error());
  std::unique_ptr<DescriptorSource> source = newReflectionSource(*channel, control);
  auto schema = source->schema();
  // The source is closed before the error text is built. withPeerRefusal then gets whatever
  // remains of the same deadline as its limit.
  source->close();
  if (!schema)
    return fail(withPeerRefusal(schema.error().message, **channel, settings, spec, control.left()) +
                std::string(kHint));
  return schema;
}

}  // namespace quorbel::grpcx

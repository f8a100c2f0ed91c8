#pragma once
// Where the descriptors of a target come from: server reflection, or .proto
// files compiled in-process. This header holds what both sources share;
// reflection_source.h and proto_source.h make them. Internal to the package.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <grpcpp/channel.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "grpcx/grpcx.h"
#include "model/model.h"

namespace quorbel::grpcx {

class CallControl;

// One of the two descriptor sources. Descriptors it hands out live as long
// as it does.
class DescriptorSource {
 public:
  virtual ~DescriptorSource() = default;
  // Releases what the source holds; descriptors stay valid.
  virtual void close() = 0;
  // service is a fully qualified name, method a bare one.
  virtual Result<const google::protobuf::MethodDescriptor*> findMethod(const std::string& service,
                                                                       const std::string& method) = 0;
  virtual Result<Schema> schema() = 0;
};

// The file source when DescriptorSource is "proto" exactly, reflection on
// the channel otherwise.
Result<std::unique_ptr<DescriptorSource>> newDescriptorSource(std::shared_ptr<grpc::Channel> channel,
                                                              const model::GRPCSpec& spec, CallControl& control);

Service describeService(const google::protobuf::ServiceDescriptor& service);
void sortServices(std::vector<Service>& services);

// The files the runtime carries built in, offered when no import path (or, for
// reflection, the server) supplies them.
bool isBuiltinFile(std::string_view name);

class BuiltinFiles final : public google::protobuf::DescriptorDatabase {
 public:
  bool FindFileByName(const std::string& name, google::protobuf::FileDescriptorProto* out) override;
  bool FindFileContainingSymbol(const std::string&, google::protobuf::FileDescriptorProto*) override { return false; }
  bool FindFileContainingExtension(const std::string&, int, google::protobuf::FileDescriptorProto*) override {
    return false;
  }
};

// The file that defines a symbol of any kind, or nullptr.
const google::protobuf::FileDescriptor* fileOfSymbol(const google::protobuf::DescriptorPool& pool,
                                                     const std::string& name);

Result<const google::protobuf::MethodDescriptor*> methodOf(const google::protobuf::ServiceDescriptor& service,
                                                           const std::string& name);

}  // namespace quorbel::grpcx

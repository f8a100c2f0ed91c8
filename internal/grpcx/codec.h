#pragma once
// Messages of a call's descriptors to and from their JSON texts, and the
// metadata of a call: built from the request's rows, checked before grpc++
// sees it, grouped as received. Internal to the package.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/type_resolver.h>
#include <grpcpp/support/string_ref.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "json/value.h"
#include "model/model.h"

namespace quorbel::grpcx {

// JSON texts to and from messages of one call's descriptors.
class Codec {
 public:
  explicit Codec(const google::protobuf::DescriptorPool& pool);

  Status unmarshalJSON(std::string_view text, google::protobuf::Message& msg);
  Result<std::string> marshalJSON(const google::protobuf::Message& msg);

 private:
  void fillUnset(json::Value& obj, const google::protobuf::Descriptor& d);

  const google::protobuf::DescriptorPool& pool_;
  std::unique_ptr<google::protobuf::util::TypeResolver> resolver_;
};

// Metadata by lower-case key, each key's values in order.
using Metadata = std::map<std::string, std::vector<std::string>>;

Metadata buildMetadata(const model::List<model::KV>& rows);
// Why grpc++ would refuse md, or nothing when it is well-formed.
std::optional<std::string> invalidMetadata(const Metadata& md);
Metadata groupMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& received);
// One row per value, its key behind prefix.
void flattenMD(const std::string& prefix, const Metadata& md, std::vector<model::KV>& out);

}  // namespace quorbel::grpcx

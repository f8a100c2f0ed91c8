#include "grpcx/status_details.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>

#include <memory>

#include "common/result.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "grpcx/codec.h"

namespace quorbel::grpcx {

namespace pb = google::protobuf;

namespace {

// The rich error types are linked in only when something names them; naming
// them here puts them into the generated pool, where status details are
// looked up.
void linkDetailTypes() {
  static const bool linked = [] {
    for (const pb::Descriptor* d :
         {google::rpc::Status::descriptor(), google::rpc::ErrorInfo::descriptor(), google::rpc::RetryInfo::descriptor(),
          google::rpc::DebugInfo::descriptor(), google::rpc::QuotaFailure::descriptor(),
          google::rpc::PreconditionFailure::descriptor(), google::rpc::BadRequest::descriptor(),
          google::rpc::RequestInfo::descriptor(), google::rpc::ResourceInfo::descriptor(),
          google::rpc::Help::descriptor(), google::rpc::LocalizedMessage::descriptor()})
      (void)d;
    return true;
  }();
  (void)linked;
}

std::string decodeDetail(const google::protobuf::Any& detail, Codec& codec) {
  const std::string& url = detail.type_url();
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(url.substr(url.rfind('/') + 1));
  if (d == nullptr) return "cannot decode detail " + quote(url) + ": unknown message type";
  std::unique_ptr<pb::Message> msg(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
  if (!msg->ParseFromString(detail.value())) return "cannot decode detail " + quote(url) + ": invalid message";
  auto text = codec.marshalJSON(*msg);
  return text ? *text : msg->ShortDebugString();
}

}  // namespace

// The details of a status, decoded against the types compiled into this
// program (the call's own descriptors play no part).
std::string formatDetails(const std::string& serialized) {
  if (serialized.empty()) return "";
  linkDetailTypes();
  google::rpc::Status st;
  if (!st.ParseFromString(serialized) || st.details_size() == 0) return "";
  Codec codec(*pb::DescriptorPool::generated_pool());
  std::string out = "Details:";
  for (const auto& detail : st.details()) out.append("\n").append(decodeDetail(detail, codec));
  return out;
}

}  // namespace quorbel::grpcx

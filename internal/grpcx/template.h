#pragma once
// Ready-to-edit JSON skeletons of input messages, shown with every method of
// a described schema.

#include <set>
#include <string>

#include "json/value.h"

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
}  // namespace google::protobuf

namespace quorbel::grpcx {

// Messages nested deeper than this are written as {}.
inline constexpr int kTemplateDepthLimit = 4;

// The template of a message as indented JSON with keys in byte order.
std::string templateJSON(const google::protobuf::Descriptor& message);

// The object of one message at depth; visiting holds the full names of the
// messages on the path down to it and is left as it was found.
json::Value templateValue(const google::protobuf::Descriptor& message, int depth, std::set<std::string>& visiting);

// The placeholder of one field (of one element for a list field).
json::Value zeroFor(const google::protobuf::FieldDescriptor& field, int depth, std::set<std::string>& visiting);

}  // namespace quorbel::grpcx

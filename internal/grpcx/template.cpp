#include "grpcx/template.h"

#include <google/protobuf/descriptor.h>

namespace quorbel::grpcx {

namespace pb = google::protobuf;

std::string templateJSON(const pb::Descriptor& message) {
  std::set<std::string> visiting;
  return writeSortedJson(templateValue(message, 0, visiting));
}

JsonValue templateValue(const pb::Descriptor& message, int depth, std::set<std::string>& visiting) {
  JsonValue obj = JsonValue::object();
  // The set holds the current path only, so that a type used by two sibling
  // fields is expanded under both while recursion still stops.
  if (depth > kTemplateDepthLimit || !visiting.insert(message.full_name()).second) return obj;
  for (int i = 0; i < message.field_count(); ++i) {
    const pb::FieldDescriptor& f = *message.field(i);
    if (f.is_map()) {
      obj.set(f.json_name(), JsonValue::object());
    } else if (f.is_repeated()) {
      JsonValue list = JsonValue::array();
      list.items.push_back(zeroFor(f, depth, visiting));
      obj.set(f.json_name(), std::move(list));
    } else {
      obj.set(f.json_name(), zeroFor(f, depth, visiting));
    }
  }
  visiting.erase(message.full_name());
  return obj;
}

JsonValue zeroFor(const pb::FieldDescriptor& field, int depth, std::set<std::string>& visiting) {
  switch (field.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
    case pb::FieldDescriptor::CPPTYPE_INT64:
    case pb::FieldDescriptor::CPPTYPE_UINT32:
    case pb::FieldDescriptor::CPPTYPE_UINT64:
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
    case pb::FieldDescriptor::CPPTYPE_FLOAT: return JsonValue::numberOf(0);
    case pb::FieldDescriptor::CPPTYPE_BOOL: return JsonValue::boolOf(false);
    case pb::FieldDescriptor::CPPTYPE_STRING: return JsonValue::string("");
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      const pb::EnumDescriptor* e = field.enum_type();
      return JsonValue::string(e->value_count() > 0 ? e->value(0)->name() : "");
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: return templateValue(*field.message_type(), depth + 1, visiting);
  }
  return JsonValue{};
}

}  // namespace quorbel::grpcx

/*
 * Builds an editable JSON skeleton of a protobuf message. templateValue walks the fields and fills
 * each one through zeroFor, which recurses back into templateValue for message fields with depth
 * plus one. The shared visiting set stops cycles, and the depth limit stops deep nesting.
 */
#include "grpcx/template.h"

#include <google/protobuf/descriptor.h>

namespace quorbel::grpcx {

namespace pb = google::protobuf;

std::string templateJSON(const pb::Descriptor& message) {
  std::set<std::string> visiting;
  // true asks for the indented form; a fresh set starts the path empty.
  return json::writeSorted(templateValue(message, 0, visiting), true);
}

json::Value templateValue(const pb::Descriptor& message, int depth, std::set<std::string>& visiting) {
  json::Value obj = json::Value::object();
  // The set holds the current path only, so that a type used by two sibling
  // fields is expanded under both while recursion still stops.
  if (depth > kTemplateDepthLimit || !visiting.insert(message.full_name()).second) return obj;
  for (int i = 0; i < message.field_count(); ++i) {
    const pb::FieldDescriptor& f = *message.field(i);
    // Checked before is_repeated because map fields are repeated too; a map is shown as an empty
    // object.
    if (f.is_map()) {
      obj.set(f.json_name(), json::Value::object());
    } else if (f.is_repeated()) {
      json::Value list = json::Value::array();
      // A list gets a single placeholder element.
      list.push(zeroFor(f, depth, visiting));
      obj.set(f.json_name(), std::move(list));
    } else {
      obj.set(f.json_name(), zeroFor(f, depth, visiting));
    }
  }
  visiting.erase(message.full_name());
  return obj;
}

json::Value zeroFor(const pb::FieldDescriptor& field, int depth, std::set<std::string>& visiting) {
  switch (field.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
    case pb::FieldDescriptor::CPPTYPE_INT64:
    case pb::FieldDescriptor::CPPTYPE_UINT32:
    case pb::FieldDescriptor::CPPTYPE_UINT64:
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
    case pb::FieldDescriptor::CPPTYPE_FLOAT: return json::Value::numberOf(0);
    case pb::FieldDescriptor::CPPTYPE_BOOL: return json::Value::boolOf(false);
    case pb::FieldDescriptor::CPPTYPE_STRING: return json::Value::string("");
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      const pb::EnumDescriptor* e = field.enum_type();
      // The first declared value; an enum without values gives "".
      return json::Value::string(e->value_count() > 0 ? e->value(0)->name() : "");
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: return templateValue(*field.message_type(), depth + 1, visiting);
  }
  // Types not listed above become a null value.
  return json::Value{};
}

}  // namespace quorbel::grpcx

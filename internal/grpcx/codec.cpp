/*
 * Converts request JSON into messages of a call's descriptor pool and replies back into JSON. Both
 * directions go through the protobuf JSON mapping on the binary wire form, with a resolver that
 * tries the call's pool and then the compiled-in pool. Replies are reparsed into a JSON tree,
 * given every unset field, and written with sorted keys. The metadata helpers turn request rows
 * into a map keyed by lower-case key, vet keys and values before grpc++ sees them, group received
 * metadata by key, and flatten a map back into rows. A Codec keeps a reference to its pool, so the
 * pool must outlive it.
 */
#include "grpcx/codec.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver_util.h>

#include "common/ascii.h"
#include "common/utf8.h"

namespace quorbel::grpcx {

namespace pb = google::protobuf;
namespace pbu = google::protobuf::util;

namespace {

// Every type URL starts with this prefix, and both resolvers are built with it, so URLs from
// typeUrl and their lookups agree.
constexpr std::string_view kTypeUrlPrefix = "type.googleapis.com";

// For a message foo.Bar this gives "type.googleapis.com/foo.Bar".
std::string typeUrl(const pb::Descriptor& d) { return std::string(kTypeUrlPrefix) + "/" + d.full_name(); }

std::string statusMessage(const pbu::Status& st) { return st.message().ToString(); }

// The call's pool is searched first, then generated_pool, so well-known types compiled into the
// program resolve even when the call's files do not carry them.
const pb::Descriptor* findMessage(const pb::DescriptorPool& pool, const std::string& fullName) {
  if (const pb::Descriptor* d = pool.FindMessageTypeByName(fullName)) return d;
  return pb::DescriptorPool::generated_pool()->FindMessageTypeByName(fullName);
}

// Type URLs (of fields and of any-messages) resolve against the call's own
// descriptors first, then against the types compiled into this program.
class ChainedTypeResolver final : public pbu::TypeResolver {
 public:
  explicit ChainedTypeResolver(const pb::DescriptorPool& pool)
      : first_(pbu::NewTypeResolverForDescriptorPool(std::string(kTypeUrlPrefix), &pool)) {
    // When the call's pool is the generated pool, a second resolver would only repeat the first,
    // so second_ stays null and each lookup makes a single try.
    if (&pool != pb::DescriptorPool::generated_pool())
      second_.reset(
          pbu::NewTypeResolverForDescriptorPool(std::string(kTypeUrlPrefix), pb::DescriptorPool::generated_pool()));
  }

  pbu::Status ResolveMessageType(const std::string& url, pb::Type* type) override {
    pbu::Status st = first_->ResolveMessageType(url, type);
    if (st.ok() || !second_) return st;
    pbu::Status other = second_->ResolveMessageType(url, type);
    // When both resolvers fail, the first resolver's error is the one returned.
    return other.ok() ? other : st;
  }

  pbu::Status ResolveEnumType(const std::string& url, pb::Enum* type) override {
    pbu::Status st = first_->ResolveEnumType(url, type);
    if (st.ok() || !second_) return st;
    pbu::Status other = second_->ResolveEnumType(url, type);
    return other.ok() ? other : st;
  }

 private:
  std::unique_ptr<pbu::TypeResolver> first_;
  std::unique_ptr<pbu::TypeResolver> second_;
};

// Messages with a JSON form of their own; the mapping writes them whole.
bool hasSpecialForm(const pb::Descriptor& d) {
  static constexpr std::string_view kNames[] = {
      "google.protobuf.Any",         "google.protobuf.Timestamp",   "google.protobuf.Duration",
      "google.protobuf.FieldMask",   "google.protobuf.Struct",      "google.protobuf.Value",
      "google.protobuf.ListValue",   "google.protobuf.DoubleValue", "google.protobuf.FloatValue",
      "google.protobuf.Int64Value",  "google.protobuf.UInt64Value", "google.protobuf.Int32Value",
      "google.protobuf.UInt32Value", "google.protobuf.BoolValue",   "google.protobuf.StringValue",
      "google.protobuf.BytesValue"};
  // This is a linear scan over the sixteen names above.
  for (std::string_view n : kNames)
    if (d.full_name() == n) return true;
  return false;
}

// What the mapping writes for a field that is not set, when asked to show
// every field: lists and maps empty, fields with presence null, the rest
// their zero value (64-bit integers quoted, as the mapping writes them).
json::Value unsetValue(const pb::FieldDescriptor& f) {
  // Maps are checked first because a map field is also repeated, and a map must become {} rather
  // than [].
  if (f.is_map()) return json::Value::object();
  if (f.is_repeated()) return json::Value::array();
  // Any field with presence, which includes every singular message field, shows as null.
  if (f.has_presence()) return json::Value{};
  switch (f.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT64:
    // The mapping writes 64-bit integers as quoted strings, so zero is "0".
    case pb::FieldDescriptor::CPPTYPE_UINT64: return json::Value::string("0");
    case pb::FieldDescriptor::CPPTYPE_BOOL: return json::Value::boolOf(false);
    case pb::FieldDescriptor::CPPTYPE_STRING: return json::Value::string("");
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      // The mapping writes NullValue as JSON null, not as the name of its zero value.
      if (f.enum_type()->full_name() == "google.protobuf.NullValue") return json::Value{};
      const pb::EnumValueDescriptor* zero = f.enum_type()->FindValueByNumber(0);
      // An enum with no value numbered 0 falls back to the bare number 0.
      return zero ? json::Value::string(zero->name()) : json::Value::numberOf(0);
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: return json::Value{};
    // The remaining cases are the 32-bit integers, float and double, each written as the number 0.
    default: return json::Value::numberOf(0);
  }
}

}  // namespace

// ---- messages ---------------------------------------------------------------------------

Codec::Codec(const pb::DescriptorPool& pool) : pool_(pool), resolver_(std::make_unique<ChainedTypeResolver>(pool)) {}

Status Codec::unmarshalJSON(std::string_view text, pb::Message& msg) {
  std::string_view trimmed = trimUnicodeSpace(text);
  // Blank or whitespace-only text becomes "{}", which yields a message with every field unset.
  const std::string input = trimmed.empty() ? std::string("{}") : std::string(trimmed);
  const pb::Descriptor& d = *msg.GetDescriptor();
  auto invalid = [&](const std::string& cause) {
    return fail("request message is not valid for " + d.full_name() + ": " + cause);
  };
  std::string binary;
  pbu::Status st = pbu::JsonToBinaryString(resolver_.get(), typeUrl(d), input, &binary, pbu::JsonParseOptions());
  if (!st.ok()) return invalid(statusMessage(st));
  // A partial parse lets gaps in required fields reach the IsInitialized check below, which names
  // the missing fields.
  if (!msg.ParsePartialFromString(binary)) return invalid("cannot build the message");
  if (!msg.IsInitialized()) return invalid("missing required fields: " + msg.InitializationErrorString());
  return {};
}

Result<std::string> Codec::marshalJSON(const pb::Message& msg) {
  std::string binary;
  // A partial serialization keeps a reply that lacks proto2 required fields encodable.
  msg.SerializePartialToString(&binary);
  std::string text;
  const pb::Descriptor& d = *msg.GetDescriptor();
  pbu::Status st = pbu::BinaryToJsonString(resolver_.get(), typeUrl(d), binary, &text, pbu::JsonPrintOptions());
  if (!st.ok()) return fail("encode reply: " + statusMessage(st));
  auto tree = json::parseValue(text);
  // If the printer's output cannot be reparsed, it is returned as is, with no unset fields added
  // and no key sorting.
  if (!tree) return text;
  fillUnset(*tree, d);
  // Keys are sorted, so the same reply always prints the same way.
  return json::writeSorted(*tree, true);
}

// The mapping leaves out fields that are not set; every one of them is
// shown, except unset members of a oneof.
void Codec::fillUnset(json::Value& obj, const pb::Descriptor& d) {
  // Only JSON objects can receive fields. A null or any other value given for a message is left
  // alone.
  if (obj.kind != json::Kind::Object) return;
  // An Any prints the fields of its packed message beside "@type", so the fields are filled in for
  // the inner type instead.
  if (d.full_name() == "google.protobuf.Any") {
    const json::Value* type = obj.find("@type");
    if (type == nullptr || type->kind != json::Kind::String) return;
    std::string_view url = type->text();
    // The type name is whatever follows the last slash: "type.googleapis.com/pkg.Msg" gives
    // pkg.Msg. A URL with no slash makes npos + 1 wrap to 0, so the whole URL is used.
    const pb::Descriptor* inner = findMessage(pool_, std::string(url.substr(url.rfind('/') + 1)));
    // A well-known type packed in an Any keeps its own JSON form under "value", so it gets no
    // fields.
    if (inner != nullptr && !hasSpecialForm(*inner)) fillUnset(obj, *inner);
    return;
  }
  // Well-known types have their own JSON shape, for example a Timestamp is a string, so no keys
  // are added to them.
  if (hasSpecialForm(d)) return;
  for (int i = 0; i < d.field_count(); ++i) {
    const pb::FieldDescriptor& f = *d.field(i);
    // Fields are matched by json_name, the key the printer writes with default options.
    json::Value* v = obj.mutableFind(f.json_name());
    if (v == nullptr) {
      // Unset oneof members stay absent, because filling them all would put several members of one
      // oneof in the object.
      if (f.containing_oneof() == nullptr) obj.set(f.json_name(), unsetValue(f));
      continue;
    }
    // Only message-typed values can hold nested unset fields, so scalars and enums need nothing
    // more.
    if (f.cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f.is_map()) {
      // A map's JSON is an object keyed by map key. Only its values need filling, and only when
      // they are messages.
      const pb::FieldDescriptor& value = *f.message_type()->map_value();
      if (value.cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE || v->kind != json::Kind::Object) continue;
      for (json::Value& e : v->mutableItems()) fillUnset(e, *value.message_type());
    } else if (f.is_repeated()) {
      if (v->kind != json::Kind::Array) continue;
      for (json::Value& e : v->mutableItems()) fillUnset(e, *f.message_type());
    } else {
      fillUnset(*v, *f.message_type());
    }
  }
}

// ---- metadata ------------------------------------------------------------------------

Metadata buildMetadata(const model::List<model::KV>& rows) {
  // A null rows list gives empty metadata. Disabled rows and rows with an empty key are skipped.
  // Keys are lower-cased, so rows "X-Id" and "x-id" join under one key with their values in row
  // order.
  Metadata md;
  if (!rows) return md;
  for (const model::KV& kv : *rows) {
    if (!kv.Enabled || kv.Key.empty()) continue;
    md[toLowerASCII(kv.Key)].push_back(kv.Value);
  }
  return md;
}

// grpc++ takes malformed metadata for a programming error and aborts, so it
// is checked here and refused the way a call is refused.
std::optional<std::string> invalidMetadata(const Metadata& md) {
  for (const auto& [key, values] : md) {
    for (char c : key) {
      // For example, a key "x-trace id" is refused because of its space.
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '_' || c == '.';
      if (!ok) return "header key " + quote(key) + " contains illegal characters not in [0-9a-z-_.]";
    }
    // Keys ending in "-bin" carry binary values, so their values are not checked.
    if (key.ends_with("-bin")) continue;
    // Every other value must lie from space (0x20) to '~' (0x7E). A tab or any byte of a
    // multi-byte UTF-8 character is refused.
    for (const std::string& v : values)
      for (char c : v)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
          return "header key " + quote(key) + " contains value with non-printable ASCII characters";
  }
  return std::nullopt;
}

// string_ref does not own its bytes, so each key and value is copied into a string. A repeated key
// collects its values in the multimap's order.
Metadata groupMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& received) {
  Metadata md;
  for (const auto& [k, v] : received) md[std::string(k.data(), k.size())].emplace_back(v.data(), v.size());
  return md;
}

// For example, prefix "h." with {"a": ["1", "2"]} appends two enabled rows: h.a=1 and h.a=2.
void flattenMD(const std::string& prefix, const Metadata& md, std::vector<model::KV>& out) {
  for (const auto& [key, values] : md)
    for (const std::string& v : values) out.push_back(model::KV{true, prefix + key, v});
}

}  // namespace quorbel::grpcx

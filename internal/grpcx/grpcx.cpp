/*
 * Runs one gRPC call described by a request and turns its outcome into a response record.
 * Engine::Invoke registers a CallControl under the execution id so that Cancel and CancelAll can
 * reach it, then run dials a channel, looks up the method through a descriptor source and builds a
 * Call holding a generic stub, the metadata, a Codec and an Emitter. Unary methods go through
 * invokeUnary and any streaming method through invokeStream; both turn JSON request texts into
 * wire bytes with the Codec, render each reply back to JSON and send events to the listener as
 * they go. The resulting CallOutcome is then folded into the response: headers and trailers as
 * rows, an error text in which timeout and cancellation come before the status message, decoded
 * status details, and a body built from the kept replies.
 */
#include "grpcx/grpcx.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver.h>
#include <google/protobuf/util/type_resolver_util.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "common/ascii.h"
#include "common/utf8.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "grpcx/call.h"
#include "grpcx/channel.h"
#include "grpcx/descriptor_source.h"
#include "json/value.h"

namespace quorbel::grpcx {

namespace pb = google::protobuf;
namespace pbu = google::protobuf::util;

namespace {

// Most replies kept for the body: replies 1 to 500 are kept, the 501st is replaced by one
// truncation marker, and later ones are emitted but not kept.
constexpr size_t kKeptReplies = 500;
// Shared by typeUrl and both resolvers, so that every URL the codec builds has the prefix the
// resolvers expect.
constexpr std::string_view kTypeUrlPrefix = "type.googleapis.com";

using Metadata = std::map<std::string, std::vector<std::string>>;

// For message foo.Bar this yields "type.googleapis.com/foo.Bar", the form that JsonToBinaryString
// and BinaryToJsonString take to name the top-level message.
std::string typeUrl(const pb::Descriptor& d) { return std::string(kTypeUrlPrefix) + "/" + d.full_name(); }

std::string statusMessage(const pbu::Status& st) { return st.message().ToString(); }

// The rich error types are linked in only when something names them; naming
// them here puts them into the generated pool, where status details are
// looked up.
void linkDetailTypes() {
  // The static lambda runs once per process. Calling each descriptor() is what does the work; the
  // loop body only discards the value.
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

// The call's pool is tried first, and the compiled-in types are the fallback, so a well-known or
// google.rpc type named in an Any still resolves. Null when neither pool has the name.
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
    // so second_ stays null and each lookup returns the first result as is.
    if (&pool != pb::DescriptorPool::generated_pool())
      second_.reset(
          pbu::NewTypeResolverForDescriptorPool(std::string(kTypeUrlPrefix), pb::DescriptorPool::generated_pool()));
  }

  // When both lookups fail, the first status is returned, so the error describes the lookup in the
  // call's own descriptors.
  pbu::Status ResolveMessageType(const std::string& url, pb::Type* type) override {
    pbu::Status st = first_->ResolveMessageType(url, type);
    if (st.ok() || !second_) return st;
    pbu::Status other = second_->ResolveMessageType(url, type);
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
  // Full names compared exactly; these are the well-known types whose JSON is not a plain object
  // of their fields.
  static constexpr std::string_view kNames[] = {
      "google.protobuf.Any",         "google.protobuf.Timestamp",   "google.protobuf.Duration",
      "google.protobuf.FieldMask",   "google.protobuf.Struct",      "google.protobuf.Value",
      "google.protobuf.ListValue",   "google.protobuf.DoubleValue", "google.protobuf.FloatValue",
      "google.protobuf.Int64Value",  "google.protobuf.UInt64Value", "google.protobuf.Int32Value",
      "google.protobuf.UInt32Value", "google.protobuf.BoolValue",   "google.protobuf.StringValue",
      "google.protobuf.BytesValue"};
  for (std::string_view n : kNames)
    if (d.full_name() == n) return true;
  return false;
}

// What the mapping writes for a field that is not set, when asked to show
// every field: lists and maps empty, fields with presence null, the rest
// their zero value (64-bit integers quoted, as the mapping writes them).
json::Value unsetValue(const pb::FieldDescriptor& f) {
  // Map fields are also repeated, so the map check must come first to give {} rather than [].
  if (f.is_map()) return json::Value::object();
  if (f.is_repeated()) return json::Value::array();
  if (f.has_presence()) return json::Value{};
  switch (f.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT64:
    // The JSON mapping writes 64-bit integers as strings, so the zero is the string "0" to match
    // set values.
    case pb::FieldDescriptor::CPPTYPE_UINT64: return json::Value::string("0");
    case pb::FieldDescriptor::CPPTYPE_BOOL: return json::Value::boolOf(false);
    case pb::FieldDescriptor::CPPTYPE_STRING: return json::Value::string("");
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      // NullValue's JSON form is null, not an enum name.
      if (f.enum_type()->full_name() == "google.protobuf.NullValue") return json::Value{};
      const pb::EnumValueDescriptor* zero = f.enum_type()->FindValueByNumber(0);
      // An enum with no value numbered 0 falls back to the bare number 0.
      return zero ? json::Value::string(zero->name()) : json::Value::numberOf(0);
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: return json::Value{};
    default: return json::Value::numberOf(0);
  }
}

// JSON texts to and from messages of one call's descriptors.
class Codec {
 public:
  // pool_ is a reference, so the pool must outlive the Codec; resolver_ is built over the same
  // pool.
  explicit Codec(const pb::DescriptorPool& pool) : pool_(pool), resolver_(pool) {}

  Status unmarshalJSON(std::string_view text, pb::Message& msg) {
    // Blank or whitespace-only text becomes "{}", so an empty body yields a message with every
    // field at its default instead of a parse error.
    std::string_view trimmed = trimUnicodeSpace(text);
    const std::string input = trimmed.empty() ? std::string("{}") : std::string(trimmed);
    const pb::Descriptor& d = *msg.GetDescriptor();
    auto invalid = [&](const std::string& cause) {
      return fail("request message is not valid for " + d.full_name() + ": " + cause);
    };
    std::string binary;
    // JSON goes to wire bytes first and is then parsed into the dynamic message. The partial parse
    // followed by IsInitialized lets missing required fields be named in the error.
    pbu::Status st = pbu::JsonToBinaryString(&resolver_, typeUrl(d), input, &binary, pbu::JsonParseOptions());
    if (!st.ok()) return invalid(statusMessage(st));
    if (!msg.ParsePartialFromString(binary)) return invalid("cannot build the message");
    if (!msg.IsInitialized()) return invalid("missing required fields: " + msg.InitializationErrorString());
    return {};
  }

  // The partial serialize lets a reply that lacks required fields still render. If the mapping's
  // text does not parse as a json::Value, it is returned as is, without the unset fields filled
  // in.
  Result<std::string> marshalJSON(const pb::Message& msg) {
    std::string binary;
    msg.SerializePartialToString(&binary);
    std::string text;
    const pb::Descriptor& d = *msg.GetDescriptor();
    pbu::Status st = pbu::BinaryToJsonString(&resolver_, typeUrl(d), binary, &text, pbu::JsonPrintOptions());
    if (!st.ok()) return fail("encode reply: " + statusMessage(st));
    auto tree = json::parseValue(text);
    if (!tree) return text;
    fillUnset(*tree, d);
    return json::writeSorted(*tree, true);
  }

 private:
  // The mapping leaves out fields that are not set; every one of them is
  // shown, except unset members of a oneof.
  void fillUnset(json::Value& obj, const pb::Descriptor& d) {
    // Scalars, null and arrays, as special forms can produce, are left alone.
    if (obj.kind != json::Kind::Object) return;
    if (d.full_name() == "google.protobuf.Any") {
      const json::Value* type = obj.find("@type");
      if (type == nullptr || type->kind != json::Kind::String) return;
      // The inner type name is what follows the last '/', e.g. "type.googleapis.com/foo.Bar" gives
      // "foo.Bar"; with no '/', npos + 1 wraps to 0 and the whole text is used. The inner fields
      // sit beside "@type" in the same object, so they are filled in place.
      const pb::Descriptor* inner = findMessage(pool_, type->text.substr(type->text.rfind('/') + 1));
      if (inner != nullptr && !hasSpecialForm(*inner)) fillUnset(obj, *inner);
      return;
    }
    if (hasSpecialForm(d)) return;
    for (int i = 0; i < d.field_count(); ++i) {
      const pb::FieldDescriptor& f = *d.field(i);
      // Fields are looked up by json_name, the lowerCamelCase key that the default print options
      // write.
      json::Value* v = obj.find(f.json_name());
      if (v == nullptr) {
        // Unset oneof members stay out, since at most one member of a oneof is set.
        if (f.containing_oneof() == nullptr) obj.set(f.json_name(), unsetValue(f));
        continue;
      }
      if (f.cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
      // A map's JSON is an object keyed by the map key, so only message-valued maps need each
      // value filled.
      if (f.is_map()) {
        const pb::FieldDescriptor& value = *f.message_type()->map_value();
        if (value.cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE || v->kind != json::Kind::Object) continue;
        for (json::Value& e : v->items) fillUnset(e, *value.message_type());
      } else if (f.is_repeated()) {
        if (v->kind != json::Kind::Array) continue;
        for (json::Value& e : v->items) fillUnset(e, *f.message_type());
      } else {
        fillUnset(*v, *f.message_type());
      }
    }
  }

  const pb::DescriptorPool& pool_;
  ChainedTypeResolver resolver_;
};

// ---- metadata ------------------------------------------------------------------------

Metadata buildMetadata(const model::List<model::KV>& rows) {
  // Disabled rows and blank keys are skipped, and keys are lowercased, so repeated keys collect
  // values in order: rows "X-Id: a" and "x-id: b" become x-id → [a, b].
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
  // Keys come lowercased from buildMetadata, so uppercase letters from the rows never fail this
  // check.
  for (const auto& [key, values] : md) {
    for (char c : key) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '_' || c == '.';
      if (!ok) return "header key " + quote(key) + " contains illegal characters not in [0-9a-z-_.]";
    }
    // Keys ending in "-bin" carry binary values, so their values skip the printable-ASCII check.
    if (key.ends_with("-bin")) continue;
    for (const std::string& v : values)
      for (char c : v)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
          return "header key " + quote(key) + " contains value with non-printable ASCII characters";
  }
  return std::nullopt;
}

Metadata groupMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& received) {
  Metadata md;
  // string_ref does not own its bytes, so every key and value is copied into the map.
  for (const auto& [k, v] : received) md[std::string(k.data(), k.size())].emplace_back(v.data(), v.size());
  return md;
}

void flattenMD(const std::string& prefix, const Metadata& md, std::vector<model::KV>& out) {
  // One enabled row per value, so a key with two values gives two rows; the prefix sets trailers
  // apart from headers in the same list.
  for (const auto& [key, values] : md)
    for (const std::string& v : values) out.push_back(model::KV{true, prefix + key, v});
}

// ---- the call --------------------------------------------------------------------------

struct CallError {
  // UNKNOWN unless a status or a local failure sets another code.
  int code = grpc::StatusCode::UNKNOWN;
  std::string message;
  std::string details;  // a serialized google.rpc.Status, or empty
};

// Carries over the code, the message and the serialized details of a grpc::Status.
CallError statusError(const grpc::Status& st) { return {st.error_code(), st.error_message(), st.error_details()}; }

struct CallOutcome {
  std::vector<std::string> replies;  // the kept ones
  Metadata header;
  Metadata trailer;
  std::optional<CallError> error;
};

class Emitter {
 public:
  // Events are numbered from 1 within one call, and nothing is sent without a listener. execId_ is
  // a reference, so the string passed in must outlive the Emitter.
  Emitter(Listener* listener, const std::string& execId) : listener_(listener), execId_(execId) {}
  void operator()(std::string_view dir, const std::string& text) {
    if (listener_ == nullptr) return;
    listener_->OnGRPCEvent(StreamEvent{execId_, ++seq_, Direction(dir), Time::now(), text});
  }

 private:
  Listener* listener_;
  const std::string& execId_;
  int64_t seq_ = 0;
};

// Field order matters: run builds a Call by aggregate initialization in exactly this order.
struct Call {
  grpc::GenericStub stub;
  CallControl& control;
  const pb::MethodDescriptor& method;
  const model::GRPCSpec& spec;
  Metadata metadata;
  std::string path;
  Emitter emit;
  Codec codec;
  pb::DynamicMessageFactory factory;

  std::unique_ptr<pb::Message> newMessage(const pb::Descriptor& d) {
    // Messages come from the factory's prototypes, so the factory must outlive them; each message
    // here lives inside an invoke function and dies before the Call does.
    return std::unique_ptr<pb::Message>(factory.GetPrototype(&d)->New());
  }

  void prepare(grpc::ClientContext& ctx) {
    // Each value is added on its own, so a key with several values is sent as repeated entries.
    for (const auto& [key, values] : metadata)
      for (const std::string& v : values) ctx.AddMetadata(key, v);
  }

  // The reply's JSON, or the error that ends the call: a reply that does
  // not parse is the transport's failure (Internal), one that does not
  // render is ours (Unknown).
  std::expected<std::string, CallError> render(const std::string& bytes) {
    // The output type's prototype from this Call's factory is used, so every reply is read against
    // the method's declared type.
    auto reply = newMessage(*method.output_type());
    const std::string prefix = "cannot parse reply as " + method.output_type()->full_name();
    if (!reply->ParsePartialFromString(bytes))
      return std::unexpected(CallError{grpc::StatusCode::INTERNAL, prefix + ": malformed message", {}});
    if (!reply->IsInitialized())
      return std::unexpected(CallError{
          grpc::StatusCode::INTERNAL, prefix + ": missing required fields: " + reply->InitializationErrorString(), {}});
    auto text = codec.marshalJSON(*reply);
    if (!text) return std::unexpected(CallError{grpc::StatusCode::UNKNOWN, text.error().message, {}});
    return std::move(*text);
  }
};

// Drives the asynchronous generic unary call on a private completion queue: start, ask for Finish,
// wait for its one event. The inner scope destroys the reader before the queue is shut down and
// drained, as a queue must be drained after Shutdown before it is destroyed. reply is filled only
// on an OK status.
grpc::Status unaryCall(grpc::GenericStub& stub, grpc::ClientContext& ctx, const std::string& path,
                       const std::string& request, std::string& reply) {
  grpc::CompletionQueue cq;
  grpc::Slice slice(request);
  grpc::ByteBuffer req(&slice, 1);
  grpc::ByteBuffer resp;
  grpc::Status status;
  {
    auto rpc = stub.PrepareUnaryCall(&ctx, path, req, &cq);
    rpc->StartCall();
    rpc->Finish(&resp, &status, &status);
    void* tag;
    bool ok;
    cq.Next(&tag, &ok);
  }
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
  if (status.ok()) reply = byteBufferText(resp);
  return status;
}

CallOutcome invokeUnary(Call& call) {
  // The request JSON is parsed before the metadata is checked or any network work begins, so a bad
  // body fails as Unknown and a bad header as Internal.
  CallOutcome out;
  auto request = call.newMessage(*call.method.input_type());
  if (auto st = call.codec.unmarshalJSON(call.spec.Message, *request); !st) {
    out.error = CallError{grpc::StatusCode::UNKNOWN, st.error().message, {}};
    return out;
  }
  call.emit(kDirOut, call.spec.Message);
  if (auto bad = invalidMetadata(call.metadata)) {
    out.error = CallError{grpc::StatusCode::INTERNAL, *bad, {}};
    return out;
  }

  grpc::ClientContext ctx;
  CallControl::Attachment attachment(call.control, ctx);
  call.prepare(ctx);
  std::string bytes;
  grpc::Status st = unaryCall(call.stub, ctx, call.path, request->SerializePartialAsString(), bytes);
  // Headers and trailers are read even when the call failed, so the response shows what the server
  // sent with the error.
  out.header = groupMetadata(ctx.GetServerInitialMetadata());
  out.trailer = groupMetadata(ctx.GetServerTrailingMetadata());
  if (!st.ok()) {
    out.error = statusError(st);
    return out;
  }
  auto text = call.render(bytes);
  if (!text) {
    out.error = text.error();
    return out;
  }
  call.emit(kDirIn, *text);
  out.replies.push_back(std::move(*text));
  return out;
}

// The texts a stream sends: a client stream sends Messages, or else Message
// when it is not blank; a server stream sends Message, blank or not (a blank
// one is then skipped, so nothing is sent).
std::vector<std::string> requestTexts(const pb::MethodDescriptor& m, const model::GRPCSpec& spec) {
  if (!m.client_streaming()) return {spec.Message};
  if (spec.Messages && !spec.Messages->empty()) return *spec.Messages;
  if (!trimUnicodeSpace(spec.Message).empty()) return {spec.Message};
  return {};
}

void keep(Call& call, std::vector<std::string>& kept, std::string text) {
  // Example: at size 499 a reply is pushed (size 500); at 500 the system event is emitted and the
  // marker pushed (size 501); from then on size > 500 and replies are dropped.
  if (kept.size() < kKeptReplies) {
    kept.push_back(std::move(text));
    return;
  }
  if (kept.size() > kKeptReplies) return;
  const std::string n = std::to_string(kKeptReplies);
  call.emit(kDirSystem, "response pane capped at " + n + " messages; the log above has them all");
  kept.push_back(R"({"_truncated":"after )" + n + R"( messages"})");
}

CallOutcome invokeStream(Call& call) {
  // Serves client, server and bidirectional streams. Metadata is checked before a context exists,
  // so a bad header never reaches grpc++.
  CallOutcome out;
  if (auto bad = invalidMetadata(call.metadata)) {
    out.error = CallError{grpc::StatusCode::INTERNAL, *bad, {}};
    return out;
  }
  grpc::ClientContext ctx;
  CallControl::Attachment attachment(call.control, ctx);
  call.prepare(ctx);
  GenericStream stream(call.stub, ctx, call.path);
  if (!stream.started()) {
    grpc::Status st = stream.finish();
    // A stream that did not start but finished with OK is still reported, as Unknown.
    out.error = st.ok() ? CallError{grpc::StatusCode::UNKNOWN, "stream did not start", {}} : statusError(st);
    return out;
  }

  for (const std::string& text : requestTexts(call.method, call.spec)) {
    // Blank texts are skipped, which is how a blank server-stream Message sends nothing.
    if (trimUnicodeSpace(text).empty()) continue;
    auto request = call.newMessage(*call.method.input_type());
    // Each text is parsed just before it is sent, so a bad later text ends the call as Unknown
    // after earlier texts were written.
    if (auto st = call.codec.unmarshalJSON(text, *request); !st) {
      out.error = CallError{grpc::StatusCode::UNKNOWN, st.error().message, {}};
      return out;
    }
    // A failed send ends the sending; the reason comes with the status.
    if (!stream.write(request->SerializePartialAsString())) break;
    call.emit(kDirOut, text);
  }
  // A half-close fails only on a stream that is already over, and the status
  // read below tells why.
  stream.writesDone();
  call.emit(kDirSystem, "half-closed, waiting for replies");
  // Headers are recorded only if reading the initial metadata succeeds.
  if (stream.readInitialMetadata()) out.header = groupMetadata(ctx.GetServerInitialMetadata());

  // A render failure cancels the call before finishing, as the remaining replies will not be read.
  // A local failure takes precedence over the status from finish, and trailers are read only after
  // finish.
  auto end = [&](std::optional<CallError> failure) {
    if (failure) ctx.TryCancel();
    grpc::Status st = stream.finish();
    out.trailer = groupMetadata(ctx.GetServerTrailingMetadata());
    if (!failure && !st.ok()) failure = statusError(st);
    out.error = std::move(failure);
    return std::move(out);
  };
  std::string bytes;
  while (stream.read(bytes)) {
    auto text = call.render(bytes);
    if (!text) return end(text.error());
    call.emit(kDirIn, *text);
    keep(call, out.replies, std::move(*text));
    // A method that only streams requests returns one reply, so reading stops after the first.
    if (!call.method.server_streaming()) break;
  }
  return end(std::nullopt);
}

// ---- the response ----------------------------------------------------------------------

std::string indentLines(const std::string& text) {
  // Puts two spaces before each line: "{\n\"a\":1\n}" becomes "  {\n  \"a\":1\n  }".
  std::string out = "  ";
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append("  ");
  }
  return out;
}

// No replies give "", one reply is returned as is, and several become a JSON array: "{}" and "{}"
// give "[\n  {},\n  {}\n]".
std::string bodyText(const std::vector<std::string>& replies) {
  if (replies.empty()) return "";
  if (replies.size() == 1) return replies.front();
  std::string out = "[\n";
  for (size_t i = 0; i < replies.size(); ++i) {
    if (i > 0) out.append(",\n");
    out.append(indentLines(replies[i]));
  }
  out.append("\n]");
  return out;
}

std::string decodeDetail(const google::protobuf::Any& detail, Codec& codec) {
  const std::string& url = detail.type_url();
  // The type is looked up in the generated pool only, by the text after the last '/' of the URL.
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(url.substr(url.rfind('/') + 1));
  if (d == nullptr) return "cannot decode detail " + quote(url) + ": unknown message type";
  std::unique_ptr<pb::Message> msg(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
  if (!msg->ParseFromString(detail.value())) return "cannot decode detail " + quote(url) + ": invalid message";
  auto text = codec.marshalJSON(*msg);
  // If rendering fails, the protobuf debug text is used instead, so each detail still yields a
  // line.
  return text ? *text : msg->ShortDebugString();
}

// The details of a status, decoded against the types compiled into this
// program (the call's own descriptors play no part).
std::string formatDetails(const std::string& serialized) {
  // Empty details, an unparsable Status or one with no details all give "", and then nothing is
  // appended to the error.
  if (serialized.empty()) return "";
  // Runs before decoding, so that the google.rpc detail types are in the generated pool when
  // decodeDetail looks them up.
  linkDetailTypes();
  google::rpc::Status st;
  if (!st.ParseFromString(serialized) || st.details_size() == 0) return "";
  Codec codec(*pb::DescriptorPool::generated_pool());
  std::string out = "Details:";
  for (const auto& detail : st.details()) out.append("\n").append(decodeDetail(detail, codec));
  return out;
}

double millisSince(std::chrono::steady_clock::time_point start) {
  // Measured in microseconds and divided, so fractions survive: 1234 µs gives 1.234 ms.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  return static_cast<double>(us.count()) / 1000.0;
}

// A failure before the call was made; the clock and the cancel switch
// decide over the text when they ended the call first.
void earlyFailure(model::Response& resp, const CallControl& control, const std::string& text) {
  // Expiry is checked before cancellation, so a call that both timed out and was cancelled reports
  // the timeout. Status is set only in these two cases.
  if (control.expired()) {
    resp.Status = grpc::StatusCode::DEADLINE_EXCEEDED;
    resp.StatusText = "DeadlineExceeded";
    resp.Error = "call timed out";
  } else if (control.cancelled()) {
    resp.Status = grpc::StatusCode::CANCELLED;
    resp.StatusText = "Canceled";
    resp.Error = "call cancelled";
  } else {
    resp.Error = text;
  }
}

// A failure on the channel, naming the alert the peer refused the TLS
// handshake with. Once the clock or a cancel has ended the call, its text
// says so instead, and no probe is made.
std::string withRefusal(std::string text, grpc::Channel& channel, const model::Request& req,
                        const CallControl& control) {
  // Probing is skipped once the call is over, and the text is returned unchanged.
  if (control.expired() || control.cancelled()) return text;
  return withPeerRefusal(std::move(text), channel, req.Settings, req.GRPC, control.left());
}

}  // namespace

Engine::~Engine() = default;

void Engine::track(const std::string& execId, const std::shared_ptr<CallControl>& control) {
  std::lock_guard lock(mu_);
  // A second call with the same id replaces the entry; untrack compares pointers so the first call
  // cannot remove it.
  inflight_[execId] = control;
}

void Engine::untrack(const std::string& execId, const std::shared_ptr<CallControl>& control) {
  std::lock_guard lock(mu_);
  // A later call that reused the id keeps its entry, so it stays cancellable.
  auto it = inflight_.find(execId);
  if (it != inflight_.end() && it->second == control) inflight_.erase(it);
}

void Engine::Cancel(const std::string& execId) {
  // The control is copied under the lock and cancelled outside it, so cancel never runs while mu_
  // is held and the control stays alive if untrack erases the entry meanwhile. An unknown id is
  // ignored.
  std::shared_ptr<CallControl> control;
  {
    std::lock_guard lock(mu_);
    auto it = inflight_.find(execId);
    if (it == inflight_.end()) return;
    control = it->second;
  }
  control->cancel();
}

void Engine::CancelAll() {
  // The same snapshot approach: controls are gathered under the lock and cancelled after it is
  // released.
  std::vector<std::shared_ptr<CallControl>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, control] : inflight_) all.push_back(control);
  }
  for (const auto& control : all) control->cancel();
}

model::Response Engine::Invoke(const std::string& execId, const model::Request& req) {
  // The identifying fields are set before run, so even an early failure returns them. For target
  // "t", service "pkg.Svc" and method "Get", URL is "t/pkg.Svc/Get".
  model::Response resp;
  resp.ID = execId;
  resp.RequestID = req.ID;
  resp.Protocol = "grpc";
  resp.Method = req.GRPC.Method;
  resp.URL = req.GRPC.Target + "/" + req.GRPC.Service + "/" + req.GRPC.Method;
  resp.At = Time::now();
  auto control = std::make_shared<CallControl>(req.Settings.TimeoutMs);
  // The control is tracked only while run executes, so Cancel with this id has an effect only
  // during that time.
  track(execId, control);
  run(resp, *control, execId, req);
  untrack(execId, control);
  return resp;
}

// The call itself; the descriptor source and then the connection are closed
// as it returns.
void Engine::run(model::Response& resp, CallControl& control, const std::string& execId, const model::Request& req) {
  const model::GRPCSpec& spec = req.GRPC;
  const auto start = std::chrono::steady_clock::now();
  auto early = [&](const std::string& text) {
    earlyFailure(resp, control, text);
    resp.Timings.TotalMs = millisSince(start);
  };
  // Every early return goes through early, which also records the elapsed time.
  if (spec.Service.empty() || spec.Method.empty()) return early("choose a service and method first");
  auto channel = dial(req.Settings, spec);
  if (!channel) return early(channel.error().message);
  auto source = newDescriptorSource(*channel, spec, control);
  if (!source) return early(source.error().message);
  auto method = (*source)->findMethod(spec.Service, spec.Method);
  // Only a failed method lookup is probed for a TLS refusal; dial and descriptor-source failures
  // are reported as they come.
  if (!method) return early(withRefusal(method.error().message, **channel, req, control));

  const pb::MethodDescriptor& m = **method;
  // The Codec is built over the method's own file pool, so request, reply and Any contents resolve
  // there before the compiled-in types.
  Call call{grpc::GenericStub(*channel),
            control,
            m,
            spec,
            buildMetadata(spec.Metadata),
            "/" + spec.Service + "/" + spec.Method,
            Emitter(listener_, execId),
            Codec(*m.file()->pool()),
            {}};
  // Any method that streams in either direction goes through invokeStream.
  CallOutcome out = (m.client_streaming() || m.server_streaming()) ? invokeStream(call) : invokeUnary(call);
  resp.Timings.TotalMs = millisSince(start);

  std::vector<model::KV> headers;
  flattenMD("", out.header, headers);
  flattenMD("trailer: ", out.trailer, headers);
  if (!headers.empty()) resp.Headers = std::move(headers);

  // On success StatusText is codeName(0); Status itself is set only on error.
  resp.StatusText = codeName(0);
  if (out.error) {
    resp.Status = out.error->code;
    resp.StatusText = codeName(out.error->code);
    // Timeout and cancellation replace the text but keep the status code from the call; only
    // UNAVAILABLE errors are probed for a TLS refusal.
    if (control.expired()) {
      resp.StatusText = "DeadlineExceeded";
      resp.Error = "call timed out";
    } else if (control.cancelled()) {
      resp.StatusText = "Canceled";
      resp.Error = "call cancelled";
    } else if (out.error->code == grpc::StatusCode::UNAVAILABLE) {
      resp.Error = withRefusal(out.error->message, **channel, req, control);
    } else {
      resp.Error = out.error->message;
    }
    // Decoded details follow the error after a blank line.
    if (std::string details = formatDetails(out.error->details); !details.empty())
      resp.Error.append("\n\n").append(details);
    call.emit(kDirError, resp.Error);
  }
  // The body is set even on error, holding whatever replies were kept before the failure.
  resp.BodyText = bodyText(out.replies);
  resp.BodyIsText = true;
  // Size is the byte length of the rendered body text.
  resp.Size = static_cast<int64_t>(resp.BodyText.size());
}

}  // namespace quorbel::grpcx

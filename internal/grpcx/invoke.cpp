// Invoke: a unary or streaming call with JSON messages, from the dial to the
// Response, and the engine's calls in flight.

#include "grpcx/grpcx.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string_view>

#include "common/utf8.h"
#include "grpcx/call.h"
#include "grpcx/channel.h"
#include "grpcx/codec.h"
#include "grpcx/descriptor_source.h"
#include "grpcx/status_details.h"

namespace quorbel::grpcx {

namespace pb = google::protobuf;

namespace {

// Cap on the replies stored for the response body. keep() stores this many, then one truncation
// marker, then drops the rest, while every reply is still emitted as an event.
constexpr size_t kKeptReplies = 500;

// ---- the call --------------------------------------------------------------------------

struct CallError {
  // Kept as a plain int so it can be copied straight into Response::Status. UNKNOWN covers
  // failures that did not come from a gRPC status.
  int code = grpc::StatusCode::UNKNOWN;
  std::string message;
  std::string details;  // a serialized google.rpc.Status, or empty
};

// All three parts of the status are copied; the details bytes are later turned into text by
// formatDetails and appended to the error.
CallError statusError(const grpc::Status& st) { return {st.error_code(), st.error_message(), st.error_details()}; }

// What invokeUnary or invokeStream hands to Engine::run. The metadata may be filled even when the
// call failed, and error stays empty on success.
struct CallOutcome {
  std::vector<std::string> replies;  // the kept ones
  Metadata header;
  Metadata trailer;
  std::optional<CallError> error;
};

// Numbers the events of one call. seq_ is pre-incremented, so the first event is Seq 1; with no
// listener it returns before counting.
class Emitter {
 public:
  Emitter(Listener* listener, const std::string& execId) : listener_(listener), execId_(execId) {}
  void operator()(std::string_view dir, const std::string& text) {
    if (listener_ == nullptr) return;
    listener_->OnGRPCEvent(StreamEvent{execId_, ++seq_, Direction(dir), Time::now(), text});
  }

 private:
  Listener* listener_;
  // A reference, so the Emitter, and the Call holding it, must not outlive the execId string
  // passed to Engine::run.
  const std::string& execId_;
  int64_t seq_ = 0;
};

// Everything one call needs, built once in Engine::run. The messages made through factory must be
// destroyed before factory, which owns their prototypes.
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
    return std::unique_ptr<pb::Message>(factory.GetPrototype(&d)->New());
  }

  // Each value of a key is added on its own, so a key with two values goes out as two headers.
  void prepare(grpc::ClientContext& ctx) {
    for (const auto& [key, values] : metadata)
      for (const std::string& v : values) ctx.AddMetadata(key, v);
  }

  // The reply's JSON, or the error that ends the call: a reply that does
  // not parse is the transport's failure (Internal), one that does not
  // render is ours (Unknown).
  std::expected<std::string, CallError> render(const std::string& bytes) {
    auto reply = newMessage(*method.output_type());
    const std::string prefix = "cannot parse reply as " + method.output_type()->full_name();
    // Parsing partially and then checking IsInitialized separates bytes that are not a message
    // from a reply that lacks required fields, and lets the error name those fields.
    if (!reply->ParsePartialFromString(bytes))
      return std::unexpected(CallError{grpc::StatusCode::INTERNAL, prefix + ": malformed message", {}});
    if (!reply->IsInitialized())
      return std::unexpected(CallError{
          grpc::StatusCode::INTERNAL, prefix + ": missing required fields: " + reply->InitializationErrorString(), {}});
    auto text = codec.marshalJSON(*reply);
    // A reply that parsed but cannot be turned into JSON is reported as UNKNOWN.
    if (!text) return std::unexpected(CallError{grpc::StatusCode::UNKNOWN, text.error().message, {}});
    return std::move(*text);
  }
};

// Runs one generic unary call to completion on a private completion queue. The reply is written
// only when the status is OK.
grpc::Status unaryCall(grpc::GenericStub& stub, grpc::ClientContext& ctx, const std::string& path,
                       const std::string& request, std::string& reply) {
  grpc::CompletionQueue cq;
  grpc::Slice slice(request);
  grpc::ByteBuffer req(&slice, 1);
  grpc::ByteBuffer resp;
  grpc::Status status;
  {
    // The rpc lives in its own block so it is destroyed before the queue is shut down.
    auto rpc = stub.PrepareUnaryCall(&ctx, path, req, &cq);
    rpc->StartCall();
    rpc->Finish(&resp, &status, &status);
    void* tag;
    bool ok;
    // Finish is the only operation queued, so this single Next waits for the whole call and leaves
    // status set.
    cq.Next(&tag, &ok);
  }
  // A completion queue has to be shut down and drained before it is destroyed; the loop runs until
  // Next reports that it is empty.
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
  if (status.ok()) reply = byteBufferText(resp);
  return status;
}

CallOutcome invokeUnary(Call& call) {
  CallOutcome out;
  auto request = call.newMessage(*call.method.input_type());
  // The request is converted before the out event, so a message that does not convert is never
  // logged as sent.
  if (auto st = call.codec.unmarshalJSON(call.spec.Message, *request); !st) {
    out.error = CallError{grpc::StatusCode::UNKNOWN, st.error().message, {}};
    return out;
  }
  call.emit(kDirOut, call.spec.Message);
  // Metadata is checked only after the out event, so a bad header fails the call with INTERNAL
  // after the message has already been logged.
  if (auto bad = invalidMetadata(call.metadata)) {
    out.error = CallError{grpc::StatusCode::INTERNAL, *bad, {}};
    return out;
  }

  grpc::ClientContext ctx;
  CallControl::Attachment attachment(call.control, ctx);
  call.prepare(ctx);
  std::string bytes;
  grpc::Status st = unaryCall(call.stub, ctx, call.path, request->SerializePartialAsString(), bytes);
  // Both metadata sets are read even when the call failed, so a failed response still shows what
  // the server sent.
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
  // Messages takes over only when it holds at least one entry; an empty list falls back to
  // Message.
  if (spec.Messages && !spec.Messages->empty()) return *spec.Messages;
  if (!trimUnicodeSpace(spec.Message).empty()) return {spec.Message};
  return {};
}

// Example with the cap of 500: replies 1 to 500 are stored; reply 501 adds the marker and a system
// event, making the size 501; from reply 502 on the size exceeds 500 and nothing more is stored.
void keep(Call& call, std::vector<std::string>& kept, std::string text) {
  if (kept.size() < kKeptReplies) {
    kept.push_back(std::move(text));
    return;
  }
  if (kept.size() > kKeptReplies) return;
  const std::string n = std::to_string(kKeptReplies);
  call.emit(kDirSystem, "response pane capped at " + n + " messages; the log above has them all");
  kept.push_back(R"({"_truncated":"after )" + n + R"( messages"})");
}

// Handles client, server and bidirectional streams alike: every request is sent first, then the
// stream is half-closed and the replies are read.
CallOutcome invokeStream(Call& call) {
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
    // A stream that never started is a failure even when it finishes with OK; it is then reported
    // as UNKNOWN.
    out.error = st.ok() ? CallError{grpc::StatusCode::UNKNOWN, "stream did not start", {}} : statusError(st);
    return out;
  }

  for (const std::string& text : requestTexts(call.method, call.spec)) {
    // Blank texts are skipped, so a server stream whose Message is blank sends no request at all.
    if (trimUnicodeSpace(text).empty()) continue;
    auto request = call.newMessage(*call.method.input_type());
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
  // The header is filled only when the initial metadata actually arrived.
  if (stream.readInitialMetadata()) out.header = groupMetadata(ctx.GetServerInitialMetadata());

  // Finishes the stream exactly once. On our own failure the call is cancelled first, so finish
  // does not wait for a server that is still streaming. The server's status is used only when
  // there is no failure of ours.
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
    // A method that is not server-streaming has a single reply, so reading stops after it rather
    // than waiting for another.
    if (!call.method.server_streaming()) break;
  }
  return end(std::nullopt);
}

// ---- the response ----------------------------------------------------------------------

std::string indentLines(const std::string& text) {
  // Indents every line by two spaces: "a\nb" becomes "  a\n  b".
  std::string out = "  ";
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append("  ");
  }
  return out;
}

// No replies give an empty body and one reply is returned as it is. Two replies {"a":1} and
// {"b":2} give "[\n  {\"a\":1},\n  {\"b\":2}\n]".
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

double millisSince(std::chrono::steady_clock::time_point start) {
  // Measured in microseconds and divided, so 1500 µs gives 1.5 ms.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  return static_cast<double>(us.count()) / 1000.0;
}

// A failure before the call was made; the clock and the cancel switch
// decide over the text when they ended the call first.
void earlyFailure(model::Response& resp, const CallControl& control, const std::string& text) {
  // The deadline is checked before the cancel switch, so when both hold the call reads as timed
  // out.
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
  // Once the call has been ended, no probe is made, so none spends time the call no longer has.
  if (control.expired() || control.cancelled()) return text;
  return withPeerRefusal(std::move(text), channel, req.Settings, req.GRPC, control.left());
}

}  // namespace

Engine::~Engine() = default;

void Engine::Cancel(const std::string& execId) { inflight_.cancel(execId); }

void Engine::CancelAll() { inflight_.cancelAll(); }

model::Response Engine::Invoke(const std::string& execId, const model::Request& req) {
  model::Response resp;
  resp.ID = execId;
  resp.RequestID = req.ID;
  resp.Protocol = "grpc";
  resp.Method = req.GRPC.Method;
  // Target "localhost:50051", service "pkg.Svc" and method "Get" give
  // "localhost:50051/pkg.Svc/Get".
  resp.URL = req.GRPC.Target + "/" + req.GRPC.Service + "/" + req.GRPC.Method;
  resp.At = Time::now();
  // The control carries the call's deadline from TimeoutMs and is registered under execId before
  // run starts, so Cancel can reach it throughout.
  auto control = std::make_shared<CallControl>(req.Settings.TimeoutMs);
  auto entry = inflight_.add(execId, control);
  run(resp, *control, execId, req);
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
  // Each early return fills only the error text and the total time; the status is set only when
  // the clock or a cancel ended the call.
  if (spec.Service.empty() || spec.Method.empty()) return early("choose a service and method first");
  auto channel = dial(req.Settings, spec);
  if (!channel) return early(channel.error().message);
  auto source = newDescriptorSource(*channel, spec, control);
  if (!source) return early(source.error().message);
  auto method = (*source)->findMethod(spec.Service, spec.Method);
  if (!method) return early(withRefusal(method.error().message, **channel, req, control));

  const pb::MethodDescriptor& m = **method;
  // The path takes the form "/pkg.Svc/Get". The codec is built on the method's own descriptor pool
  // so it can resolve the message types.
  Call call{grpc::GenericStub(*channel),
            control,
            m,
            spec,
            buildMetadata(spec.Metadata),
            "/" + spec.Service + "/" + spec.Method,
            Emitter(listener_, execId),
            Codec(*m.file()->pool()),
            {}};
  // The unary path is taken only when neither side streams.
  CallOutcome out = (m.client_streaming() || m.server_streaming()) ? invokeStream(call) : invokeUnary(call);
  resp.Timings.TotalMs = millisSince(start);

  std::vector<model::KV> headers;
  flattenMD("", out.header, headers);
  flattenMD("trailer: ", out.trailer, headers);
  if (!headers.empty()) resp.Headers = std::move(headers);

  // codeName(0) is the OK name, replaced below when the call failed.
  resp.StatusText = codeName(0);
  if (out.error) {
    resp.Status = out.error->code;
    resp.StatusText = codeName(out.error->code);
    // A timeout or cancel replaces the text and error but keeps the status code that the call
    // returned.
    if (control.expired()) {
      resp.StatusText = "DeadlineExceeded";
      resp.Error = "call timed out";
    } else if (control.cancelled()) {
      resp.StatusText = "Canceled";
      resp.Error = "call cancelled";
    } else if (out.error->code == grpc::StatusCode::UNAVAILABLE) {
      // Only an UNAVAILABLE error is probed for a TLS refusal by the peer.
      resp.Error = withRefusal(out.error->message, **channel, req, control);
    } else {
      resp.Error = out.error->message;
    }
    // Status details, when any parse, follow the message after a blank line.
    if (std::string details = formatDetails(out.error->details); !details.empty())
      resp.Error.append("\n\n").append(details);
    // The error event comes last, after every in and out event of the call.
    call.emit(kDirError, resp.Error);
  }
  // The body is filled even on error, keeping the replies that arrived before the failure.
  resp.BodyText = bodyText(out.replies);
  resp.BodyIsText = true;
  resp.Size = static_cast<int64_t>(resp.BodyText.size());
}

}  // namespace quorbel::grpcx

/*
 * Turns gRPC status codes and byte buffers into text, and gives blocking wrappers for gRPC's
 * asynchronous generic calls. CallControl keeps one monotonic deadline and a cancel flag under a
 * mutex. Attachment puts that deadline on a client context and registers the context so that
 * cancel() can reach it until the Attachment is destroyed. GenericStream starts each asynchronous
 * operation with itself as the tag on its own completion queue, then blocks in wait() for that one
 * event. Only abandon() has two operations in flight at once.
 */
#include "grpcx/call.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>

#include "model/model.h"

namespace quorbel::grpcx {

std::string codeName(int code) {
  // Indexed by the code's numeric value, 0 through 16. Any other value falls to the "Code(n)"
  // form, so 20 gives "Code(20)".
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(kNames.size())) return std::string(kNames[static_cast<size_t>(code)]);
  return "Code(" + std::to_string(code) + ")";
}

std::string statusText(const grpc::Status& st) {
  std::string out = codeName(st.error_code());
  if (!st.error_message().empty()) out += ": " + st.error_message();
  return out;
}

std::string byteBufferText(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  std::string out;
  // A buffer that cannot be dumped gives an empty string, the same as an empty message.
  if (!buf.Dump(&slices).ok()) return out;
  // Reserving the total length up front means appending each slice never reallocates.
  out.reserve(buf.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// ---- CallControl -------------------------------------------------------------------

CallControl::CallControl(int64_t timeoutMs)
    : deadline_(
          gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                       gpr_time_from_millis(timeoutMs > 0 ? timeoutMs : model::kDefaultTimeoutMs, GPR_TIMESPAN))) {}

std::chrono::milliseconds CallControl::left() const {
  // Goes negative once the deadline has passed, and the clamp below turns that into zero.
  const int64_t ms = gpr_time_to_millis(gpr_time_sub(deadline_, gpr_now(GPR_CLOCK_MONOTONIC)));
  return std::chrono::milliseconds(std::max<int64_t>(ms, 0));
}

void CallControl::cancel() {
  std::lock_guard lock(mu_);
  // A repeated cancel keeps the time of the first one.
  if (cancelled_) return;
  cancelled_ = true;
  cancelledAt_ = gpr_now(GPR_CLOCK_MONOTONIC);
  for (grpc::ClientContext* ctx : contexts_) ctx->TryCancel();
}

bool CallControl::cancelled() const {
  std::lock_guard lock(mu_);
  // A cancel counts only if it came before the deadline, which makes this and expired() exclusive.
  // A cancel made after expiry still reports expired.
  return cancelled_ && gpr_time_cmp(cancelledAt_, deadline_) < 0;
}

bool CallControl::expired() const {
  std::lock_guard lock(mu_);
  if (cancelled_ && gpr_time_cmp(cancelledAt_, deadline_) < 0) return false;
  return gpr_time_cmp(gpr_now(GPR_CLOCK_MONOTONIC), deadline_) >= 0;
}

CallControl::Attachment::Attachment(CallControl& control, grpc::ClientContext& ctx) : control_(control), ctx_(ctx) {
  // The deadline is set before the context is registered, so every context cancel() can reach
  // already has it.
  ctx.set_deadline(control.deadline_);
  std::lock_guard lock(control.mu_);
  // A context cancelled before its call starts cancels the call as it starts.
  if (control.cancelled_) ctx.TryCancel();
  control.contexts_.push_back(&ctx);
}

CallControl::Attachment::~Attachment() {
  std::lock_guard lock(control_.mu_);
  // Removing the pointer here stops a later cancel() from touching a destroyed context.
  std::erase(control_.contexts_, &ctx_);
}

// ---- GenericStream -----------------------------------------------------------------

GenericStream::GenericStream(grpc::GenericStub& stub, grpc::ClientContext& ctx, const std::string& path)
    : ctx_(ctx), rw_(stub.PrepareCall(&ctx, path, &cq_)) {
  rw_->StartCall(this);
  // Waits for the StartCall event; false means the call never began.
  started_ = wait();
}

GenericStream::~GenericStream() {
  if (!finished_) {
    // Cancelling first stops Finish from waiting on a server that is still streaming.
    ctx_.TryCancel();
    finish();
  }
  // A completion queue must be shut down and drained until Next returns false before it is
  // destroyed.
  cq_.Shutdown();
  void* tag;
  bool ok;
  while (cq_.Next(&tag, &ok)) {
  }
}

bool GenericStream::wait() {
  void* tag = nullptr;
  bool ok = false;
  // False both when the queue has shut down and when the operation failed.
  return cq_.Next(&tag, &ok) && ok;
}

bool GenericStream::write(const std::string& bytes) {
  grpc::Slice slice(bytes);
  grpc::ByteBuffer buf(&slice, 1);
  rw_->Write(buf, this);
  return wait();
}

bool GenericStream::writesDone() {
  rw_->WritesDone(this);
  return wait();
}

bool GenericStream::readInitialMetadata() {
  rw_->ReadInitialMetadata(this);
  return wait();
}

bool GenericStream::read(std::string& bytes) {
  grpc::ByteBuffer buf;
  rw_->Read(&buf, this);
  // On failure, bytes is left as it was.
  if (!wait()) return false;
  bytes = byteBufferText(buf);
  return true;
}

void GenericStream::abandon() {
  if (finished_) return;
  // Both operations are in flight together, so neither waits on the other.
  rw_->WritesDone(this);
  ctx_.TryCancel();
  rw_->Finish(&status_, this);
  // One wait for each pending operation. Both use the same tag, so the order they complete in does
  // not matter.
  wait();
  wait();
  finished_ = true;
}

grpc::Status GenericStream::finish() {
  if (finished_) return status_;
  rw_->Finish(&status_, this);
  wait();
  finished_ = true;
  return status_;
}

}  // namespace quorbel::grpcx

#pragma once
// The deadline and cancellation of one Describe or Invoke, and the blocking
// form of grpc++'s generic calls that both use. Internal to the package.

#include <grpc/support/time.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorbel::grpcx {

// The deadline and the cancellation of one Describe or Invoke, shared by every
// RPC it makes (the reflection stream as well as the call itself).
class CallControl {
 public:
  // A timeout of 0 or less means 30 seconds.
  explicit CallControl(int64_t timeoutMs);

  gpr_timespec deadline() const { return deadline_; }
  // The time until the deadline; zero once it has passed.
  std::chrono::milliseconds left() const;

  // Cancels every attached context now and every context attached later.
  void cancel();
  // Which of the two ended the operation first; both false while neither did.
  bool cancelled() const;
  bool expired() const;

  // Attaches a context for as long as it lives, with the deadline set on it.
  class Attachment {
   public:
    Attachment(CallControl& control, grpc::ClientContext& ctx);
    ~Attachment();
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

   private:
    CallControl& control_;
    grpc::ClientContext& ctx_;
  };

 private:
  mutable std::mutex mu_;
  gpr_timespec deadline_;
  bool cancelled_ = false;
  gpr_timespec cancelledAt_{};
  std::vector<grpc::ClientContext*> contexts_;
};

// A generic (byte-buffer) stream driven one operation at a time on its own
// completion queue, so that it reads like blocking code. Every operation
// answers false once the stream is broken; finish() then tells why.
class GenericStream {
 public:
  GenericStream(grpc::GenericStub& stub, grpc::ClientContext& ctx, const std::string& path);
  ~GenericStream();
  GenericStream(const GenericStream&) = delete;
  GenericStream& operator=(const GenericStream&) = delete;

  // False when the call could not even start (no connection, say).
  bool started() const { return started_; }
  bool write(const std::string& bytes);
  bool writesDone();
  bool readInitialMetadata();
  bool read(std::string& bytes);
  // The final status; the first call waits for it, later calls repeat it.
  grpc::Status finish();
  // Half-closes and cancels at once, for a stream whose answers no longer
  // matter.
  void abandon();

 private:
  bool wait();

  grpc::ClientContext& ctx_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> rw_;
  bool started_ = false;
  bool finished_ = false;
  grpc::Status status_;
};

std::string byteBufferText(const grpc::ByteBuffer& buf);

// The standard name of a status code, "Code(17)" for others.
std::string codeName(int code);
// The text of a failed status: its code name, then its message if any.
std::string statusText(const grpc::Status& st);

}  // namespace quorbel::grpcx

// The StreamedBody: the handler's thread asks for each piece of a body and
// waits while its session reads it.

#include "webapi/http_server_impl.h"

namespace quorbel::webapi {

namespace {

// Each piece of a streamed body is read into a buffer of this size.
constexpr size_t kStreamBuffer = 64 * 1024;

}  // namespace

StreamedBody::StreamedBody(std::function<void()> pull, const std::atomic<bool>& stopped)
    : pull_(std::move(pull)), stopped_(stopped), buf_(kStreamBuffer) {}

Result<std::string_view> StreamedBody::next() {
  std::unique_lock lock(mu_);
  if (state_ == State::Failed) return fail(error_);
  if (state_ == State::Ended) return std::string_view();
  state_ = State::Waiting;
  lock.unlock();
  pull_();
  lock.lock();
  while (state_ == State::Waiting) {
    // The session always answers a pull unless the listener is destroyed
    // and its I/O threads are gone.
    if (cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return state_ != State::Waiting; })) break;
    if (stopped_) failLocked(400, "http: server closed");
  }
  if (state_ == State::Failed) return fail(error_);
  if (state_ == State::Ended) return std::string_view();
  state_ = State::Idle;
  return std::string_view(buf_.data(), size_);
}

int StreamedBody::failureStatus() const {
  std::lock_guard lock(mu_);
  return status_;
}

void StreamedBody::failWith(int status, std::string message) {
  {
    std::lock_guard lock(mu_);
    failLocked(status, std::move(message));
  }
  cv_.notify_all();
}

bool StreamedBody::ended() const {
  std::lock_guard lock(mu_);
  return state_ == State::Ended;
}

void StreamedBody::settle(State s, size_t n) {
  {
    std::lock_guard lock(mu_);
    if (state_ == State::Failed) return;
    state_ = s;
    size_ = n;
  }
  cv_.notify_all();
}

void StreamedBody::failLocked(int status, std::string message) {
  if (state_ == State::Failed) return;
  state_ = State::Failed;
  status_ = status;
  error_ = std::move(message);
}

}  // namespace quorbel::webapi

#include "httpx/report.h"

#include <exception>

#include "common/time.h"

namespace quorbel::httpx {

// A listener that cannot take an event (out of memory) loses it; its
// number stays used, so the gap shows in "seq" as it does for a hub client
// that falls behind. The transfer goes on either way.

void Reporter::startStream(StreamKind kind) {
  if (!listener_ || kind == StreamKind::none) return;
  stream_.emplace(kind, [this](const ParsedEvent& e) { emit(e); });
  streamed_ = true;
}

void Reporter::feed(std::string_view piece) {
  if (stream_) stream_->feed(piece);
}

void Reporter::finishStream() {
  if (stream_) stream_->finish();
}

void Reporter::emit(const ParsedEvent& e) noexcept {
  const int64_t seq = ++seq_;
  try {
    listener_->OnHTTPEvent(StreamEvent{execId_, seq, std::string(e.event), std::string(e.data),
                                       std::string(e.lastEventId), e.retry, Time::now()});
  } catch (const std::exception&) {
  }
}

void Reporter::progress(std::string_view phase, int64_t bytes, int64_t total, bool done) noexcept {
  if (!listener_) return;
  if (total >= 0 ? total <= kProgressFrom : bytes <= kProgressFrom) return;
  const auto now = Clock::now();
  if (!done && lastProgress_ && now - *lastProgress_ < kProgressPeriod) return;
  lastProgress_ = now;
  try {
    listener_->OnHTTPProgress(Progress{execId_, std::string(phase), bytes, total});
  } catch (const std::exception&) {
  }
}

void Reporter::end(const std::string& error) noexcept {
  if (!listener_ || !streamed_) return;
  stream_.reset();
  try {
    listener_->OnHTTPEnd(StreamEnd{execId_, seq_, error});
  } catch (const std::exception&) {
  }
}

}  // namespace quorbel::httpx

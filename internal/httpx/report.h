#pragma once
// What one execution tells the engine's listener while it runs: the events
// of a streamed response, the end of the stream, and the progress of long
// bodies. Internal to the package.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "httpx/event_stream.h"
#include "httpx/httpx.h"
#include "httpx/transport.h"

namespace quorbel::httpx {

class Reporter {
 public:
  // Bodies larger than this report their progress, at most once a period
  // and once more when they are through.
  static constexpr int64_t kProgressFrom = int64_t{1} << 20;
  static constexpr auto kProgressPeriod = std::chrono::milliseconds(100);

  // listener may be null: then nothing is reported.
  Reporter(Listener* listener, const std::string& execId) : listener_(listener), execId_(execId) {}
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // The final response's body is a stream of this kind: from now on what
  // it holds goes to the listener event by event.
  void startStream(StreamKind kind);
  // The next piece of the body, as captured (decoded).
  void feed(std::string_view piece);
  // The body ended normally.
  void finishStream();
  // The event under way has outgrown the stream's bound (EventStream::holdsOversized).
  bool holdsOversizedEvent() const { return stream_ && stream_->holdsOversized(); }

  // bytes of a body of total bytes (-1: unknown) have gone through; done
  // when the phase is complete.
  void progress(std::string_view phase, int64_t bytes, int64_t total, bool done) noexcept;

  // After the execution: "http:end" with the Response's error, when a
  // stream was started.
  void end(const std::string& error) noexcept;

 private:
  void emit(const ParsedEvent& e) noexcept;

  Listener* listener_;
  const std::string& execId_;
  int64_t seq_ = 0;
  std::optional<EventStream> stream_;
  bool streamed_ = false;
  std::optional<Clock::time_point> lastProgress_;
};

}  // namespace quorbel::httpx

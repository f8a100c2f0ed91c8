#pragma once
// The one-shot loopback listener of the authorization code grant (RFC 8252
// 7.3): after the user signs in, the browser is redirected to a port on this
// machine, and the redirect is read here once. It runs in the caller's
// thread: nothing of it outlives await() or the listener.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "common/result.h"

namespace quorbel::auth {

// The largest request head read from the browser; a larger one gets 431.
inline constexpr size_t kMaxLoopbackHeadBytes = 8 << 10;
// How long one connection may take to send its request head.
inline constexpr std::chrono::milliseconds kLoopbackReadLimit{10'000};

// The page the browser gets in answer to the redirect.
struct LoopbackPage {
  int status = 200;
  std::string html;
};

// How await() ended.
enum class LoopbackEnd { Redirected, TimedOut, Cancelled };
struct LoopbackResult {
  LoopbackEnd end = LoopbackEnd::TimedOut;
  std::string query;  // the redirect's query, as it came
};

class LoopbackListener {
 public:
  using Clock = std::chrono::steady_clock;
  using Answer = std::function<LoopbackPage(std::string_view query)>;

  // Listens on host ("127.0.0.1" or "::1") at port; 0: a port the system
  // picks. Fails with "listen on HOST:PORT: cause".
  static Result<std::unique_ptr<LoopbackListener>> open(const std::string& host, uint16_t port);

  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t port() const { return port_; }

  // Waits for a GET of path: its query goes to answer, whose page the browser
  // gets. A request for anything else gets 404 and the wait goes on. Ends
  // with the redirect, at deadline, or at once after cancel(); however it
  // ends, every socket is closed then, so a second redirect finds nothing
  // listening. Fails only when the sockets themselves fail.
  Result<LoopbackResult> await(std::string_view path, Clock::time_point deadline, const Answer& answer);

  // From any thread, before or during await(): ends it at once.
  void cancel();

 private:
  LoopbackListener(UniqueFd listener, UniqueFd wake, uint16_t port);
  void close();

  UniqueFd listener_;
  UniqueFd wake_;  // an eventfd that cancel() makes readable
  uint16_t port_ = 0;
  std::atomic<bool> cancelled_{false};
};

}  // namespace quorbel::auth

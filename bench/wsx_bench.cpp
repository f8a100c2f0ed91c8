// WebSocket engine: messages per second relayed from a server through one
// session to the listener, and the cost of Send, against a real Beast
// server on 127.0.0.1.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "support/ws_peer.h"
#include "wsx/wsx.h"

using namespace quorbel;

namespace {

constexpr size_t kMessageBytes = 100;

// Counts received messages; a waiter is woken once its count is reached.
class Counter : public wsx::Listener {
 public:
  void OnMessage(const wsx::Message& m) override {
    if (m.Dir != wsx::kDirIn) return;
    if (++received_ < target_.load()) return;
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  void OnStatus(const wsx::StatusEvent&) override {}

  void waitFor(int64_t n) {
    target_ = n;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return received_.load() >= n; });
  }
  int64_t received() const { return received_.load(); }

 private:
  std::atomic<int64_t> received_{0};
  std::atomic<int64_t> target_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

model::Request request(const std::string& url) {
  model::Request r;
  r.URL = url;
  return r;
}

// The server sends a batch of 100-byte messages per iteration; the figure is
// the listener's intake in messages per second.
void BM_RelayToListener(benchmark::State& state) {
  wsx_testing::WsPeer peer;
  Counter counter;
  wsx::Engine engine(counter);
  if (!engine.Connect("relay", request(peer.url("/flood")))) return state.SkipWithError("connect failed");
  const int64_t batch = state.range(0);
  const std::string command = std::to_string(batch) + ":" + std::to_string(kMessageBytes);
  int64_t expected = 0;
  for (auto _ : state) {
    expected += batch;
    if (!engine.Send("relay", command)) return state.SkipWithError("send failed");
    counter.waitFor(expected);
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.SetBytesProcessed(state.iterations() * batch * static_cast<int64_t>(kMessageBytes));
}
BENCHMARK(BM_RelayToListener)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

// One Send of 100 bytes and the wait for its echo to reach the listener.
void BM_SendRoundTrip(benchmark::State& state) {
  wsx_testing::WsPeer peer;
  Counter counter;
  wsx::Engine engine(counter);
  if (!engine.Connect("echo", request(peer.url("/echo")))) return state.SkipWithError("connect failed");
  const std::string message(kMessageBytes, 'r');
  int64_t expected = 0;
  for (auto _ : state) {
    if (!engine.Send("echo", message)) return state.SkipWithError("send failed");
    counter.waitFor(++expected);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Send alone, to a server that reads and drops: the API thread's wait for its
// frame to be written.
void BM_Send(benchmark::State& state) {
  wsx_testing::WsPeer peer;
  Counter counter;
  wsx::Engine engine(counter);
  if (!engine.Connect("send", request(peer.url("/sink")))) return state.SkipWithError("connect failed");
  const std::string message(kMessageBytes, 's');
  for (auto _ : state) {
    if (!engine.Send("send", message)) return state.SkipWithError("send failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Send)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

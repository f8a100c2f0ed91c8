// Latency of a quick API request on the in-process listener, alone and while
// slow requests (5 s each) are held open on other connections.
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/client.h"
#include "webapi/http_server.h"

using namespace quorbel::webapi;

namespace {

class BenchHandler : public RequestHandler {
 public:
  Plan plan(std::string_view, std::string_view path) const override { return {path == "/api/health", 0}; }
  void serve(ApiRequest& req, ApiResponse& res) override {
    // Sleeps the thread that serves this request for 5 s, keeping that connection busy while the
    // health requests are timed.
    if (req.path == "/slow") std::this_thread::sleep_for(std::chrono::seconds(5));
    res.setHeader("Content-Type", "application/json");
    res.body = "{\"status\":\"ok\"}\n";
  }
};

void BM_HealthOnKeptAliveConnection(benchmark::State& state) {
  BenchHandler h;
  HttpServer http({.address = "127.0.0.1:0"}, h);
  if (!http.Listen()) return state.SkipWithError("listen");
  std::thread serving([&] { http.Serve(); });

  // Set by the Arg registrations below: 0 measures the health request alone, and 16 measures it
  // with sixteen slow requests in flight.
  const int slow = static_cast<int>(state.range(0));
  std::vector<std::future<void>> held;
  for (int i = 0; i < slow; ++i)
    held.push_back(std::async(std::launch::async, [&] { testing_support::request(http.Port(), "GET", "/slow"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let them reach the handler

  // One connection is opened before the loop and reused, so connection setup is not part of the
  // timed latency.
  testing_support::Conn c(http.Port());
  const std::string req = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (auto _ : state) {
    c.send(req);
    benchmark::DoNotOptimize(c.read());
  }
  state.counters["slow_in_flight"] = slow;
  // Waiting here lets the slow requests finish their 5 s sleep before Shutdown, which is given
  // only 1 s.
  for (auto& f : held) f.wait();
  (void)http.Shutdown(std::chrono::seconds(1));
  serving.join();
}
BENCHMARK(BM_HealthOnKeptAliveConnection)->Arg(0)->Arg(16)->Unit(benchmark::kMicrosecond)->MinTime(4.0);

}  // namespace

BENCHMARK_MAIN();

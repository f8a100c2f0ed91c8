// Broadcast throughput of the event hub: events encoded and queued per
// second with 1 and 8 UI clients connected and reading.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "server/backend.h"
#include "support/client.h"
#include "support/tempdir.h"
#include "support/ws_client.h"
#include "webapi/http_server.h"

using namespace quorbel;

namespace {

struct Sample {
  std::string sessionId = "s1";
  int64_t seq = 0;
  std::string text = std::string(100, 'x');
};
constexpr auto jsonFields(std::type_identity<Sample>) {
  return std::tuple{json::field("sessionId", &Sample::sessionId), json::field("seq", &Sample::seq),
                    json::field("text", &Sample::text)};
}

void BM_Broadcast(benchmark::State& state) {
  testing_support::TempDir dir;
  auto ws = store::OpenWorkspace(dir.path());
  if (!ws) return state.SkipWithError("workspace");
  auto history = store::OpenHistory(ws->HistoryDB());
  if (!history) return state.SkipWithError("history");
  Backend api(*ws, std::move(*history), dir / "uploads");
  webapi::HttpServer http({.address = "127.0.0.1:0"}, api.server);
  if (!http.Listen()) return state.SkipWithError("listen");
  std::thread serving([&] { http.Serve(); });

  const int n = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<testing_support::WsClient>> clients;
  for (int i = 0; i < n; ++i) clients.push_back(std::make_unique<testing_support::WsClient>(http.Port(), "/api/events"));
  while (api.hub.clientCount() != static_cast<size_t>(n)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::atomic<int64_t> received{0};
  std::vector<std::thread> readers;
  for (auto& c : clients)
    readers.emplace_back([&, c = c.get()] {
      c->setTimeout(500);
      while (!c->read().second) received.fetch_add(1, std::memory_order_relaxed);
    });

  Sample s;
  for (auto _ : state) {
    ++s.seq;
    api.hub.broadcast("ws:message", s);
  }
  state.SetItemsProcessed(state.iterations());
  for (auto& t : readers) t.join();
  state.counters["delivered_per_client"] =
      static_cast<double>(received.load()) / static_cast<double>(n) / static_cast<double>(state.iterations());
  clients.clear();
  (void)http.Shutdown(std::chrono::seconds(1));
  serving.join();
}
BENCHMARK(BM_Broadcast)->Arg(1)->Arg(8)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

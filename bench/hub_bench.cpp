// The event hub: broadcast throughput with 1 and 8 UI clients reading; the
// time to deliver a burst of 3000 gRPC-reply-sized events to every client;
// and what 8 clients that never read cost once their queues are full.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "server/backend.h"
#include "support/client.h"
#include "support/tempdir.h"
#include "support/ws_client.h"
#include "webapi/http_server.h"

using namespace quorbel;
namespace net = boost::asio;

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
// The bench's payload under the names of the events it stands for.
constexpr webapi::Event<Sample> kSampleMessage{"ws:message"};
constexpr webapi::Event<Sample> kSampleReply{"grpc:message"};

// The API server on a free loopback port, served on a thread of its own.
class Served {
 public:
  // Empty once serving, else what failed.
  std::string start() {
    auto ws = store::OpenWorkspace(dir_.path());
    if (!ws) return "workspace";
    auto history = store::OpenHistory(ws->HistoryDB());
    if (!history) return "history";
    api_ = std::make_unique<Backend>(*ws, std::move(*history), dir_ / "uploads");
    http_ = std::make_unique<webapi::HttpServer>(webapi::HttpServer::Options{.address = "127.0.0.1:0"}, api_->server);
    if (!http_->Listen()) return "listen";
    serving_ = std::thread([this] { http_->Serve(); });
    return "";
  }
  ~Served() {
    if (!serving_.joinable()) return;
    (void)http_->Shutdown(std::chrono::seconds(1));
    serving_.join();
  }

  uint16_t port() const { return http_->Port(); }
  webapi::Hub& hub() { return api_->hub; }
  void waitForClients(size_t n) {
    while (hub().clientCount() != n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  testing_support::TempDir dir_;
  std::unique_ptr<Backend> api_;
  std::unique_ptr<webapi::HttpServer> http_;
  std::thread serving_;
};

// Clients that read every event on threads of their own until none comes
// for half a second, counting events and "hub:dropped" notices.
class Readers {
 public:
  Readers(uint16_t port, int n) {
    for (int i = 0; i < n; ++i) clients_.push_back(std::make_unique<testing_support::WsClient>(port, "/api/events"));
  }
  void start() {
    for (auto& c : clients_)
      threads_.emplace_back([this, c = c.get()] {
        c->setTimeout(500);
        while (true) {
          auto [msg, ec] = c->read();
          if (ec) return;
          auto& counter = msg.starts_with(R"({"type":"hub:dropped")") ? notices : received;
          counter.fetch_add(1, std::memory_order_relaxed);
        }
      });
  }
  void join() {
    for (auto& t : threads_) t.join();
  }

  std::atomic<int64_t> received{0}, notices{0};

 private:
  std::vector<std::unique_ptr<testing_support::WsClient>> clients_;
  std::vector<std::thread> threads_;
};

void BM_Broadcast(benchmark::State& state) {
  Served served;
  if (auto err = served.start(); !err.empty()) return state.SkipWithError(err.c_str());
  const int n = static_cast<int>(state.range(0));
  Readers readers(served.port(), n);
  served.waitForClients(n);
  readers.start();

  Sample s;
  for (auto _ : state) {
    ++s.seq;
    served.hub().broadcast(kSampleMessage, s);
  }
  state.SetItemsProcessed(state.iterations());
  readers.join();
  state.counters["delivered_per_client"] =
      static_cast<double>(readers.received.load()) / static_cast<double>(n) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Broadcast)->Arg(1)->Arg(8)->UseRealTime()->MinTime(2.0);

// One iteration: a server stream of 3000 replies broadcast at once, until
// every client has received all of it, or nothing more came for a quarter
// of a second (less than the readers wait, so they still read the next).
void BM_Burst(benchmark::State& state) {
  Served served;
  if (auto err = served.start(); !err.empty()) return state.SkipWithError(err.c_str());
  const int n = static_cast<int>(state.range(0));
  Readers readers(served.port(), n);
  served.waitForClients(n);
  readers.start();

  const int burst = 3000;
  Sample reply{.sessionId = "call-1", .seq = 0, .text = std::string(300, 'r')};
  int64_t want = 0;
  for (auto _ : state) {
    for (int i = 0; i < burst; ++i) {
      ++reply.seq;
      served.hub().broadcast(kSampleReply, reply);
    }
    want += int64_t{burst} * n;
    auto progress = std::chrono::steady_clock::now();
    for (int64_t last = 0; readers.received.load() < want;) {
      if (int64_t now = readers.received.load(); now != last) {
        last = now;
        progress = std::chrono::steady_clock::now();
      }
      if (std::chrono::steady_clock::now() - progress > std::chrono::milliseconds(250)) break;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  state.SetItemsProcessed(state.iterations() * burst);
  readers.join();
  const double sent = static_cast<double>(state.iterations()) * burst * n;
  state.counters["delivered_per_client"] = static_cast<double>(readers.received.load()) / sent;
  state.counters["dropped_notices"] = static_cast<double>(readers.notices.load());
}
BENCHMARK(BM_Burst)->Arg(1)->Arg(8)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMillisecond);

// Bytes the process has allocated and not freed. Unlike the resident size
// it does not keep what earlier benchmarks freed.
int64_t heapInUse() {
  auto m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
}

// 8 clients that never read while 64 MiB of events (at most 100 000) are
// broadcast: what their queues hold, and how much more the heap holds. The
// queues share the events they hold, so the heap grows by about one bound.
void BM_StuckClients(benchmark::State& state) {
  Served served;
  if (auto err = served.start(); !err.empty()) return state.SkipWithError(err.c_str());
  const int n = 8;
  std::vector<std::unique_ptr<testing_support::StuckWsClient>> stuck;
  for (int i = 0; i < n; ++i) stuck.push_back(std::make_unique<testing_support::StuckWsClient>(served.port()));
  served.waitForClients(n);

  Sample e;
  e.text = std::string(static_cast<size_t>(state.range(0)), 'x');
  const int64_t before = heapInUse();
  for (auto _ : state) {
    for (size_t bytes = 0; bytes < (64u << 20) && e.seq < 100000; bytes += e.text.size()) {
      ++e.seq;
      served.hub().broadcast(kSampleMessage, e);
    }
  }
  const int64_t growth = heapInUse() - before;
  size_t most = 0, all = 0, events = 0;
  for (const auto& q : served.hub().queueStats()) {
    most = std::max(most, q.bytes);
    all += q.bytes;
    events = std::max(events, q.events);
  }
  state.counters["queued_bytes_per_client_max"] = static_cast<double>(most);
  state.counters["queued_events_per_client_max"] = static_cast<double>(events);
  state.counters["queued_bytes_all_clients"] = static_cast<double>(all);
  state.counters["heap_growth_bytes"] = static_cast<double>(growth);
}
BENCHMARK(BM_StuckClients)->Arg(64 << 10)->Arg(256)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// What the runner adds to each request over the HTTP engine's own time.
// Goal: at most 20 µs per request (runner overhead = runner - engine below),
// with memory bounded by the report (no response is kept).
#include <benchmark/benchmark.h>

// GCC 12 -O3 misreads the string assignments of the records below as
// overlapping copies (a known false -Wrestrict).
#pragma GCC diagnostic ignored "-Wrestrict"

#include "grpcx/grpcx.h"
#include "httpx/httpx.h"
#include "runner/runner.h"
#include "support/beast_server.h"

using namespace quorbel;

namespace {

constexpr int kPerRun = 1000;

httpx::testing::BeastServer& server() {
  static httpx::testing::BeastServer s(false);
  return s;
}

model::Request small() {
  model::Request r;
  r.ID = "r";
  r.Name = "small";
  r.Method = "GET";
  r.URL = server().url("/bytes?n=64");
  r.Assertions = std::vector<model::Assertion>{{true, "status", "eq", "{{want}}"}};
  return r;
}

// The engine alone: the same request, substituted once.
void BM_Engine(benchmark::State& state) {
  httpx::Engine http;
  model::Request req = small();
  for (auto _ : state) {
    for (int i = 0; i < kPerRun; ++i) benchmark::DoNotOptimize(http.Do("e", req));
  }
  state.SetItemsProcessed(state.iterations() * kPerRun);
}

// The runner: substitution over an environment, the engine, the assertion,
// the result, the report.
void BM_Runner(benchmark::State& state) {
  httpx::Engine http;
  grpcx::Engine grpc;
  model::Collection c;
  c.ID = "c";
  c.Requests = std::vector<model::Request>{small()};
  model::Environment env{"e", "env", std::vector<model::KV>{{true, "want", "200"}, {true, "other", "x"}}};
  for (auto _ : state) {
    runner::Options o;
    o.Iterations = kPerRun;
    auto engines = exec::realEngines(http, grpc, nullptr);
    runner::Run run(*engines, c, env, o);
    auto report = run.Execute();
    if (report.Totals.Failed != 0) state.SkipWithError("a request failed");
  }
  state.SetItemsProcessed(state.iterations() * kPerRun);
}

}  // namespace

BENCHMARK(BM_Engine)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_Runner)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_MAIN();

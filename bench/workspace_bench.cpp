// Saving a large collection: encode, write, flush, rename.
#include <benchmark/benchmark.h>

#include "store/workspace.h"
#include "support/tempdir.h"

using namespace quorbel;

namespace {

model::Collection collectionOf(int n) {
  model::Collection c;
  c.ID = "big";
  c.Name = "A thousand requests";
  // Requests is optional and must be engaged before push_back.
  c.Requests.emplace();
  for (int i = 0; i < n; ++i) {
    model::Request r;
    r.ID = "req-" + std::to_string(i);
    r.Name = "Fetch item " + std::to_string(i);
    r.Protocol = "http";
    r.Method = "POST";
    // The {{base}} and {{token}} placeholders stay as written, so the saved text holds the
    // template, not substituted values.
    r.URL = "{{base}}/items/" + std::to_string(i) + "?expand=true";
    r.Headers =
        std::vector<model::KV>{{true, "Accept", "application/json"}, {true, "Authorization", "Bearer {{token}}"}};
    r.Body.Mode = "raw";
    r.Body.RawLang = "json";
    r.Body.Raw = R"({"name":"item <)" + std::to_string(i) + R"(>","tags":["a","b","c"],"count":42})";
    r.Settings.TimeoutMs = 30000;
    c.Requests->push_back(std::move(r));
  }
  return c;
}

void BM_SaveCollection1000(benchmark::State& state) {
  testing_support::TempDir dir;
  auto ws = store::OpenWorkspace(dir.path());
  if (!ws) return state.SkipWithError("workspace");
  // Built once outside the loop, so only SaveCollection is timed, and each iteration saves the
  // same collection again.
  const model::Collection c = collectionOf(1000);
  for (auto _ : state)
    if (!ws->SaveCollection(c)) return state.SkipWithError("save");
}
// Real time, since writing, flushing and renaming the file wait on the disk rather than on the
// CPU.
BENCHMARK(BM_SaveCollection1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListCollections1000(benchmark::State& state) {
  testing_support::TempDir dir;
  auto ws = store::OpenWorkspace(dir.path());
  // Only one collection, of 1000 requests, is saved before listing, so the list has a single
  // entry.
  if (!ws || !ws->SaveCollection(collectionOf(1000))) return state.SkipWithError("workspace");
  for (auto _ : state) benchmark::DoNotOptimize(ws->ListCollections());
}
BENCHMARK(BM_ListCollections1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

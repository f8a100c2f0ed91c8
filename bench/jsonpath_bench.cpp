// JSONPath over a large response body: `$..id` over about 10 MB of JSON.
// Goal: the query takes at most 100 ms. Reading the body into a tree is
// measured apart (BM_ParseBody), as a send parses it once for all its
// assertions and captures.
#include <benchmark/benchmark.h>

#include <string>

#include "json/value.h"
#include "jsonpath/jsonpath.h"

using namespace quorbel;

namespace {

// An array of records with ids at three depths, about 10 MB in all.
const std::string& body() {
  static const std::string text = [] {
    std::string s = "[";
    for (int i = 0; s.size() < (10u << 20); ++i) {
      std::string n = std::to_string(i), part1 = std::to_string(i * 10 + 1), part2 = std::to_string(i * 10 + 2);
      if (i > 0) s += ',';
      s += R"({"id":)" + n + R"(,"name":"item )" + n + R"(","tags":["red","green","blue"],"price":)" + n +
           R"(.25,"owner":{"id":)" + n + R"(,"name":"user )" + n + R"(","active":true},"children":[{"id":)" + part1 +
           R"(,"kind":"part","note":null},{"id":)" + part2 + R"(,"kind":"part","note":"spare"}]})";
    }
    return s + "]";
  }();
  return text;
}

void BM_ParseBody(benchmark::State& state) {
  // Built before the clock runs: its first iteration timed the building too.
  const std::string& text = body();
  for (auto _ : state) {
    auto v = json::parseValue(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseBody)->Unit(benchmark::kMillisecond);

void BM_SelectDescendantIds(benchmark::State& state) {
  auto root = json::parseValue(body());
  auto path = jsonpath::Path::parse("$..id");
  if (!root || !path) {
    state.SkipWithError("setup failed");
    return;
  }
  size_t found = 0;
  for (auto _ : state) {
    auto nodes = path->select(*root);
    if (!nodes) {
      state.SkipWithError(nodes.error().message.c_str());
      return;
    }
    found = nodes->size();
    benchmark::DoNotOptimize(nodes->data());
  }
  state.counters["ids"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body().size()));
}
BENCHMARK(BM_SelectDescendantIds)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// JSONPath over a large response body: `$..id` over about 10 MB of JSON.
// Goal: the query takes at most 100 ms. Reading the body into a tree is
// measured apart (BM_ParseBody), as a send parses it once for all its
// assertions and captures. Goals: at least 300 MB/s, with the tree at most
// three times the text.
#include <benchmark/benchmark.h>

#include <string>

#include "goal.h"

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

// The tree's bytes (its arena) over the text's, from the last parse.
double& treeRatio() {
  static double r = 0;
  return r;
}

void BM_ParseBody(benchmark::State& state) {
  // Built before the clock runs: its first iteration timed the building too.
  const std::string& text = body();
  size_t treeBytes = 0;
  for (auto _ : state) {
    auto v = json::parseValue(text);
    benchmark::DoNotOptimize(v);
    if (v) treeBytes = v->treeBytes();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  treeRatio() = static_cast<double>(treeBytes) / static_cast<double>(text.size());
  state.counters["tree/text"] = treeRatio();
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

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::Recorder report;
  benchmark::RunSpecifiedBenchmarks(&report);
  if (double s = report.seconds("BM_ParseBody"); s > 0) {
    bench::goalRow("JSON tree reader, a 10 MB body", static_cast<double>(body().size()) / s / 1e6, "MB/s", false, 300);
    bench::goalRow("JSON tree reader, the tree's memory over the text's", treeRatio(), "x", true, 3);
  }
  if (double s = report.seconds("BM_SelectDescendantIds"); s > 0)
    bench::goalRow("JSONPath $..id over a 10 MB body", s * 1e3, "ms", true, 100);
  benchmark::Shutdown();
  return 0;
}

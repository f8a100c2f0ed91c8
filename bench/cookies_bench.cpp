// How long the jar takes to build the Cookie header of one request when it
// holds 1000 cookies, 50 of which the request carries.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cookies/cookies.h"
#include "goal.h"

using namespace quorbel;

namespace {

// 1000 cookies over ten sites; on www.shop0.example 30 host-only ones and
// 20 for the whole site match "/app/page", 50 more on the site do not (on
// another host, or under another path).
void fill(cookies::Jar& jar, Time now) {
  auto lines = [](const std::string& prefix, int n, const std::string& attributes) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i) + "=value" + std::to_string(i) + attributes);
    return out;
  };
  jar.store("https://www.shop0.example/app/login", lines("host", 30, "; Path=/app; Max-Age=3600"), now);
  jar.store("https://www.shop0.example/", lines("site", 20, "; Domain=shop0.example; Max-Age=3600"), now);
  jar.store("https://api.shop0.example/", lines("api", 25, "; Max-Age=3600"), now);
  jar.store("https://www.shop0.example/", lines("admin", 25, "; Path=/admin; Max-Age=3600"), now);
  for (int site = 1; site < 10; ++site)
    jar.store("https://www.shop" + std::to_string(site) + ".example/", lines("c", 100, "; Max-Age=3600"), now);
}

void BM_Header1000Cookies50Match(benchmark::State& state) {
  cookies::Jar jar;
  const Time now = Time::now();
  fill(jar, now);
  if (jar.size() != 1000) return state.SkipWithError("the jar does not hold 1000 cookies");
  size_t sent = 0;
  for (auto _ : state) {
    std::string h = jar.header("https://www.shop0.example/app/page?x=1", now);
    sent = h.size();
    benchmark::DoNotOptimize(h.data());
  }
  state.counters["header_bytes"] = static_cast<double>(sent);
}
BENCHMARK(BM_Header1000Cookies50Match)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::Recorder report;
  benchmark::RunSpecifiedBenchmarks(&report);
  if (double s = report.seconds("BM_Header1000Cookies50Match"); s > 0)
    bench::goalRow("cookie jar, Cookie header with 1000 cookies held and 50 sent", s * 1e6, "us", true, 10);
  benchmark::Shutdown();
  return 0;
}

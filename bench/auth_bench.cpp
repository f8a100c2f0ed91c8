// How long the AWS signer takes over a small request: the canonical request,
// the string to sign, the key derivation and the signature.
#include <benchmark/benchmark.h>

#include "auth/sigv4.h"
#include "goal.h"

using namespace quorbel;

namespace {

void BM_SignSmallRequest(benchmark::State& state) {
  auth::sigv4::Config c = auth::sigv4::configFor("execute-api");
  c.accessKey = "AKIDEXAMPLE";
  c.secretKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  c.sessionToken = "token";
  c.region = "us-east-1";
  const auth::sigv4::HeaderList headers = {{"Host", "api.example.com"},
                                           {"Content-Type", "application/json"},
                                           {"Accept", "*/*"},
                                           {"User-Agent", "quorbel/1.0"},
                                           {"X-Request-Id", "  4f1c   9a2e "}};
  const std::string body = R"({"name":"quorbel","items":[1,2,3]})";
  Time at;
  at.seconds = 1'440'938'160;
  for (auto _ : state) {
    const std::string hash = auth::sigv4::sha256Hex(body);
    auto s = auth::sigv4::sign(c, {"POST", "https://api.example.com/v1/items/42?b=2&a=1&flag", &headers, hash}, at);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SignSmallRequest)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::Recorder report;
  benchmark::RunSpecifiedBenchmarks(&report);
  if (double s = report.seconds("BM_SignSmallRequest"); s > 0)
    bench::goalRow("AWS Signature V4 over a small request", s * 1e6, "us", true, 20);
  benchmark::Shutdown();
  return 0;
}

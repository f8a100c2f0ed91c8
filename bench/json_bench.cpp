// How fast the JSON writer encodes a response holding a large Base64 body,
// and how fast the reader takes a request back.
#include <benchmark/benchmark.h>

#include "common/base64.h"
#include "goal.h"
#include "json/json.h"
#include "model/model.h"

using namespace quorbel;

namespace {

// Fills rawBytes with bytes from a 32-bit linear congruential step (x times 1103515245 plus 12345,
// wrapping modulo 2^32), keeping the top 8 bits of each state, so the body uses every byte value
// rather than zeros. Size is the raw byte count, while BodyBase64 is about 4/3 as long.
model::Response bigResponse(size_t rawBytes) {
  std::string raw(rawBytes, '\0');
  uint32_t x = 12345;
  for (auto& c : raw) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  model::Response r;
  r.ID = "exec-1";
  r.Protocol = "http";
  r.Status = 200;
  r.Headers = std::vector<model::KV>{{true, "Content-Type", "application/octet-stream"}};
  r.BodyBase64 = base64Encode(raw);
  r.Size = static_cast<int64_t>(raw.size());
  r.At = Time::now();
  return r;
}

void BM_EncodeResponse64MiBBase64(benchmark::State& state) {
  // 48 << 20 is 50331648 bytes, an exact multiple of 3, so the Base64 text is exactly 67108864
  // characters with no padding.
  auto r = bigResponse(48 << 20);  // 48 MiB of bytes is 64 MiB of Base64
  for (auto _ : state) {
    std::string out = json::encode(r);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts only the Base64 body, not the whole JSON text that encode produces.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(r.BodyBase64.size()));
}
BENCHMARK(BM_EncodeResponse64MiBBase64)->Unit(benchmark::kMillisecond);

void BM_EncodeTextWithEscapes(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "line <" + std::to_string(i) + "> & \"quoted\"\n";
  for (auto _ : state) {
    // Declared inside the loop, so each iteration starts from an empty string and its buffer
    // growth is timed too.
    std::string out;
    json::appendString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_EncodeTextWithEscapes)->Unit(benchmark::kMillisecond);

void BM_DecodeResponse64MiBBase64(benchmark::State& state) {
  // Encoded once before the clock runs, so only decoding is timed, over the same text that the
  // encode benchmark writes.
  std::string text = json::encode(bigResponse(48 << 20));
  for (auto _ : state) {
    model::Response r;
    auto st = json::decode(text, r);
    benchmark::DoNotOptimize(st);
  }
  // Unlike the encode benchmark, this counts the whole JSON text, quotes and other fields
  // included.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeResponse64MiBBase64)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::Recorder report;
  benchmark::RunSpecifiedBenchmarks(&report);
  // s > 0 also skips the row when this benchmark was filtered out. The row is 64 MiB over the
  // seconds per encode, for example 67108864 / 0.05 s / 1e9 ≈ 1.34 GB/s. Going by the other goal
  // rows, false with 1 asks for at least 1 GB/s.
  if (double s = report.seconds("BM_EncodeResponse64MiBBase64"); s > 0)
    bench::goalRow("JSON writer, Response with a 64 MiB Base64 body", (64 << 20) / s / 1e9, "GB/s", false, 1);
  benchmark::Shutdown();
  return 0;
}

// The history's hot paths: the recording step after every execution (add,
// then prune to the configured size) and the two listings the history pane
// asks for.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "common/base64.h"
#include "common/result.h"
#include "common/time.h"
#include "goal.h"
#include "store/history.h"
#include "support/tempdir.h"

namespace {

using quorbel::Result;
using quorbel::Status;
using quorbel::Time;
using quorbel::store::History;
using quorbel::store::HistoryFilter;
namespace model = quorbel::model;
namespace fs = std::filesystem;

using testing_support::TempDir;

// A typical small JSON answer with a handful of headers; execution i starts
// i milliseconds after the first. Recorded as the server records it, pruned
// to limit in the same transaction (0: no prune).
Status record(History& h, int64_t i, int64_t limit = 0) {
  model::Request req;
  req.ID = "req-" + std::to_string(i % 50);
  req.Name = "Fetch item " + std::to_string(i);
  req.Method = "GET";
  req.URL = "{{base}}/items/" + std::to_string(i);
  req.Headers =
      std::vector<model::KV>{{true, "Accept", "application/json"}, {true, "Authorization", "Bearer {{token}}"}};
  model::Response resp;
  resp.ID = "exec-" + std::to_string(i);
  resp.RequestID = req.ID;
  resp.Protocol = "http";
  resp.Method = "GET";
  resp.URL = "https://api.example.test/items/" + std::to_string(i);
  resp.Status = i % 17 == 0 ? 404 : 200;
  resp.StatusText = resp.Status == 200 ? "OK" : "Not Found";
  resp.Proto = "HTTP/1.1";
  resp.Headers = std::vector<model::KV>(8, model::KV{true, "X-Header", "some value"});
  resp.BodyText = R"({"id":)" + std::to_string(i) + R"(,"name":"item","tags":[)" + std::string(900, 'x') + "]}";
  resp.BodyBase64 = quorbel::base64Encode(resp.BodyText);
  resp.BodyIsText = true;
  resp.Size = static_cast<int64_t>(resp.BodyText.size());
  resp.Timings.TotalMs = 12.5;
  resp.At = Time::fromUnixMillisLocal(1700000000000 + i);
  auto recorded = h.Record(req, resp, limit);
  if (!recorded) return std::unexpected(recorded.error());
  return *recorded;
}

Result<std::unique_ptr<History>> open(const TempDir& dir, int64_t rows) {
  auto h = quorbel::store::OpenHistory(dir / "history.db");
  if (!h) return h;
  for (int64_t i = 0; i < rows; ++i)
    if (auto st = record(**h, i); !st) return std::unexpected(st.error());
  return h;
}

// Filled once and shared by the listing benchmarks; removed at exit.
struct Large {
  TempDir dir;
  Result<std::unique_ptr<History>> db = open(dir, 100000);
};
const Large& large() {
  static Large l;
  return l;
}

// The recording step on a history of `rows` rows with the default limit of
// 5000 [goal: 60 us]. At the limit every prune deletes the oldest row; under
// it the prune has nothing to delete and is skipped.
// The goal is on the median (a recording's own cost); the mean beside it
// also carries the checkpoints that every thousand log pages or so take, and
// the side index's catch-up in one recording of kCatchUpEvery.
void addThenPrune(benchmark::State& state, int64_t rows, const char* name) {
  TempDir dir;
  auto db = open(dir, rows);
  if (!db) return state.SkipWithError(db.error().message.c_str());
  int64_t next = rows;
  bench::timed(state, name, [&] { return bool(record(**db, next++, 5000)); });
}

void BM_AddThenPrune5000(benchmark::State& state) { addThenPrune(state, 5000, "at-limit"); }
BENCHMARK(BM_AddThenPrune5000);

// 1000 iterations from 3000 rows stay under the limit.
void BM_AddThenPrune5000Under(benchmark::State& state) { addThenPrune(state, 3000, "under-limit"); }
BENCHMARK(BM_AddThenPrune5000Under)->Iterations(1000);

// The add alone, the part of the step that no prune changes.
void BM_Add(benchmark::State& state) {
  TempDir dir;
  auto db = open(dir, 5000);
  if (!db) return state.SkipWithError(db.error().message.c_str());
  int64_t next = 5000;
  for (auto _ : state) {
    if (Status st = record(**db, next++); !st) {
      state.SkipWithError(st.error().message.c_str());
      break;
    }
  }
}
BENCHMARK(BM_Add);

void list(benchmark::State& state, const HistoryFilter& f) {
  const Large& l = large();
  if (!l.db) return state.SkipWithError(l.db.error().message.c_str());
  for (auto _ : state) {
    auto rows = (*l.db)->List(f);
    if (!rows) {
      state.SkipWithError(rows.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(rows->data());
  }
}

// One row matches: the side index finds it [goal: 20 ms]; without the index
// every row's url and name are compared.
void BM_ListSearch100k(benchmark::State& state) {
  HistoryFilter f;
  f.Search = "items/12345";
  list(state, f);
}
BENCHMARK(BM_ListSearch100k);

// Every row matches: the first page comes from the newest rows.
void BM_ListSearchEveryRow100k(benchmark::State& state) {
  HistoryFilter f;
  f.Search = "item";
  list(state, f);
}
BENCHMARK(BM_ListSearchEveryRow100k);

// Runs between wildcards too short for a trigram (ten rows match): a scan of
// the side index's copy of url and name [goal: 20 ms].
void BM_ListSearchShortRuns100k(benchmark::State& state) {
  HistoryFilter f;
  f.Search = "12_45";
  list(state, f);
}
BENCHMARK(BM_ListSearchShortRuns100k);

void BM_ListPage200Of100k(benchmark::State& state) {
  HistoryFilter f;
  f.Limit = 200;
  list(state, f);
}
BENCHMARK(BM_ListPage200Of100k);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::Recorder report;
  benchmark::RunSpecifiedBenchmarks(&report);
  if (double us = bench::medians()["under-limit"]; us > 0)
    bench::goalRow("history add + prune under the limit of 5000, median", us, "us", true, 60);
  if (double us = bench::medians()["at-limit"]; us > 0)
    bench::goalRow("history add + prune at the limit of 5000, deleting a row, median", us, "us", true, 60);
  if (double s = report.seconds("BM_ListSearch100k"); s > 0)
    bench::goalRow("history list with a search over 100000 rows", s * 1e3, "ms", true, 20);
  if (double s = report.seconds("BM_ListSearchShortRuns100k"); s > 0)
    bench::goalRow("history list with a search of two-character runs over 100000 rows", s * 1e3, "ms", true, 20);
  benchmark::Shutdown();
  return 0;
}

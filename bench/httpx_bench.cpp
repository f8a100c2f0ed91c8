// The HTTP engine against a loopback Beast server, next to plain libcurl and
// the curl tool doing the same work in the same run:
//  - latency of one small request on a kept-alive connection: Engine::Do vs.
//    a reused libcurl easy handle (medians of single requests);
//  - time to capture a 64 MiB text response (read, UTF-8 check, Base64, text
//    copy) vs. `curl -o /dev/null` fetching it;
//  - event-stream parsing, goal: at least 200 MB/s of input on one core;
//  - server-sent events from the loopback server through the engine and the
//    hub to one reading client, goal: at least 20000 events/s with none lost.
// Streaming must add no measurable time to a small send: compare small/engine
// and small/api-send with the figures of a build without it.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "goal.h"
#include "httpx/event_stream.h"
#include "httpx/httpx.h"
#include "json/json.h"
#include "server/backend.h"
#include "store/history.h"
#include "support/beast_server.h"
#include "support/client.h"
#include "support/tempdir.h"
#include "support/ws_client.h"
#include "webapi/http_server.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using quorbel::httpx::testing::BeastServer;

constexpr const char* kSmall = "/bytes?n=256";
constexpr const char* kLarge = "/bytes?n=67108864";

BeastServer& server() {
  static BeastServer s(false);
  return s;
}

using bench::median;
using bench::medians;
using bench::summary;
using bench::timed;

quorbel::model::Request requestFor(const std::string& path) {
  quorbel::model::Request r;
  r.URL = server().url(path);
  return r;
}

void BM_SmallEngineDo(benchmark::State& state) {
  quorbel::httpx::Engine engine;
  auto req = requestFor(kSmall);
  engine.Do("warm", req);
  timed(state, "small/engine", [&] { return engine.Do("bench", req).Status == 200; });
}
BENCHMARK(BM_SmallEngineDo)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void BM_SmallCurlEasy(benchmark::State& state) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::string url = server().url(kSmall), body;
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_perform(easy.get());
  timed(state, "small/curl", [&] {
    body.clear();
    long status = 0;
    return curl_easy_perform(easy.get()) == CURLE_OK &&
           curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  });
}
BENCHMARK(BM_SmallCurlEasy)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// The whole send path: the API listener, JSON in and out, substitution, the
// engine and the history write with its prune, on a kept-alive connection.
void BM_SmallAPISend(benchmark::State& state) {
  testing_support::TempDir dir;
  auto ws = quorbel::store::OpenWorkspace(dir.path());
  if (!ws) return state.SkipWithError("workspace");
  auto history = quorbel::store::OpenHistory(ws->HistoryDB());
  if (!history) return state.SkipWithError("history");
  quorbel::Backend api(*ws, std::move(*history), dir / "uploads");
  quorbel::webapi::HttpServer http({.address = "127.0.0.1:0"}, api.server);
  if (!http.Listen()) return state.SkipWithError("listen");
  std::thread serving([&] { http.Serve(); });
  {
    testing_support::Conn c(http.Port());
    const std::string body = R"({"execId":"bench","request":{"url":")" + server().url(kSmall) + R"("}})";
    const std::string req =
        "POST /api/http/send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    c.send(req);
    c.read();
    timed(state, "small/api-send", [&] {
      c.send(req);
      return c.read().status == 200;
    });
  }
  (void)http.Shutdown(std::chrono::seconds(1));
  serving.join();
}
// By wall time: the benchmark's thread only waits, so its CPU time would
// stretch the run many times over.
BENCHMARK(BM_SmallAPISend)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

// The handler's own steps for the same request, one after the other on one
// thread and each timed apart: reading the request's JSON, the engine, the
// history's add and prune, writing the answer's JSON. What POST
// /api/http/send takes beyond their sum is the listener's part: reading and
// parsing the HTTP request, the hand-off to a worker and back, the write.
void BM_SendSteps(benchmark::State& state) {
  testing_support::TempDir dir;
  auto history = quorbel::store::OpenHistory(dir / "history.db");
  if (!history) return state.SkipWithError("history");
  quorbel::httpx::Engine engine;
  const std::string body = R"({"url":")" + server().url(kSmall) + R"("})";
  std::vector<double> decodeUs, engineUs, historyUs, encodeUs;
  auto since = [](Clock::time_point& t) {
    auto now = Clock::now();
    double us = std::chrono::duration<double, std::micro>(now - t).count();
    t = now;
    return us;
  };
  engine.Do("warm", requestFor(kSmall));
  for (auto _ : state) {
    auto t = Clock::now();
    quorbel::model::Request req;
    if (!quorbel::json::decode(body, req)) return state.SkipWithError("decode");
    decodeUs.push_back(since(t));
    auto resp = engine.Do("bench", req);
    engineUs.push_back(since(t));
    auto recorded = (*history)->Record(req, resp, 5000);
    if (!recorded || !*recorded) return state.SkipWithError("history");
    historyUs.push_back(since(t));
    benchmark::DoNotOptimize(quorbel::json::encode(resp));
    encodeUs.push_back(since(t));
  }
  medians()["steps/decode"] = median(std::move(decodeUs));
  medians()["steps/engine"] = median(std::move(engineUs));
  medians()["steps/history"] = median(std::move(historyUs));
  medians()["steps/encode"] = median(std::move(encodeUs));
  for (const char* step : {"decode", "engine", "history", "encode"})
    state.counters[std::string(step) + "_us"] = medians()[std::string("steps/") + step];
}
BENCHMARK(BM_SendSteps)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

void BM_Large64MiBEngineDo(benchmark::State& state) {
  quorbel::httpx::Engine engine;
  auto req = requestFor(kLarge);
  timed(state, "64MiB/engine", [&] {
    auto r = engine.Do("bench", req);
    return r.Status == 200 && r.Size == 67108864;
  });
}
BENCHMARK(BM_Large64MiBEngineDo)->Unit(benchmark::kMillisecond)->Iterations(15);

void BM_Large64MiBCurlTool(benchmark::State& state) {
  std::string url = server().url(kLarge);
  timed(state, "64MiB/curl-tool", [&] {
    const char* argv[] = {"/usr/bin/curl", "-s", "-o", "/dev/null", url.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  });
}
BENCHMARK(BM_Large64MiBCurlTool)->Unit(benchmark::kMillisecond)->Iterations(15);

// Events of the size a language model streams, fed in 16 KiB chunks.
void BM_EventStreamParse(benchmark::State& state) {
  std::string text;
  for (int i = 0; text.size() < (8 << 20); ++i)
    text += "event: delta\r\nid: " + std::to_string(i) + "\r\ndata: {\"choices\":[{\"delta\":{\"content\":\"word " +
            std::to_string(i) + "\"}}]}\r\n\r\n";
  int64_t events = 0;
  for (auto _ : state) {
    quorbel::httpx::EventStream s(quorbel::httpx::StreamKind::events,
                                  [&](const quorbel::httpx::ParsedEvent& e) { events += !e.data.empty(); });
    for (size_t i = 0; i < text.size(); i += 16384) s.feed(std::string_view(text).substr(i, 16384));
  }
  benchmark::DoNotOptimize(events);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EventStreamParse)->Unit(benchmark::kMillisecond);

// 20000 events sent as fast as the server can, read by one hub client:
// the rate from the send to the end event, and how many never arrived.
void BM_SSEThroughHub(benchmark::State& state) {
  constexpr int64_t kEvents = 20000;
  testing_support::TempDir dir;
  auto ws = quorbel::store::OpenWorkspace(dir.path());
  if (!ws) return state.SkipWithError("workspace");
  auto history = quorbel::store::OpenHistory(ws->HistoryDB());
  if (!history) return state.SkipWithError("history");
  quorbel::Backend api(*ws, std::move(*history), dir / "uploads");
  quorbel::webapi::HttpServer http({.address = "127.0.0.1:0"}, api.server);
  if (!http.Listen()) return state.SkipWithError("listen");
  std::thread serving([&] { http.Serve(); });
  double rate = 0;
  int64_t lost = 0;
  {
    testing_support::WsClient hub(http.Port(), "/api/events");
    while (api.hub.clientCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string body =
        R"({"execId":"burst","request":{"url":")" + server().url("/burst?n=" + std::to_string(kEvents)) + R"("}})";
    for (auto _ : state) {
      auto t0 = Clock::now();
      std::thread sender([&] { testing_support::request(http.Port(), "POST", "/api/http/send", body); });
      int64_t got = 0;
      while (true) {
        auto [msg, ec] = hub.read();
        if (ec || msg.starts_with(R"({"type":"http:end")")) break;
        got += msg.starts_with(R"({"type":"http:event")");
      }
      rate = static_cast<double>(kEvents) / std::chrono::duration<double>(Clock::now() - t0).count();
      lost += kEvents - got;
      sender.join();
    }
  }
  state.counters["events_per_s"] = rate;
  state.counters["lost"] = static_cast<double>(lost);
  (void)http.Shutdown(std::chrono::seconds(1));
  serving.join();
}
BENCHMARK(BM_SSEThroughHub)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nmedians (engine / baseline):\n");
  summary("small response, kept-alive: engine", "small/engine", "small/curl");
  summary("64 MiB text response: engine", "64MiB/engine", "64MiB/curl-tool");
  summary("small response: POST /api/http/send", "small/api-send", "small/curl");
  auto& m = medians();
  if (m["small/api-send"] > 0 && m["small/curl"] > 0)
    bench::goalRow("POST /api/http/send, added median latency over direct libcurl",
                   m["small/api-send"] - m["small/curl"], "us", true, 120);
  if (m["64MiB/engine"] > 0 && m["64MiB/curl-tool"] > 0)
    bench::goalRow("64 MiB response captured (read, UTF-8 check, Base64), vs curl -o /dev/null",
                   m["64MiB/engine"] / m["64MiB/curl-tool"], "x", true, 1.5);
  if (m["small/api-send"] > 0 && m["steps/engine"] > 0) {
    double listener =
        m["small/api-send"] - m["steps/decode"] - m["steps/engine"] - m["steps/history"] - m["steps/encode"];
    std::printf(
        "  of which: engine over libcurl %.1f us, request JSON %.1f us, history add and prune %.1f us, answer JSON "
        "%.1f us, listener (read, hand-offs, write) %.1f us\n",
        m["small/engine"] - m["small/curl"], m["steps/decode"], m["steps/history"], m["steps/encode"], listener);
  }
  benchmark::Shutdown();
  return 0;
}

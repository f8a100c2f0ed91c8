// Digest authentication against Apache (mod_auth_digest) on loopback, on a
// kept-alive connection: Engine::Do next to libcurl driven directly with
// one easy handle, in the same run (medians of single requests).
//  - curl/reused: the handle keeps the server's nonce, so after the first
//    request each one is a single round trip with the next nonce count;
//  - curl/fresh: the handle is reset before each request, so each request
//    is the challenge and the answer, two round trips on the one connection
//    (what the engine would do if it forgot the nonce between requests).
// Goal: the engine within 1.2x of libcurl driven directly (curl/reused).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "goal.h"
#include "httpx/httpx.h"
#include "support/apache.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "s3cret";

testing_support::Apache& apache() {
  static testing_support::Apache a(kUser, kPassword);
  return a;
}

std::string target() { return apache().url("/md5/index.txt"); }

using bench::medians;
using bench::summary;

template <class F>
void timed(benchmark::State& state, const std::string& name, F&& once) {
  if (!apache().ready()) return state.SkipWithError("apache did not start");
  bench::timed(state, name, std::forward<F>(once));
}

void BM_DigestEngineDo(benchmark::State& state) {
  quorbel::httpx::Engine engine;
  quorbel::model::Request req;
  req.URL = target();
  req.Auth.Type = "digest";
  req.Auth.Username = kUser;
  req.Auth.Password = kPassword;
  engine.Do("warm", req);
  timed(state, "digest/engine", [&] { return engine.Do("bench", req).Status == 200; });
}
BENCHMARK(BM_DigestEngineDo)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void digestOptions(CURL* easy, const std::string& url, std::string& body) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST));
  curl_easy_setopt(easy, CURLOPT_USERNAME, kUser);
  curl_easy_setopt(easy, CURLOPT_PASSWORD, kPassword);
}

bool performed(CURL* easy) {
  long status = 0;
  return curl_easy_perform(easy) == CURLE_OK && curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
         status == 200;
}

void BM_DigestCurlReused(benchmark::State& state) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::string url = target(), body;
  digestOptions(easy.get(), url, body);
  performed(easy.get());
  timed(state, "digest/curl-reused", [&] {
    body.clear();
    return performed(easy.get());
  });
}
BENCHMARK(BM_DigestCurlReused)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

void BM_DigestCurlFresh(benchmark::State& state) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::string url = target(), body;
  digestOptions(easy.get(), url, body);
  performed(easy.get());
  timed(state, "digest/curl-fresh", [&] {
    body.clear();
    curl_easy_reset(easy.get());
    digestOptions(easy.get(), url, body);
    return performed(easy.get());
  });
}
BENCHMARK(BM_DigestCurlFresh)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nmedians (engine / baseline):\n");
  summary("digest, kept-alive: engine", "digest/engine", "digest/curl-reused");
  summary("digest, kept-alive: engine", "digest/engine", "digest/curl-fresh");
  auto& m = medians();
  if (m["digest/engine"] > 0 && m["digest/curl-reused"] > 0)
    bench::goalRow("Digest on a kept-alive connection, engine vs libcurl with a reused handle",
                   m["digest/engine"] / m["digest/curl-reused"], "x", true, 1.2);
  benchmark::Shutdown();
  return 0;
}

// Client certificates on the HTTP engine. Goal: on a kept-alive connection,
// a request presenting a client certificate costs the same as one without
// (within noise): the identity is read once, not per request. Both run
// 1000 small requests against loopback TLS servers with the same private-CA
// certificate, one of them requiring a client certificate.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "httpx/beast_server.h"
#include "httpx/httpx.h"
#include "support/cert_files.h"

namespace {

using quorbel::httpx::testing::BeastServer;
using testing_support::CertFiles;

CertFiles& files() {
  static CertFiles f;
  return f;
}

quorbel::model::Request request(const BeastServer& server, bool withCertificate) {
  quorbel::model::Request r;
  r.URL = "https://api.test:" + std::to_string(server.port()) + "/bytes?n=256";
  r.Settings.CACertPath = files().path("ca.pem");
  r.Settings.HostOverrides = std::vector<quorbel::model::KV>{{true, "api.test", "127.0.0.1"}};
  if (withCertificate) {
    r.Settings.ClientCertPath = files().path("alice.p12");
    r.Settings.ClientKeyPassphrase = CertFiles::kPassphrase;
  }
  return r;
}

void keptAlive(benchmark::State& state, bool withCertificate) {
  BeastServer server(files().server.certPem, files().server.keyPem, withCertificate ? files().ca.certPem : "");
  quorbel::httpx::Engine engine;
  const auto req = request(server, withCertificate);
  if (!engine.Do("warm", req).Error.empty()) return state.SkipWithError("warm-up request failed");
  for (auto _ : state) {
    auto resp = engine.Do("b", req);
    if (resp.Status != 200) return state.SkipWithError(resp.Error.c_str());
  }
}

void BM_KeptAliveWithoutCertificate(benchmark::State& s) { keptAlive(s, false); }
void BM_KeptAliveWithCertificate(benchmark::State& s) { keptAlive(s, true); }
BENCHMARK(BM_KeptAliveWithoutCertificate)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeptAliveWithCertificate)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

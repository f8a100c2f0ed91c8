// Client certificates on the HTTP engine. Goal: on a kept-alive connection,
// a request presenting a client certificate costs the same as one without
// (within noise): the identity is read once, not per request. Both run
// 1000 small requests against loopback TLS servers with the same private-CA
// certificate, one of them requiring a client certificate. On a new
// connection per request the certificate adds only its part of the
// handshake (sending it, signing the handshake), nothing per request beyond.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "httpx/httpx.h"
#include "support/beast_server.h"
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

void run(benchmark::State& state, bool withCertificate, bool freshConnections) {
  BeastServer server(files().server.certPem, files().server.keyPem, withCertificate ? files().ca.certPem : "");
  quorbel::httpx::Engine engine;
  auto req = request(server, withCertificate);
  if (freshConnections) req.Headers = std::vector<quorbel::model::KV>{{true, "Connection", "close"}};
  if (!engine.Do("warm", req).Error.empty()) return state.SkipWithError("warm-up request failed");
  for (auto _ : state) {
    auto resp = engine.Do("b", req);
    if (resp.Status != 200) return state.SkipWithError(resp.Error.c_str());
  }
}

void BM_KeptAliveWithoutCertificate(benchmark::State& s) { run(s, false, false); }
void BM_KeptAliveWithCertificate(benchmark::State& s) { run(s, true, false); }
void BM_FreshConnectionWithoutCertificate(benchmark::State& s) { run(s, false, true); }
void BM_FreshConnectionWithCertificate(benchmark::State& s) { run(s, true, true); }
BENCHMARK(BM_KeptAliveWithoutCertificate)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeptAliveWithCertificate)->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FreshConnectionWithoutCertificate)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FreshConnectionWithCertificate)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// How long the AWS signer takes over a small request: the canonical request,
// the string to sign, the key derivation and the signature. And what an
// OAuth 2.0 token from the cache adds to a send over a bearer token: the
// pipeline over an engine that answers at once, so that the difference is
// the cache lookup and the record's swap alone.
#include <benchmark/benchmark.h>

#include "auth/oauth.h"
#include "auth/sigv4.h"
#include "exec/exec.h"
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
  // A fixed signing time means every iteration signs identical input.
  Time at;
  at.seconds = 1'440'938'160;
  for (auto _ : state) {
    // The body hash is taken inside the loop, so hashing the payload counts in the measured
    // signing time.
    const std::string hash = auth::sigv4::sha256Hex(body);
    // Signature V4 sorts query parameters and trims header values, collapsing inner runs of
    // spaces, when it builds the canonical request. The out-of-order "b=2&a=1", the valueless
    // "flag" and the padded X-Request-Id value make the signer do that work on every iteration.
    auto s = auth::sigv4::sign(c, {"POST", "https://api.example.com/v1/items/42?b=2&a=1&flag", &headers, hash}, at);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SignSmallRequest)->Unit(benchmark::kMicrosecond);

class AtOnce final : public exec::Engines {
 public:
  explicit AtOnce(auth::Tokens& tokens) : tokens_(tokens) {}
  model::Response sendHTTP(const std::string&, const model::Request& req, cookies::Jar*) override {
    model::Response r;
    // The engine answers 200 only when the request reaching it still has an auth type. A send
    // whose auth was emptied on the way reads as status 0, which sendWith turns into a skipped
    // benchmark.
    r.Status = req.Auth.Type.empty() ? 0 : 200;
    return r;
  }
  model::Response invokeGRPC(const std::string&, const model::Request&) override { return {}; }
  Status connectWS(const std::string&, const model::Request&, cookies::Jar*) override { return {}; }
  Status disconnectWS(const std::string&) override { return {}; }
  void cancel(const std::string&, const model::Protocol&) override {}
  auth::Tokens* tokens() override { return &tokens_; }

 private:
  // The Tokens object must outlive this engine set; in sendWith it is declared first, so it is
  // destroyed last.
  auth::Tokens& tokens_;
};

model::Request smallRequest() {
  model::Request r;
  r.Method = "GET";
  r.URL = "https://api.example.com/v1/items/42";
  r.Headers = std::vector<model::KV>{{true, "Accept", "application/json"}};
  return r;
}

void sendWith(benchmark::State& state, const model::Auth& a) {
  auth::Tokens tokens;
  // Only the oauth2 case seeds the cache, under the key tokenKey derives from this same Auth, so
  // the timed sends can find it. Its fourth field is the same 40-character string BM_SendBearer
  // sends.
  if (a.Type == "oauth2") tokens.load({auth::Token{auth::tokenKey(a), a.Grant, a.Scope, std::string(40, 't'), "", 0}});
  AtOnce engines(tokens);
  model::Request r = smallRequest();
  r.Auth = a;
  for (auto _ : state) {
    auto out = exec::execute(engines, exec::Engine::HTTP, "b", r);
    // A send not answered 200 ends the benchmark as skipped, so a failed lookup shows as an error
    // and not as a fast, wrong figure.
    if (out.response.Status != 200) return state.SkipWithError("no token");
    benchmark::DoNotOptimize(out);
  }
}

void BM_SendBearer(benchmark::State& state) {
  model::Auth a;
  a.Type = "bearer";
  a.BearerToken = std::string(40, 't');
  sendWith(state, a);
}
BENCHMARK(BM_SendBearer)->Unit(benchmark::kMicrosecond);

void BM_SendCachedOAuth2Token(benchmark::State& state) {
  model::Auth a;
  a.Type = "oauth2";
  a.Grant = "client_credentials";
  a.TokenURL = "https://id.example.com/oauth/token";
  a.ClientID = "quorbel-ci";
  a.ClientSecret = "secret";
  a.Scope = "read write";
  sendWith(state, a);
}
BENCHMARK(BM_SendCachedOAuth2Token)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::Recorder report;
  benchmark::RunSpecifiedBenchmarks(&report);
  // Seconds per iteration become microseconds against a 20 µs goal. A benchmark that was filtered
  // out or skipped reports 0 and prints no row.
  if (double s = report.seconds("BM_SignSmallRequest"); s > 0)
    bench::goalRow("AWS Signature V4 over a small request", s * 1e6, "us", true, 20);
  // The row is the OAuth 2.0 send minus the bearer send, floored at zero so noise cannot give a
  // negative cost. For 3.0 µs and 4.2 µs it prints 1.2 µs against a 5 µs goal.
  if (double b = report.seconds("BM_SendBearer"), o = report.seconds("BM_SendCachedOAuth2Token"); b > 0 && o > 0)
    bench::goalRow("a send with a cached OAuth 2.0 token, over a bearer send", std::max(0.0, o - b) * 1e6, "us", true,
                   5);
  benchmark::Shutdown();
  return 0;
}

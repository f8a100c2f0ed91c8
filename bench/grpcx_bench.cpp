// What the gRPC engine costs: a unary Invoke (fresh connection, reflection
// lookup, JSON both ways) against a direct grpc++ call that also opens a
// fresh channel, and describing a schema of 50 services by reflection.
#include <benchmark/benchmark.h>
#include <google/protobuf/compiler/parser.h>
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "grpcx/fixture.h"
#include "grpcx/grpcx.h"
#include "support/lab_server.h"

using namespace quorbel;

namespace {

namespace pb = google::protobuf;

// Function-local static, so the loopback server starts on first use, is shared by every benchmark
// below, and lives until the process exits.
testing_support::LabServer& labServer() {
  static testing_support::LabServer server;
  return server;
}

model::Request unaryRequest(const std::string& source) {
  model::Request r = testing_support::grpcRequest(labServer().target(), "lab.Lab", "lower", R"({"text":"hi","n":1})");
  // Setting the descriptor source to "reflection" makes the engine look up the method's schema
  // from the server on each call.
  r.GRPC.DescriptorSource = source;
  return r;
}

// What a client with compiled-in stubs pays for the same call, connection
// included.
void directCall() {
  grpc::ChannelArguments args;
  // A local subchannel pool stops this channel from reusing a connection opened by an earlier
  // channel, so every call pays for a fresh connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(labServer().target(), grpc::InsecureChannelCredentials(), args);
  lab::Lab::Stub stub(channel);
  grpc::ClientContext ctx;
  // The 30 second deadline bounds a hung server instead of blocking the run forever.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  lab::Note req, resp;
  req.set_text("hi");
  req.set_n(1);
  // Aborting on a failed call keeps an error from being timed as a fast call.
  if (!stub.lower(&ctx, req, &resp).ok()) std::abort();
}

void invoke(grpcx::Engine& engine, const model::Request& req) {
  model::Response r = engine.Invoke("bench", req);
  // A response carrying an error aborts for the same reason; DoNotOptimize keeps the body from
  // being discarded.
  if (!r.Error.empty()) std::abort();
  benchmark::DoNotOptimize(r.BodyText.data());
}

void BM_InvokeUnaryReflection(benchmark::State& state) {
  // One engine serves all iterations, so whatever it keeps between calls counts as it would in
  // use.
  grpcx::Engine engine;
  const model::Request req = unaryRequest("reflection");
  for (auto _ : state) invoke(engine, req);
}
BENCHMARK(BM_InvokeUnaryReflection)->Unit(benchmark::kMicrosecond);

void BM_DirectUnaryFreshChannel(benchmark::State& state) {
  for (auto _ : state) directCall();
}
BENCHMARK(BM_DirectUnaryFreshChannel)->Unit(benchmark::kMicrosecond);

// Both calls in turn, so that the ratio compares them under one load.
void BM_InvokeToDirectRatio(benchmark::State& state) {
  grpcx::Engine engine;
  const model::Request req = unaryRequest("reflection");
  using Clock = std::chrono::steady_clock;
  // Each call's time is summed on its own, so neither benchmark's iteration count skews the other.
  Clock::duration invokeTime{}, directTime{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    invoke(engine, req);
    auto t1 = Clock::now();
    directCall();
    auto t2 = Clock::now();
    invokeTime += t1 - t0;
    directTime += t2 - t1;
  }
  auto us = [&](Clock::duration d) {
    // Turns a summed duration into microseconds per iteration, e.g. 4000 us over 10 iterations
    // gives 400.
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["invoke_us"] = us(invokeTime);
  state.counters["direct_us"] = us(directTime);
  // Above 1 the engine is slower, e.g. 400 / 200 gives 2.
  state.counters["ratio"] = us(invokeTime) / us(directTime);
}
BENCHMARK(BM_InvokeToDirectRatio)->Unit(benchmark::kMicrosecond);

// 50 services of 4 methods each, with nested and well-known input types.
std::string fiftyServices() {
  std::string text = R"(syntax = "proto3"; package wide;
    import "google/protobuf/timestamp.proto";
    message Inner { string name = 1; repeated int64 ids = 2; map<string, Inner> more = 3; }
    message Req { Inner inner = 1; google.protobuf.Timestamp at = 2; repeated Inner list = 3; string q = 4; }
    message Resp { repeated Inner items = 1; })";
  // 50 services of 4 methods give 200 rpcs, all sharing Req and Resp.
  for (int i = 0; i < 50; ++i) {
    text += " service S" + std::to_string(i) + " {";
    for (const char* m : {"Get", "List", "Watch", "Put"}) text += std::string(" rpc ") + m + "(Req) returns (Resp);";
    text += " }";
  }
  return text;
}

void BM_Describe50ServicesByReflection(benchmark::State& state) {
  // The generated pool sits underneath, so the timestamp import resolves without parsing it here.
  pb::DescriptorPool pool(pb::DescriptorPool::generated_pool());
  const std::string text = fiftyServices();
  pb::io::ArrayInputStream in(text.data(), static_cast<int>(text.size()));
  pb::io::Tokenizer tokens(&in, nullptr);
  pb::FileDescriptorProto proto;
  proto.set_name("wide.proto");
  // A parse or build failure aborts before any timing starts.
  if (!pb::compiler::Parser().Parse(&tokens, &proto) || pool.BuildFile(proto) == nullptr) std::abort();
  std::vector<std::string> names;
  for (int i = 0; i < 50; ++i) names.push_back("wide.S" + std::to_string(i));
  testing_support::LabServer server({.lab = false, .v1alpha = false, .pool = &pool, .extraServices = &names});

  grpcx::Engine engine;
  model::GRPCSpec spec;
  spec.Target = server.target();
  spec.Plaintext = true;
  for (auto _ : state) {
    // Each iteration describes the whole server again; anything other than exactly 50 services
    // aborts the run.
    auto schema = engine.Describe(spec, {});
    if (!schema || schema->Services->size() != 50) std::abort();
    benchmark::DoNotOptimize(schema->Services->data());
  }
}
BENCHMARK(BM_Describe50ServicesByReflection)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

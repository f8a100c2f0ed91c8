// Import speed. Goals: a 10 MB OpenAPI JSON description with 2000
// operations in ≤ 300 ms, a 5 MB YAML one in ≤ 100 ms, 10000 curl commands
// parsed in ≤ 100 ms.

#include <benchmark/benchmark.h>

#include <string>

#include "convert/convert.h"
#include "goal.h"
#include "json/json.h"

using namespace quorbel;

namespace {

// An operation with parameters, a JSON body and a long description, so
// that 2000 of them make about 10 MB (JSON) or as many operations as fit
// in 5 MB (YAML).
std::string jsonDescription(int operations, size_t padding) {
  std::string pad(padding, 'x');
  std::string s = R"({"openapi":"3.0.3","info":{"title":"Bench"},"servers":[{"url":"https://b.test"}],"paths":{)";
  for (int i = 0; i < operations; ++i) {
    if (i) s += ",";
    std::string n = std::to_string(i);
    // Each operation has its own path and operationId, a padded description, a path and a query
    // parameter, and a body that refers to Item. With 4600 bytes of padding, 2000 operations carry
    // 9.2 MB of padding alone, which makes the whole about 10 MB.
    s += "\"/r" + n + "/{id}\":{\"post\":{\"operationId\":\"op" + n + "\",\"description\":\"" + pad +
         "\",\"parameters\":[{\"name\":\"id\",\"in\":\"path\",\"schema\":{\"type\":\"integer\"}},"
         "{\"name\":\"q\",\"in\":\"query\",\"schema\":{\"type\":\"string\",\"default\":\"v\"}}],"
         "\"requestBody\":{\"content\":{\"application/json\":{\"schema\":{\"$ref\":\"#/components/schemas/Item\"}}}}}}";
  }
  // Item refers to itself through b's items, so the import meets a recursive schema.
  s += R"(},"components":{"schemas":{"Item":{"type":"object","properties":{"a":{"type":"string"},)"
       R"("b":{"type":"array","items":{"$ref":"#/components/schemas/Item"}}}}}}})";
  return s;
}

std::string yamlDescription(int operations, size_t padding) {
  std::string pad(padding, 'x');
  std::string s = "openapi: 3.0.3\ninfo:\n  title: Bench\nservers:\n  - url: https://b.test\npaths:\n";
  for (int i = 0; i < operations; ++i) {
    std::string n = std::to_string(i);
    // This is the YAML form of the same operation. With 2100 bytes of padding, 2000 operations
    // carry 4.2 MB of padding, and the rest of each entry brings the whole near 5 MB.
    s += "  /r" + n + "/{id}:\n    post:\n      operationId: op" + n + "\n      description: " + pad +
         "\n      parameters:\n        - name: id\n          in: path\n          schema:\n            type: integer\n"
         "        - name: q\n          in: query\n          schema:\n            type: string\n            default: v\n"
         "      requestBody:\n        content:\n          application/json:\n            schema:\n"
         "              $ref: '#/components/schemas/Item'\n";
  }
  // Unlike the JSON form, Item here has no self-referring property.
  s +=
      "components:\n  schemas:\n    Item:\n      type: object\n      properties:\n        a:\n          type: string\n";
  return s;
}

void BM_OpenAPIJSON10MB(benchmark::State& state) {
  // The document is built before timing, so only the import is measured.
  std::string doc = jsonDescription(2000, 4600);
  for (auto _ : state) {
    auto r = convert::importOpenAPI(doc);
    // A result without exactly 2000 requests marks the run as failed, which keeps its time out of
    // the goal rows.
    if (!r || r->Collection->Requests->size() != 2000) state.SkipWithError("import failed");
  }
  // The counter is in decimal megabytes, so it can be checked against the 10 MB in the name.
  state.counters["MB"] = static_cast<double>(doc.size()) / 1e6;
}
BENCHMARK(BM_OpenAPIJSON10MB)->Unit(benchmark::kMillisecond);

void BM_OpenAPIYAML5MB(benchmark::State& state) {
  std::string doc = yamlDescription(2000, 2100);
  for (auto _ : state) {
    auto r = convert::importOpenAPI(doc);
    if (!r || r->Collection->Requests->size() != 2000) state.SkipWithError("import failed");
  }
  state.counters["MB"] = static_cast<double>(doc.size()) / 1e6;
}
BENCHMARK(BM_OpenAPIYAML5MB)->Unit(benchmark::kMillisecond);

void BM_Curl10000(benchmark::State& state) {
  std::vector<std::string> commands;
  // Every command uses line continuations, several headers, a raw JSON body and flags. Building
  // them before the loop leaves only the parsing timed.
  for (int i = 0; i < 10000; ++i)
    commands.push_back("curl 'https://api.test/v1/items/" + std::to_string(i) +
                       "?page=2&sort=name' \\\n  -H 'Accept: application/json' -H 'Authorization: Bearer abc' \\\n"
                       "  -H 'Content-Type: application/json' --data-raw '{\"name\":\"x\",\"n\":1}' --compressed -sSL");
  for (auto _ : state) {
    for (const auto& c : commands) {
      auto r = convert::parseCurl(c);
      benchmark::DoNotOptimize(r);
    }
  }
}
BENCHMARK(BM_Curl10000)->Unit(benchmark::kMillisecond);

// An import of many small commands and its answer of many small strings (some
// 25 MB): time linear in the size, as for a few.
void BM_ImportCurl40000WithAnswer(benchmark::State& state) {
  std::string text;
  // 40000 one-line commands, one per path, make a single text to import.
  for (int i = 0; i < 40000; ++i) text += "curl http://127.0.0.1:8080/" + std::to_string(i) + "\n";
  for (auto _ : state) {
    auto r = convert::importText(text, "curl");
    if (!r) state.SkipWithError("import failed");
    // Encoding the result is inside the loop, so the answer's size counts in the time along with
    // the parse.
    std::string answer = json::encode(*r);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_ImportCurl40000WithAnswer)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::Recorder report;
  benchmark::RunSpecifiedBenchmarks(&report);
  struct Row {
    const char* name;
    const char* what;
    double goalMs;
  };
  // Only these three benchmarks have goals; the 40000-command import prints its time but no goal
  // row.
  const Row rows[] = {
      {"BM_OpenAPIJSON10MB", "import of a 10 MB OpenAPI JSON description", 300},
      {"BM_OpenAPIYAML5MB", "import of a 5 MB OpenAPI YAML description", 100},
      {"BM_Curl10000", "10000 curl commands parsed", 100},
  };
  for (const auto& r : rows)
    if (double s = report.seconds(r.name); s > 0) bench::goalRow(r.what, s * 1e3, "ms", true, r.goalMs);
  benchmark::Shutdown();
  return 0;
}

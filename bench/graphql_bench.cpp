// A large GraphQL schema: its introspection answer (a few MB) read into the
// schema record, written back as the API's JSON, printed as SDL and indexed
// for validation; the sum is what the back end adds to a schema fetch.
#include <benchmark/benchmark.h>

#include <memory>

// GCC 12 reports a false overlap in `literal + std::string` chains (its bug
// 105329); this generator is made of them.
#pragma GCC diagnostic ignored "-Wrestrict"

#include "goal.h"
#include "graphql/schema.h"
#include "graphql/validate.h"

using namespace quorbel;

namespace {

// The introspection JSON of a type reference written "[T!]!".
std::string refJSON(std::string_view t) {
  // '!' is peeled before '[', so "[T3!]!" becomes NON_NULL(LIST(NON_NULL(T3))), matching how
  // introspection nests wrappers.
  if (t.ends_with('!')) return R"({"kind":"NON_NULL","name":null,"ofType":)" + refJSON(t.substr(0, t.size() - 1)) + "}";
  if (t.starts_with('[')) return R"({"kind":"LIST","name":null,"ofType":)" + refJSON(t.substr(1, t.size() - 2)) + "}";
  // The kind follows the generator's own naming: the built-in scalars, the Kind enum, the F0 to
  // F99 input types, the Node interface, and objects for everything else.
  std::string kind = t == "Int" || t == "String" || t == "ID" || t == "Boolean" ? "SCALAR"
                     : t == "Kind"                                              ? "ENUM"
                     : t.starts_with('F')                                       ? "INPUT_OBJECT"
                     : t == "Node"                                              ? "INTERFACE"
                                                                                : "OBJECT";
  return R"({"kind":")" + kind + R"(","name":")" + std::string(t) + R"(","ofType":null})";
}

std::string arg(const std::string& name, const std::string& type, const char* def) {
  // Introspection gives a default as the text of a GraphQL value inside a JSON string, so "false"
  // is written as "\"false\"". No default is written as JSON null.
  std::string d = def ? json::encode(std::string(def)) : "null";
  return R"({"name":")" + name + R"(","description":null,"type":)" + refJSON(type) + R"(,"defaultValue":)" + d +
         R"(,"isDeprecated":false,"deprecationReason":null})";
}

std::string fieldJSON(const std::string& name, const std::string& type, const std::vector<std::string>& args,
                      const char* deprecation = nullptr) {
  std::string s = R"({"name":")" + name + R"(","description":"A field of the schema","args":[)";
  for (size_t i = 0; i < args.size(); ++i) s.append(i ? "," : "").append(args[i]);
  s.append(R"(],"type":)").append(refJSON(type));
  // A deprecation reason makes the field deprecated; without one it is not.
  s.append(deprecation ? R"(,"isDeprecated":true,"deprecationReason":")" + std::string(deprecation) + "\"}"
                       : R"(,"isDeprecated":false,"deprecationReason":null})");
  return s;
}

// The answer for `types` object types of seven fields each, as a server
// with such a schema gives it to the standard introspection query.
std::string introspectionJSON(int types) {
  std::string s =
      R"({"data":{"__schema":{"queryType":{"name":"Query"},"mutationType":null,"subscriptionType":null,"types":[)";
  auto t = [](int i) { return "T" + std::to_string(i); };
  // This collects the fields of the Query type, one t<i>(id: ID!) per object type, written after
  // the loop.
  std::string query;
  for (int i = 0; i < types; ++i) {
    s.append(R"({"kind":"OBJECT","name":")" + t(i) + R"(","description":"Type number )" + std::to_string(i) +
             R"(, one of many in a large schema","specifiedByURL":null,"fields":[)");
    s.append(fieldJSON("id", "ID!", {})).append(",");
    s.append(fieldJSON("name", "String", {arg("upper", "Boolean", "false"), arg("prefix", "String", nullptr)}))
        .append(",");
    s.append(fieldJSON("count", "Int!",
                       {arg("since", "Int", nullptr), arg("until", "Int", nullptr), arg("kind", "Kind", "A")}))
        .append(",");
    // next links each type to the following one, and the last wraps to T0. For 1500 types,
    // T1499.next is T0.
    s.append(fieldJSON("next", t((i + 1) % types), {})).append(",");
    // list refers seven types ahead, modulo the count. The filter argument cycles through F0 to
    // F99, the only input types defined below.
    s.append(fieldJSON("list", "[" + t((i + 7) % types) + "!]!",
                       {arg("first", "Int", "10"), arg("after", "String", nullptr),
                        arg("filter", "F" + std::to_string(i % 100), nullptr)}))
        .append(",");
    s.append(fieldJSON("tags", "[String!]", {}, "Use labels")).append(",");
    s.append(fieldJSON("labels", "[String!]!", {}));
    // Every object type implements Node; the Node entry below lists them all as its possible
    // types.
    s.append(R"(],"inputFields":null,"interfaces":[)" + refJSON("Node") +
             R"(],"enumValues":null,"possibleTypes":null},)");
    query.append(query.empty() ? "" : ",")
        .append(fieldJSON("t" + std::to_string(i), t(i), {arg("id", "ID!", nullptr)}));
  }
  // 100 input types, each with an Int, a String and a [Kind!] whose default "[A, B]" uses both
  // enum values.
  for (int i = 0; i < 100; ++i)
    s.append(R"({"kind":"INPUT_OBJECT","name":"F)" + std::to_string(i) +
             R"(","description":null,"specifiedByURL":null,"fields":null,"inputFields":[)" + arg("a", "Int", "1") +
             "," + arg("b", "String", nullptr) + "," + arg("c", "[Kind!]", "[A, B]") +
             R"(],"interfaces":null,"enumValues":null,"possibleTypes":null},)");
  s.append(R"({"kind":"OBJECT","name":"Query","description":null,"specifiedByURL":null,"fields":[)" + query +
           R"(],"inputFields":null,"interfaces":[],"enumValues":null,"possibleTypes":null},)");
  // The four built-in scalars the fields use are listed, since a server's introspection answer
  // includes them too.
  for (const char* scalar : {"ID", "String", "Int", "Boolean"})
    s.append(
        R"({"kind":"SCALAR","name":")" + std::string(scalar) +
        R"(","description":null,"specifiedByURL":null,"fields":null,"inputFields":null,"interfaces":null,"enumValues":null,"possibleTypes":null},)");
  // Kind has exactly A and B, the values the enum defaults above refer to.
  s.append(
      R"({"kind":"ENUM","name":"Kind","description":null,"specifiedByURL":null,"fields":null,"inputFields":null,"interfaces":null,"enumValues":[)"
      R"({"name":"A","description":null,"isDeprecated":false,"deprecationReason":null},)"
      R"({"name":"B","description":null,"isDeprecated":false,"deprecationReason":null}],"possibleTypes":null},)");
  s.append(R"({"kind":"INTERFACE","name":"Node","description":null,"specifiedByURL":null,"fields":[)" +
           fieldJSON("id", "ID!", {}) + R"(],"inputFields":null,"interfaces":[],"enumValues":null,"possibleTypes":[)");
  // Every generated object is a possible type of Node, in order and separated by commas.
  for (int i = 0; i < types; ++i) s.append(i ? "," : "").append(refJSON(t(i)));
  // This closes the types array and the schema. The directive list is empty.
  s.append(R"(]}],"directives":[]}}})");
  return s;
}

const std::string& bigAnswer() {
  // The answer is built once, on first use, and shared by all the benchmarks.
  static const std::string text = introspectionJSON(1500);
  return text;
}

// What the schema endpoint does with an answer: record, its JSON, SDL, index.
bool fetchWork(const std::string& text) {
  // This reads the answer into the record. If reading fails or the answer has no schema, the call
  // reports false, which bench::timed turns into a failed benchmark.
  auto answer = graphql::readIntrospection(text);
  if (!answer || !answer->schema) return false;
  // The schema is held by a shared pointer to const, so the Index below can share it without
  // copying.
  auto schema = std::make_shared<const graphql::Schema>(std::move(*answer->schema));
  std::string recordJSON = json::encode(*schema);
  std::string sdl = graphql::printSDL(*schema);
  graphql::Index index(schema);
  benchmark::DoNotOptimize(recordJSON.data());
  benchmark::DoNotOptimize(sdl.data());
  // Looking up Query checks that the index was built from the record.
  return index.type("Query") != nullptr;
}

void BM_ReadIntrospection(benchmark::State& state) {
  for (auto _ : state) {
    auto answer = graphql::readIntrospection(bigAnswer());
    benchmark::DoNotOptimize(answer);
  }
  // Bytes processed are reported per run, so the output also shows a read throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bigAnswer().size()));
}
BENCHMARK(BM_ReadIntrospection)->Unit(benchmark::kMillisecond);

void BM_PrintSDL(benchmark::State& state) {
  // The answer is read once outside the loop, so only the SDL printing is timed.
  auto schema = graphql::readIntrospection(bigAnswer());
  for (auto _ : state) {
    std::string sdl = graphql::printSDL(*schema->schema);
    benchmark::DoNotOptimize(sdl.data());
  }
}
BENCHMARK(BM_PrintSDL)->Unit(benchmark::kMillisecond);

void BM_SchemaFetchWork(benchmark::State& state) {
  // The median is kept under "fetch", which main reads for the goal row.
  bench::timed(state, "fetch", [] { return fetchWork(bigAnswer()); });
  state.counters["answer_MB"] = static_cast<double>(bigAnswer().size()) / 1e6;
}
// Five iterations are enough: each one is the full fetch work over the few-megabyte answer.
BENCHMARK(BM_SchemaFetchWork)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ValidateAgainstLargeSchema(benchmark::State& state) {
  auto answer = graphql::readIntrospection(bigAnswer());
  graphql::Index index(std::make_shared<const graphql::Schema>(std::move(*answer->schema)));
  // The query uses a variable, an argument on a nested field, and a selection through list and
  // next, so validation walks several types of the large schema.
  const std::string query = "query ($id: ID!) { t1(id: $id) { id name(upper: true) list(first: 2) { next { id } } } }";
  for (auto _ : state) {
    auto errors = graphql::validate(index, query, nullptr);
    benchmark::DoNotOptimize(errors);
  }
}
BENCHMARK(BM_ValidateAgainstLargeSchema)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();
  // Medians are kept in microseconds, so dividing by 1000 gives milliseconds. A missing or failed
  // fetch run leaves 0, and then no row is printed.
  double ms = bench::medians()["fetch"] / 1000;
  if (ms > 0) {
    std::printf("introspection answer: %.1f MB\n", static_cast<double>(bigAnswer().size()) / 1e6);
    // The goal is 300 ms for the whole fetch work: reading the record, writing its JSON, printing
    // the SDL and building the index.
    bench::goalRow("graphql schema of a few MB: record + SDL", ms, "ms", true, 300);
  }
}

// Introspection through the API against a graphql-js server (tests/peers/
// graphql_server.mjs), and the SDL printed from it against the server's own
// printSchema.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "json/value.h"
#include "support/node_peer.h"
#include "webapi/fixture.h"

using namespace quorbel;
using testing_support::NodePeer;

namespace {

// Joined text; GCC 12 warns falsely on a chain of + that starts with a literal.
std::string cat(std::initializer_list<std::string_view> parts) {
  // Appends every part in order with no separator, so callers supply all JSON punctuation
  // themselves.
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

// One Node peer serves every test in the suite, while each test starts the back end and defines a
// runtime variable named token, so requests can write "{{token}}" and get the real value as a send
// would.
class GraphQLSchemaTest : public testing_support::ServerTest {
 protected:
  // The peer is made once per suite, so its state, such as its hit counter and its kept answer for
  // /big, carries over between tests; without installed peers peer_ stays null and SetUp skips.
  static void SetUpTestSuite() {
    if (testing_support::nodePeersInstalled()) peer_ = new NodePeer("graphql_server.mjs");
  }
  // Deleting a null pointer does nothing, so this also runs when the peers were never installed.
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  // The skip comes first so peer_ is never dereferenced while null, and the variable is posted
  // only after start().
  void SetUp() override {
    if (!peer_) GTEST_SKIP() << "the npm test peers are not installed (scripts/deps.sh)";
    ASSERT_TRUE(peer_->ready());
    start();
    // The token reaches the request through a variable, as in a send.
    ASSERT_EQ(post("/api/variables", R"({"runtime":[{"enabled":true,"key":"token","value":"s3cret"}]})").status, 204);
  }

  // appendString quotes and escapes the URL and the token, so "{{token}}" reaches the back end as
  // literal text to substitute. For path "/graphql" and token "wrong" this yields
  // {"method":"GET","url":"<base>/graphql","auth":{"type":"bearer","bearerToken":"wrong"}}.
  static std::string requestJSON(const std::string& path, const std::string& token) {
    std::string r = R"({"method":"GET","url":)";
    json::appendString(r, peer_->base() + path);
    r.append(R"(,"auth":{"type":"bearer","bearerToken":)");
    json::appendString(r, token);
    return r.append("}}");
  }
  // With refresh the body closes with ,"refresh":true} and otherwise with a bare }, so the wrapper
  // stays one valid JSON object either way.
  testing_support::HttpResult schema(const std::string& path, const std::string& token = "{{token}}",
                                     bool refresh = false) {
    return post("/api/graphql/schema",
                cat({R"({"request":)", requestJSON(path, token), refresh ? R"(,"refresh":true})" : "}"}));
  }
  // Goes straight to the peer, bypassing the back end, so its answers (/sdl, /hits, /big-sdl) are
  // the reference the back end is compared against.
  static std::string peerGet(const std::string& path) {
    return testing_support::request(peer_->port(), "GET", path).body;
  }
  // String members come back as their raw text and other kinds as compact sorted JSON, so a false
  // boolean gives "false". An unparsable body or an absent key gives "<key missing>", which makes
  // a comparison fail with readable text instead of crashing.
  static std::string member(const std::string& body, const char* key) {
    auto v = json::parseValue(body);
    if (!v || !v->find(key)) return cat({"<", key, " missing>"});
    const json::Value* m = v->find(key);
    return m->kind == json::Kind::String ? std::string(m->text()) : json::writeSorted(*m, false);
  }

  static NodePeer* peer_;
};
NodePeer* GraphQLSchemaTest::peer_ = nullptr;

}  // namespace

// The SDL must match the peer's own printSchema byte for byte, and the peer must also accept that
// SDL when it builds a schema from it.
TEST_F(GraphQLSchemaTest, SDLPrintsAsTheServersPrintSchema) {
  auto r = schema("/graphql");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string sdl = member(r.body, "sdl");
  EXPECT_EQ(sdl, peerGet("/sdl"));
  auto built = testing_support::request(peer_->port(), "POST", "/build", sdl);
  EXPECT_EQ(built.status, 200) << built.body;
  EXPECT_EQ(member(r.body, "legacy"), "false");

  // The record: type references as written, defaults as literals, deprecations.
  auto answer = json::parseValue(r.body);
  ASSERT_TRUE(answer.has_value());
  const json::Value* s = answer->find("schema");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(json::writeSorted(*s->find("queryType"), false), "\"Query\"");
  const json::Value* user = nullptr;
  // Items with no keys are skipped before find("name"), whose result is dereferenced unchecked.
  for (const auto& t : s->find("types")->items())
    if (t.keys().size() && t.find("name")->text() == "User") user = &t;
  ASSERT_NE(user, nullptr);
  json::Value u = *user;
  // Index 3 depends on the order in which the peer declares User's fields. Types are written forms
  // such as "[User!]!" and defaults are literal text such as "10" and "[PUBLIC]".
  const json::Value& friends = u.find("fields")->items()[3];
  EXPECT_EQ(
      json::writeSorted(friends, false),
      R"({"args":[{"defaultValue":"10","deprecationReason":null,"description":null,"isDeprecated":false,"name":"first","type":"Int"},)"
      R"({"defaultValue":null,"deprecationReason":null,"description":null,"isDeprecated":false,"name":"order","type":"Order"},)"
      R"({"defaultValue":"[PUBLIC]","deprecationReason":null,"description":null,"isDeprecated":false,"name":"visibility","type":"[Visibility!]!"}],)"
      R"("deprecationReason":null,"description":null,"isDeprecated":false,"name":"friends","type":"[User!]!"})");
  EXPECT_EQ(json::writeSorted(*u.find("interfaces"), false), R"(["Entity","Node"])");
}

// A subscription's ws:// endpoint is asked for its schema over HTTP.
TEST_F(GraphQLSchemaTest, WebSocketEndpointsAreAskedOverHTTP) {
  auto r = post("/api/graphql/schema",
                cat({R"({"refresh":true,"request":{"protocol":"graphql-ws","url":"ws://127.0.0.1:)",
                     std::to_string(peer_->port()), R"(/graphql","auth":{"type":"bearer","bearerToken":"s3cret"}}})"}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(member(r.body, "sdl"), peerGet("/sdl"));
}

// A wrong token makes the peer refuse, and its message comes back wrapped after "introspection
// failed:" with status 502.
TEST_F(GraphQLSchemaTest, AuthIsTheSendsAndKeysTheCache) {
  auto denied = schema("/graphql", "wrong");
  EXPECT_EQ(denied.status, 502);
  EXPECT_EQ(denied.body, "{\"error\":\"introspection failed: Unauthorized: bearer token required\"}\n");

  // The cache is the process's: earlier tests may have filled it.
  auto first = schema("/graphql", "{{token}}", true);
  // refresh guarantees a real fetch, so "cached" is false whatever earlier tests stored.
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(member(first.body, "cached"), "false");
  // The hit count is read after the first fetch; the unchanged count after the second proves the
  // cache answered without contacting the peer.
  std::string hits = peerGet("/hits");
  auto again = schema("/graphql");
  EXPECT_EQ(member(again.body, "cached"), "true");
  EXPECT_EQ(member(again.body, "schemaKey"), member(first.body, "schemaKey"));
  EXPECT_EQ(member(again.body, "sdl"), member(first.body, "sdl"));
  EXPECT_EQ(peerGet("/hits"), hits);
  // The key is a hash, never the secret.
  EXPECT_EQ(member(first.body, "schemaKey").size(), 64u);
  EXPECT_EQ(first.body.find("s3cret"), std::string::npos);

  auto refreshed = schema("/graphql", "{{token}}", true);
  EXPECT_EQ(member(refreshed.body, "cached"), "false");
  // A refresh makes exactly one more introspection request to the peer.
  EXPECT_EQ(std::stoi(peerGet("/hits")), std::stoi(hits) + 1);
  // Another identity is another entry: the wrong token is not served the cached schema.
  EXPECT_EQ(schema("/graphql", "wrong").status, 502);
}

TEST_F(GraphQLSchemaTest, FailuresAreClearAndOldServersGetTheLegacyQuery) {
  // This endpoint leads the back end to the legacy query, which the "legacy" member reports as
  // true.
  auto legacy = schema("/legacy");
  ASSERT_EQ(legacy.status, 200) << legacy.body;
  EXPECT_EQ(member(legacy.body, "legacy"), "true");
  // Without isRepeatable and specifiedByURL those parts are missing; the rest is there.
  std::string sdl = member(legacy.body, "sdl");
  EXPECT_NE(
      sdl.find(
          "directive @cached(\n  \"\"\"Seconds to keep\"\"\"\n  ttl: Int = 60\n  scope: Visibility = PUBLIC\n) on "),
      std::string::npos)
      << sdl;
  EXPECT_NE(sdl.find("\nscalar Date\n"), std::string::npos);

  struct Case {
    std::string path, error;
  };
  // /closed refuses every introspection field: the first three messages are joined with "; " and
  // the rest are only counted. /html shows status, content type and the quoted body.
  const Case cases[] = {
      {"/closed",
       "introspection failed: GraphQL introspection has been disabled, but the requested query contained the field "
       "\"__schema\".; GraphQL introspection has been disabled, but the requested query contained the field "
       "\"queryType\".; GraphQL introspection has been disabled, but the requested query contained the field "
       "\"mutationType\". (and 31 more)"},
      {"/html",
       "introspection: the server answered status 200 (text/html), not a GraphQL JSON answer: "
       "\"<html><body>Welcome</body></html>\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = schema(c.path);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(member(r.body, "error"), c.error);
  }
  // Port 1 on loopback is not listened on, so the connection fails; only the prefix is checked
  // because the system's error text varies.
  auto refused = post("/api/graphql/schema", R"({"request":{"method":"POST","url":"http://127.0.0.1:1/graphql"}})");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body.rfind("{\"error\":\"introspection: ", 0), 0u) << refused.body;
}

TEST_F(GraphQLSchemaTest, ValidateByKeyOrByRequest) {
  auto r = schema("/graphql");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string key = member(r.body, "schemaKey");
  std::string query =
      R"("query Q($v: [Visibility!]!) {\n  me { name(upper: 1) friends(visibility: $v) { id } }\n  search { __typename }\n}")";
  auto byKey =
      post("/api/graphql/validate",
           cat({R"({"schemaKey":")", key, R"(","query":)", query, R"(,"variables":"{\"v\": [\"SECRET\"]}"})"}));
  ASSERT_EQ(byKey.status, 200) << byKey.body;
  EXPECT_EQ(
      member(byKey.body, "errors"),
      R"([{"column":9,"line":1,"message":"Variable \"$v\" got invalid value \"SECRET\" at \"v[0]\"; Value \"SECRET\" does not exist in \"Visibility\" enum."},)"
      R"({"column":20,"line":2,"message":"Expected value of type \"Boolean\", found 1; Boolean cannot represent a non boolean value: 1"},)"
      R"({"column":3,"line":3,"message":"Field \"search\" argument \"text\" of type \"String!\" is required, but it was not provided."}])");

  // Validating by request resolves to the cached schema, so the answer carries the same key as the
  // fetch and nothing but an empty error list.
  auto byRequest = post("/api/graphql/validate",
                        cat({R"({"request":)", requestJSON("/graphql", "{{token}}"), R"(,"query":"{ me { id } }"})"}));
  ASSERT_EQ(byRequest.status, 200) << byRequest.body;
  EXPECT_EQ(byRequest.body, cat({R"({"schemaKey":")", key, R"(","errors":[]})", "\n"}));

  auto unknown = post("/api/graphql/validate", R"({"schemaKey":"nope","query":"{ a }"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"error\":\"no schema under schemaKey \\\"nope\\\"; fetch it again\"}\n");
  // 10 << 20 is 10485760 'x' characters in one string argument; the answer is still 200 and
  // reports the size limit as a validation error, not as a failed request.
  auto huge =
      post("/api/graphql/validate",
           cat({R"({"schemaKey":")", key, R"(","query":"{ a(x: \")", std::string(10 << 20, 'x'), R"(\") }"})"}));
  ASSERT_EQ(huge.status, 200);
  EXPECT_NE(huge.body.find("document is larger than"), std::string::npos);
}

namespace {

// CPU seconds of this process (the back end and the test's client) so far.
double cpuSeconds() {
  // User and system time are summed separately for seconds and microseconds: 1 s 600000 µs plus 0
  // s 500000 µs gives 1 + 1.1 = 2.1 s.
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// A schema of a few MB of introspection JSON, end to end; the time is
// printed, not asserted: wall time, and the CPU time of the back end with
// the client (on a loaded machine the wall time is mostly waiting).
TEST_F(GraphQLSchemaTest, LargeSchemaEndToEnd) {
  // The first fetch lets the server compute its answer, which it keeps.
  std::string body = cat({R"({"request":{"method":"POST","url":")", peer_->base(), R"(/big"},"refresh":true})"});
  // Both posts carry refresh, so the timed one also fetches from the peer, but the peer answers
  // from what it kept and the time covers transfer and the back end's work, not the peer's
  // computation.
  ASSERT_EQ(post("/api/graphql/schema", body).status, 200);
  // Wall and CPU clocks bracket only the second post.
  auto start = std::chrono::steady_clock::now();
  double cpuStart = cpuSeconds();
  auto r = post("/api/graphql/schema", body);
  double cpuMs = (cpuSeconds() - cpuStart) * 1000;
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  std::string sdl = member(r.body, "sdl");
  // The SDL is compared with the peer's own print of the same large schema before the timings are
  // printed.
  EXPECT_EQ(sdl, peerGet("/big-sdl"));
  std::printf("large schema: %zu bytes of answer, %zu of SDL, %.1f ms end to end (%.1f ms of CPU)\n", r.body.size(),
              sdl.size(), ms, cpuMs);
}

// The mock on its own listener, over real sockets: limits, the API that
// starts and stops mocks, history replay, and an independent OpenAPI mock
// tool as an oracle.

#include <gtest/gtest.h>

#include <fstream>

#include "mock/mock.h"
#include "support/beast_server.h"
#include "support/client.h"
#include "support/eventually.h"
#include "support/json.h"
#include "support/node_peer.h"
#include "support/tempdir.h"
#include "support/ws_client.h"
#include "webapi/fixture.h"

using namespace quorbel;
using testing_support::HttpResult;
using testing_support::parsed;

namespace {

constexpr std::string_view kPets = R"(openapi: 3.0.3
info: {title: Pets, version: "1"}
paths:
  /pets:
    get:
      parameters:
        - {name: limit, in: query, required: true, schema: {type: integer, minimum: 1, maximum: 50}}
      responses:
        "200":
          description: pets
          content: {application/json: {schema: {type: array, items: {$ref: '#/components/schemas/Pet'}}}}
    post:
      requestBody:
        required: true
        content: {application/json: {schema: {$ref: '#/components/schemas/NewPet'}}}
      responses:
        "201":
          description: made
          content: {application/json: {schema: {$ref: '#/components/schemas/Pet'}}}
  /pets/mine:
    get:
      responses:
        "200": {description: mine, content: {application/json: {example: {id: 1, name: Rex, kind: dog}}}}
  /pets/{id}:
    get:
      parameters: [{name: id, in: path, required: true, schema: {type: integer}}]
      responses:
        "200":
          description: one
          content:
            application/json:
              examples:
                rex: {value: {id: 1, name: Rex, kind: dog}}
                tom: {value: {id: 2, name: Tom, kind: cat}}
        "404":
          description: none
          content: {application/json: {example: {message: no such pet}}}
components:
  schemas:
    Pet:
      type: object
      required: [id, name, kind]
      properties:
        id: {type: integer, minimum: 1}
        name: {type: string, minLength: 1}
        kind: {type: string, enum: [dog, cat]}
        born: {type: string, format: date}
    NewPet:
      type: object
      required: [name, kind]
      additionalProperties: false
      properties:
        name: {type: string}
        kind: {type: string, enum: [dog, cat]}
)";

// Builds a shared, immutable mock from kPets with the given behaviour options. The parse result is
// checked with EXPECT, so the calling test is marked failed if the description does not load.
std::shared_ptr<const mock::Mock> petsMock(mock::Options opts = {}) {
  auto routes = mock::fromOpenAPI(kPets);
  EXPECT_TRUE(routes.has_value());
  return std::make_shared<const mock::Mock>(std::move(*routes), opts);
}

// Reads one member as text. Strings come back unquoted, and any other kind is written as compact
// sorted JSON, so the number 422 compares as "422". A missing key gives "".
std::string field(const json::Value& v, const char* key) {
  const json::Value* f = v.find(key);
  return f ? (f->kind == json::Kind::String ? std::string(f->text()) : json::writeSorted(*f, false)) : "";
}

uint16_t portOf(const std::string& url) { return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))); }

}  // namespace

TEST(MockServer, ServesLogsAndRefusesWhatIsOverItsLimits) {
  std::mutex mu;
  std::vector<mock::RequestLog> logs;
  // 1 << 20 is a 1,048,576-byte body limit, the one the 413 cases below cross. The log callback
  // and the test body can run on different threads, so every access to logs goes through mu.
  mock::Server server(
      petsMock(), {.MaxBodyBytes = 1 << 20},
      [&](const mock::RequestLog& l) {
        std::lock_guard lock(mu);
        logs.push_back(l);
      },
      "m1");
  ASSERT_TRUE(server.start());
  uint16_t port = server.port();

  auto r = testing_support::request(port, "GET", "/pets/7");
  EXPECT_EQ(r.status, 200);
  // /pets/{id} has only named examples, and "Rex" belongs to the first of them, rex, which is what
  // a request without a Prefer header gets.
  EXPECT_EQ(field(parsed(r.body), "name"), "Rex");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The response can reach the client before the log callback has run, so the test polls for the
  // first entry instead of reading logs at once.
  ASSERT_TRUE(testing_support::eventually([&] {
    std::lock_guard lock(mu);
    return !logs.empty();
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(logs[0].MockID, "m1");
    EXPECT_EQ(logs[0].Method, "GET");
    EXPECT_EQ(logs[0].Path, "/pets/7");
    // Route is the matched template from the description, not the concrete path: /pets/7 logs as
    // "GET /pets/{id}".
    EXPECT_EQ(logs[0].Route, "GET /pets/{id}");
    EXPECT_EQ(logs[0].Status, 200);
  }

  // A 1 GiB body is refused by its Content-Length before any of it is sent.
  testing_support::Conn big(port);
  // Only the head is sent. If the server waited for the declared body, the read would hang, so a
  // prompt 413 shows the decision comes from Content-Length alone.
  big.send("POST /pets HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n");
  auto refused = big.read();
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "{\"error\":\"request body too large\"}\n");

  // A chunked body is counted while it arrives.
  testing_support::Conn chunked(port);
  chunked.send("POST /pets HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string chunk(64 * 1024, 'x');
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  // The size line is hex, so 65536 prints as "10000". 17 chunks of 64 KiB make 1,114,112 bytes,
  // just past the 1,048,576 limit, where 16 would sit exactly at it. No closing zero-size chunk is
  // ever sent, so the 413 must come while the body is still arriving.
  for (int i = 0; i < 17; ++i) chunked.send(size + chunk + "\r\n");
  EXPECT_EQ(chunked.read().status, 413);

  // A header over the limit, and hostile targets: answered, the server lives on.
  testing_support::Conn header(port);
  header.send("GET /pets HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n");
  // The single 70 KiB header value is refused with 431 rather than by dropping the connection.
  EXPECT_EQ(header.read().status, 431);
  for (std::string target :
       {"/../../etc/passwd", "/pets/%00%ff", "*", "http://evil.test/pets/mine", "/pets/mine?%zz=%"}) {
    SCOPED_TRACE(target);
    testing_support::Conn c(port);
    c.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto answer = c.read();
    // Any of the three statuses passes. What matters is that each target gets an HTTP answer, and
    // the plain request after the loop proves the server still serves.
    EXPECT_TRUE(answer.status == 404 || answer.status == 400 || answer.status == 200) << answer.status;
  }
  EXPECT_EQ(testing_support::request(port, "GET", "/pets/mine").status, 200);
}

TEST(MockServer, APortInUseIsAClearError) {
  mock::Server first(petsMock(), {}, nullptr);
  ASSERT_TRUE(first.start());
  // The second server asks for the first one's port outright. start() then returns an error value
  // whose message names both the port and the default host 127.0.0.1.
  mock::Server second(petsMock(), {.Port = first.port()}, nullptr);
  auto st = second.start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "port " + std::to_string(first.port()) + " on 127.0.0.1 is already in use");
  mock::Server elsewhere(petsMock(), {.Host = "not-an-address"}, nullptr);
  // A host that is not an address fails at start(), not at construction.
  EXPECT_FALSE(elsewhere.start());
}

TEST(MockServer, LatencyWaitsWithoutHoldingAThread) {
  // One I/O thread and 50 requests of 200 ms each: waited one after the
  // other they would take 10 s.
  mock::Server slow(petsMock({.DelayMs = 200}), {.IOThreads = 1}, nullptr);
  // DelayMs sits on the mock, IOThreads on the server; with a single I/O thread, overlapping
  // delays can only come from waits that do not block it.
  ASSERT_TRUE(slow.start());
  std::vector<std::unique_ptr<testing_support::Conn>> conns;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    conns.push_back(std::make_unique<testing_support::Conn>(slow.port()));
    // All 50 requests are written before any response is read, so they are pending on the server
    // at the same time.
    conns.back()->send("GET /pets/mine HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& c : conns) EXPECT_EQ(c->read().status, 200);
  // The 5 s bound is half of the 10 s a one-at-a-time wait would need, so passing means the delays
  // overlapped.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

class MockApiTest : public testing_support::ServerTest {};

TEST_F(MockApiTest, StartListStopAndAnnounce) {
  start();
  testing_support::WsClient events(port_, "/api/events");
  ASSERT_TRUE(events.ok());
  // Waits until the hub has registered the socket, so the mock:request event published later is
  // not sent before anyone listens.
  ASSERT_TRUE(testing_support::eventually([&] { return backend_->hub.clientCount() == 1; }));

  std::string text;
  // appendString writes kPets as a quoted, escaped JSON string, ready to splice into the request
  // body as the value of "text".
  json::appendString(text, kPets);
  auto started =
      post("/api/mocks", R"({"source":{"kind":"openapi","text":)" + text + R"(},"options":{"validate":true}})");
  ASSERT_EQ(started.status, 201) << started.body;
  auto info = parsed(started.body);
  std::string id = field(info, "id");
  std::string url = field(info, "url");
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  uint16_t mockPort = portOf(url);

  // limit=0 breaks the description's minimum of 1. With validate on, the mock answers 422 instead
  // of a generated pet list.
  auto r = testing_support::request(mockPort, "GET", "/pets?limit=0");
  EXPECT_EQ(r.status, 422);
  auto [event, ec] = events.read();
  ASSERT_FALSE(ec);
  auto e = parsed(event);
  EXPECT_EQ(field(e, "type"), "mock:request");
  json::Value payload = *e.find("payload");
  EXPECT_EQ(field(payload, "mockId"), id);
  EXPECT_EQ(field(payload, "method"), "GET");
  // The event carries the path without its query and the status as a number, which field() renders
  // as "422".
  EXPECT_EQ(field(payload, "path"), "/pets");
  EXPECT_EQ(field(payload, "status"), "422");
  EXPECT_EQ(field(payload, "route"), "GET /pets");

  // The listing holds exactly the one mock started above, identified by the id returned on
  // creation.
  auto list = parsed(get("/api/mocks").body);
  ASSERT_EQ(list.items().size(), 1u);
  EXPECT_EQ(field(list.items()[0], "id"), id);

  // The same port again: a clear conflict.
  auto again = post("/api/mocks",
                    R"({"source":{"kind":"openapi","text":)" + text + R"(},"port":)" + std::to_string(mockPort) + "}");
  // Asking the API for a port a running mock holds maps the server's start failure to 409 with the
  // same message.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(field(parsed(again.body), "error"), "port " + std::to_string(mockPort) + " on 127.0.0.1 is already in use");

  // Five bodies, each refused with 400 and its own message: an unknown kind, description text with
  // no version, an unknown collection id, a failureRate outside 0 to 1, and a port above 65535.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"source":{"kind":"ftp"}})", "source kind must be \"openapi\", \"collection\" or \"history\""},
      {R"({"source":{"kind":"openapi","text":"{}"}})", "no \"openapi\" or \"swagger\" version"},
      {R"({"source":{"kind":"collection","collectionId":"nope"}})", "no collection with id \"nope\""},
      {R"({"source":{"kind":"history"},"options":{"failureRate":3}})", "failureRate must be from 0 to 1"},
      {R"({"source":{"kind":"history"},"port":70000})", "port must be from 0 to 65535"},
  };
  for (const auto& [body, message] : bad) {
    SCOPED_TRACE(body);
    auto answer = post("/api/mocks", body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(field(parsed(answer.body), "error"), message);
  }

  // DELETE stops the mock, so its port then refuses connections, and a second DELETE of the same
  // id is 404.
  EXPECT_EQ(del("/api/mocks/" + id).status, 204);
  EXPECT_FALSE(testing_support::Conn(mockPort).ok());
  EXPECT_EQ(del("/api/mocks/" + id).status, 404);
}

TEST_F(MockApiTest, MocksStopWithTheBackEnd) {
  start();
  auto started = post("/api/mocks", R"({"source":{"kind":"history"}})");
  ASSERT_EQ(started.status, 201) << started.body;
  uint16_t mockPort = portOf(field(parsed(started.body), "url"));
  // A history with nothing recorded has no routes, so any path gets 404.
  EXPECT_EQ(testing_support::request(mockPort, "GET", "/anything").status, 404);
  // Closing the back end must also stop every mock it started, which the refused connection below
  // confirms.
  ASSERT_TRUE(backend_->Close());
  EXPECT_FALSE(testing_support::Conn(mockPort).ok());
}

TEST_F(MockApiTest, HistoryReplaysARecordedSessionOffline) {
  start();
  struct Recorded {
    std::string target;
    int status;
    std::string body;
  };
  std::vector<Recorded> recorded;
  {
    httpx::testing::BeastServer origin(false);
    for (std::string target : {"/login", "/bytes?n=5", "/bytes?n=7", "/me", "/empty"}) {
      // Each execution its own id: the history keeps one row per response id.
      auto sent = post("/api/http/send", R"({"execId":"x)" + std::to_string(recorded.size()) +
                                             R"(","request":{"method":"GET","url":")" + origin.url(target) + R"("}})");
      ASSERT_EQ(sent.status, 200) << sent.body;
      auto resp = parsed(sent.body);
      // Status and body text, as the back end reported them, become what the replay must return.
      recorded.push_back({target, std::stoi(field(resp, "status")), field(resp, "bodyText")});
    }
  }  // the origin is gone

  auto started = post("/api/mocks", R"({"source":{"kind":"history"}})");
  ASSERT_EQ(started.status, 201) << started.body;
  uint16_t mockPort = portOf(field(parsed(started.body), "url"));
  for (const auto& rec : recorded) {
    SCOPED_TRACE(rec.target);
    auto r = testing_support::request(mockPort, "GET", rec.target);
    EXPECT_EQ(r.status, rec.status);
    EXPECT_EQ(r.body, rec.body);
  }
  EXPECT_EQ(testing_support::request(mockPort, "GET", "/login").header("Content-Type"), "application/json");
  // The query takes part in matching: /bytes was recorded only with n=5 and n=7, so n=6 is 404.
  EXPECT_EQ(testing_support::request(mockPort, "GET", "/bytes?n=6").status, 404);

  // A search narrows what is replayed.
  auto narrowed = post("/api/mocks", R"({"source":{"kind":"history","search":"bytes"}})");
  ASSERT_EQ(narrowed.status, 201) << narrowed.body;
  uint16_t narrowPort = portOf(field(parsed(narrowed.body), "url"));
  EXPECT_EQ(testing_support::request(narrowPort, "GET", "/bytes?n=5").body, "aaaaa");
  EXPECT_EQ(testing_support::request(narrowPort, "GET", "/login").status, 404);
}

TEST_F(MockApiTest, ACollectionsSavedExamplesAreServed) {
  start();
  auto saved = post("/api/collections", R"({"id":"c1","name":"Shop","requests":[
    {"id":"r1","name":"Item","method":"GET","url":"{{baseUrl}}/items/{{id}}",
     "examples":[{"name":"found","status":200,"headers":[{"enabled":true,"key":"Content-Type","value":"application/json"}],
                  "body":"{\"id\":\"{{request.path.id}}\"}"},
                 {"name":"gone","status":410,"body":"gone"}]},
    {"id":"r2","name":"No examples","method":"GET","url":"{{baseUrl}}/other"}]})");
  ASSERT_EQ(saved.status, 204) << saved.body;
  auto collections = get("/api/collections").body;
  EXPECT_NE(collections.find("\"examples\":[{\"name\":\"found\""), std::string::npos);
  // The listing keeps r1's examples and gives r2, which has none, no empty examples array.
  EXPECT_EQ(collections.find("\"examples\":[]"), std::string::npos);

  auto started = post("/api/mocks", R"({"source":{"kind":"collection","collectionId":"c1"}})");
  ASSERT_EQ(started.status, 201) << started.body;
  uint16_t mockPort = portOf(field(parsed(started.body), "url"));
  // The {{baseUrl}} prefix is not part of the route, and {{id}} acts as a path parameter. That is
  // why /items/9 matches and {{request.path.id}} in the example body becomes 9.
  auto found = testing_support::request(mockPort, "GET", "/items/9");
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body, R"({"id":"9"})");
  // A Prefer header naming an example picks it by name, here the 410 one.
  EXPECT_EQ(testing_support::request(mockPort, "GET", "/items/9", "", {{"Prefer", "example=gone"}}).status, 410);
  // r2 has no saved examples, so the mock has nothing to serve for /other and answers 404.
  EXPECT_EQ(testing_support::request(mockPort, "GET", "/other").status, 404);
}

// An OpenAPI mock tool from npm serves the same description; both must
// agree on the status, and each body must fit (or not) the response schema
// alike.
TEST(MockOracle, AgreesWithAnIndependentMockTool) {
  if (!testing_support::nodePeersInstalled()) GTEST_SKIP() << "npm test peers are not installed";
  testing_support::TempDir tmp;
  std::string file = tmp / "pets.yaml";
  std::ofstream(file) << kPets;
  // The npm peer reads the same YAML from a temporary file, so both mocks serve identical text.
  testing_support::NodePeer prism("prism.mjs", {file});
  ASSERT_TRUE(prism.ready());
  auto routes = mock::fromOpenAPI(kPets);
  ASSERT_TRUE(routes.has_value());
  // Description is taken before *routes is moved into the mock. It is dereferenced later so
  // validate can resolve the $ref in the hand-built schemas.
  auto description = routes->Description;
  mock::Server ours(std::make_shared<const mock::Mock>(std::move(*routes), mock::Options{.Validate = true}), {},
                    nullptr);
  ASSERT_TRUE(ours.start());

  // Hand-built schemas: a $ref to Pet, and an array of those refs, matching the success responses
  // of /pets/{id}, /pets/mine and GET /pets.
  json::Value petRef = json::Value::object();
  petRef.set("$ref", json::Value::string("#/components/schemas/Pet"));
  json::Value pets = json::Value::object();
  pets.set("type", json::Value::string("array"));
  pets.set("items", petRef);
  const std::vector<std::pair<std::string, std::string>> jsonType = {{"Content-Type", "application/json"}};
  struct Case {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    const json::Value* schema;  // what a success body must fit; null: none
  };
  // The cases cover a valid, missing, non-integer and too-large limit, a non-integer path id,
  // Prefer choosing a status and an example, a valid new pet, a bad enum, an extra property, a
  // missing required name, a method the path lacks, and an unknown path. Only cases expected to
  // succeed carry a schema.
  const Case cases[] = {
      {"GET", "/pets?limit=3", "", {}, &pets},
      {"GET", "/pets", "", {}, nullptr},
      {"GET", "/pets?limit=abc", "", {}, nullptr},
      {"GET", "/pets?limit=51", "", {}, nullptr},
      {"GET", "/pets/mine", "", {}, &petRef},
      {"GET", "/pets/7", "", {}, &petRef},
      {"GET", "/pets/seven", "", {}, nullptr},
      {"GET", "/pets/7", "", {{"Prefer", "code=404"}}, nullptr},
      {"GET", "/pets/7", "", {{"Prefer", "example=tom"}}, &petRef},
      {"POST", "/pets", R"({"name":"Rex","kind":"dog"})", jsonType, &petRef},
      {"POST", "/pets", R"({"name":"Rex","kind":"cow"})", jsonType, nullptr},
      {"POST", "/pets", R"({"name":"Rex","kind":"dog","extra":1})", jsonType, nullptr},
      {"POST", "/pets", R"({"kind":"dog"})", jsonType, nullptr},
      {"DELETE", "/pets/mine", "", {}, nullptr},
      {"GET", "/cats", "", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    HttpResult mine = testing_support::request(ours.port(), c.method, c.target, c.body, c.headers);
    HttpResult theirs = testing_support::request(prism.port(), c.method, c.target, c.body, c.headers);
    // Only statuses are compared between the two tools. Bodies are never compared with each other,
    // only each against the schema on its own.
    EXPECT_EQ(mine.status, theirs.status) << "ours: " << mine.body << "\nprism: " << theirs.body;
    if (!c.schema) continue;
    for (const auto* r : {&mine, &theirs}) {
      std::vector<mock::Problem> problems;
      // validate appends one Problem per mismatch under the "body" label, so an empty vector means
      // the body fits the schema.
      mock::validate(*description, c.schema, parsed(r->body), "body", problems);
      EXPECT_TRUE(problems.empty()) << r->body;
    }
  }
}

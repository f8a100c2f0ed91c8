// The mock's behaviour without sockets: matching, generated bodies,
// validation and the knobs, through Mock::answer.

#include <gtest/gtest.h>

#include <set>

#include "mock/mock.h"
#include "support/json.h"
#include "support/servers.h"

using namespace quorbel;
using testing_support::parsed;

namespace {

constexpr std::string_view kUsers = R"(openapi: 3.0.3
info: {title: Users, version: "1"}
paths:
  /users:
    get:
      parameters:
        - {name: limit, in: query, required: true, schema: {type: integer, minimum: 1, maximum: 100}}
        - {name: sort, in: query, schema: {type: string, enum: [name, age]}}
        - {name: X-Tenant, in: header, required: true, schema: {type: string}}
      responses:
        "200":
          description: users
          content:
            application/json:
              schema: {type: array, items: {$ref: '#/components/schemas/User'}}
    post:
      requestBody:
        required: true
        content:
          application/json:
            schema: {$ref: '#/components/schemas/NewUser'}
      responses:
        "201":
          description: made
          content: {application/json: {schema: {$ref: '#/components/schemas/User'}}}
  /users/me:
    get:
      responses:
        "200": {description: me, content: {application/json: {example: {id: 1, name: me}}}}
  /users/{id}:
    get:
      parameters: [{name: id, in: path, required: true, schema: {type: integer}}]
      responses:
        "404":
          description: none
          content: {application/json: {example: {error: missing}}}
        "200":
          description: one
          content:
            application/json:
              examples:
                ada: {value: {id: 1, name: "Ada {{request.path.id}}"}}
                bob: {value: {id: 2, name: "Bob {{request.query.q}}"}}
  /users/{id}/posts:
    get:
      responses: {"200": {description: posts, content: {application/json: {schema: {type: array, items: {type: string}}}}}}
  /files/{name}.json:
    get:
      responses: {"200": {description: file, content: {text/plain: {example: file}}}}
components:
  schemas:
    User:
      type: object
      required: [id, name]
      properties:
        id: {type: integer, minimum: 1}
        name: {type: string, minLength: 2}
        email: {type: string, format: email}
        role: {type: string, enum: [admin, user]}
        friends: {type: array, items: {$ref: '#/components/schemas/User'}}
    NewUser:
      type: object
      required: [name]
      additionalProperties: false
      properties:
        name: {type: string}
        role: {type: string, enum: [admin, user]}
        age: {type: integer, minimum: 0}
)";

// A mock over kUsers with the given options; tests that need other knobs call it again for a fresh
// mock.
mock::Mock usersMock(mock::Options opts = {}) {
  auto routes = mock::fromOpenAPI(kUsers);
  EXPECT_TRUE(routes.has_value()) << routes.error().message;
  return mock::Mock(std::move(*routes), opts);
}

// One request as the tests write it: method defaults to GET, and target holds the path and query
// together.
struct Call {
  std::string method = "GET";
  std::string target;
  mock::Headers headers = {};
  std::string body = {};
};

// Splits the target at its first '?': the path is what comes before it and the query what comes
// after, without the '?'. With no '?', substr(0, npos) keeps the whole target as the path and the
// query is empty.
mock::Outgoing call(const mock::Mock& m, const Call& c) {
  size_t q = c.target.find('?');
  std::string path = c.target.substr(0, q);
  std::string query = q == std::string::npos ? "" : c.target.substr(q + 1);
  // The request holds the address of c.headers, so it is only valid while c is; answer is called
  // at once.
  return m.answer({c.method, path, query, &c.headers, c.body});
}

// The first header whose name matches exactly, case included. Absent and empty headers both give
// an empty string.
std::string headerOf(const mock::Outgoing& out, std::string_view name) {
  for (const auto& [k, v] : out.Headers)
    if (k == name) return v;
  return {};
}

// The schema under #/components/schemas/name of a description.
const json::Value* component(const convert::OpenAPIDescription& d, const std::string& name) {
  // A $ref object built on the spot, so the lookup goes through the description's own reference
  // resolution.
  json::Value ref = json::Value::object();
  ref.set("$ref", json::Value::string("#/components/schemas/" + name));
  return d.resolve(&ref);
}

}  // namespace

// Route is empty when nothing matched, and the 404 body then names the nearest route. A 405 names
// the allowed methods in its body and its Allow header.
TEST(MockMatch, RoutesTemplatesPreferAndUnmatched) {
  mock::Mock m = usersMock();
  struct Case {
    Call call;
    int status;
    std::string route;
    std::string bodyHas;
  };
  // Percent escapes in a segment are decoded before the template is filled, so %34%32 gives 42. An
  // invalid escape such as %zz passes through as written. An empty name before .json, doubled
  // slashes and traversal sequences all fall to 404.
  const Case cases[] = {
      // A literal segment wins over a template, whatever the description's order.
      {{.target = "/users/me"}, 200, "GET /users/me", "\"me\""},
      // The first success is the default, though 404 is declared first.
      {{.target = "/users/42"}, 200, "GET /users/{id}", "\"Ada 42\""},
      {{.target = "/users/%34%32"}, 200, "GET /users/{id}", "\"Ada 42\""},
      {{.target = "/users/42/posts"}, 200, "GET /users/{id}/posts", "\"string\""},
      {{.target = "/files/report.json"}, 200, "GET /files/{name}.json", "file"},
      {{.target = "/files/.json"}, 404, "", "GET /files/{name}.json"},
      {{.target = "/users/42", .headers = {{"Prefer", "code=404"}}}, 404, "GET /users/{id}", "missing"},
      {{.target = "/users/42?q=x", .headers = {{"Prefer", "example=bob"}}}, 200, "GET /users/{id}", "\"Bob x\""},
      {{.target = "/users/42", .headers = {{"Prefer", "example=\"nobody\""}}}, 404, "GET /users/{id}", "nobody"},
      {{.target = "/users/42", .headers = {{"Prefer", "code=418"}}}, 404, "GET /users/{id}", "418"},
      {{.target = "/userz/42"}, 404, "", "\"GET /users/{id}\""},
      {{.method = "DELETE", .target = "/users/me"}, 405, "", "GET"},
      // Hostile paths: answered, never matched by accident.
      {{.target = "/users/%2e%2e%2f..%00/x"}, 404, "", "nearest"},
      {{.target = "/users/%zz"}, 200, "GET /users/{id}", "Ada %zz"},
      {{.target = "//users//me"}, 404, "", "nearest"},
      {{.target = "/" + std::string(20000, 'a') + "/" + std::string(5000, '/')}, 404, "", "nearest"},
  };
  // A Prefer of code=404 picks that response and example=bob picks that example. An example or a
  // code the operation lacks gives a 404 whose body names what was asked for.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.method + " " + c.call.target.substr(0, 80));
    auto out = call(m, c.call);
    EXPECT_EQ(out.Status, c.status) << out.Body;
    EXPECT_EQ(out.Route, c.route);
    EXPECT_NE(out.Body.find(c.bodyHas), std::string::npos) << out.Body;
    // Only the bodies of 200 answers are parsed as JSON; the /files route serves text/plain.
    if (out.Status != 200 || c.call.target.starts_with("/files")) continue;
    parsed(out.Body);
  }
  // The 405 also carries an Allow header listing the methods the path has.
  EXPECT_EQ(headerOf(call(m, {.method = "DELETE", .target = "/users/me"}), "Allow"), "GET");
}

TEST(MockMatch, CollectionExamplesMatchOnTheirQuery) {
  model::Collection c;
  c.Requests.emplace();
  // Adds one GET request with a single text/plain example, whose body is returned as written apart
  // from templating.
  auto request = [&](std::string url, std::vector<model::KV> query, std::string body) {
    model::Request r;
    r.Method = "GET";
    r.URL = std::move(url);
    r.Query = std::move(query);
    r.Examples = std::vector<model::Example>{
        {"only", 200, std::vector<model::KV>{{true, "Content-Type", "text/plain"}}, std::move(body)}};
    c.Requests->push_back(std::move(r));
  };
  request("{{baseUrl}}/items", {}, "all");
  request("{{baseUrl}}/items", {{true, "type", "a"}}, "type a");
  // A query written into the URL counts like a Query entry, so type=b&x=1 reaches it despite the
  // extra parameter.
  request("https://api.test/items?type=b", {}, "type b");
  // Both :id and {{id}} segments act as path variables; :id also fills {{request.path.id}}.
  request("{{baseUrl}}/items/:id", {}, "item {{request.path.id}}");
  // Its x query value is a variable, and a target with no x still reaches it.
  request("{{baseUrl}}/items/{{id}}/tags", {{true, "x", "{{var}}"}}, "tags");
  mock::Mock m(mock::fromCollection(c), {});
  // type=c matches no request that has a query, so it falls back to the request with none.
  const std::pair<std::string, std::string> cases[] = {
      {"/items", "all"},        {"/items?type=a", "type a"}, {"/items?type=b&x=1", "type b"},
      {"/items?type=c", "all"}, {"/items/7", "item 7"},      {"/items/7/tags", "tags"},
  };
  for (const auto& [target, body] : cases) {
    SCOPED_TRACE(target);
    auto out = call(m, {.target = target});
    EXPECT_EQ(out.Status, 200);
    EXPECT_EQ(out.Body, body);
    EXPECT_EQ(headerOf(out, "Content-Type"), "text/plain");
  }
}

TEST(MockSchema, GeneratedValuesFitTheirSchemas) {
  constexpr std::string_view kSchemas = R"({"openapi":"3.1.0","paths":{},"components":{"schemas":{
    "min": {"type":"integer","minimum":5},
    "exclusive30": {"type":"integer","minimum":5,"exclusiveMinimum":true},
    "exclusive31": {"type":"number","exclusiveMinimum":5},
    "max": {"type":"integer","maximum":-3},
    "multiple": {"type":"integer","minimum":7,"multipleOf":5},
    "narrow": {"type":"number","minimum":1.2,"maximum":1.4},
    "minLength": {"type":"string","minLength":10},
    "maxLength": {"type":"string","maxLength":3},
    "uuid": {"type":"string","format":"uuid"},
    "dateTime": {"type":"string","format":"date-time"},
    "enum": {"enum":["b","a"]},
    "items": {"type":"array","items":{"type":"boolean"},"minItems":2},
    "nullable": {"type":["null","integer"]},
    "allOf": {"allOf":[{"$ref":"#/components/schemas/A"},{"properties":{"b":{"type":"integer"}}}]},
    "oneOf": {"oneOf":[{"type":"string"},{"type":"integer"}]},
    "anyOfCycle": {"anyOf":[{"$ref":"#/components/schemas/anyOfCycle"},{"type":"boolean"}]},
    "A": {"type":"object","required":["a"],"properties":{"a":{"type":"string"}}},
    "Node": {"type":"object","required":["name","children"],"properties":{"name":{"type":"string"},
             "next":{"$ref":"#/components/schemas/Node"},"children":{"type":"array","items":{"$ref":"#/components/schemas/Node"}}}},
    "Loop": {"$ref":"#/components/schemas/Loop2"},
    "Loop2": {"$ref":"#/components/schemas/Loop"}
  }}})";
  // The schemas are read straight from the description, not through routes, and looked up by name
  // with component.
  auto d = convert::readOpenAPI(kSchemas);
  ASSERT_TRUE(d.has_value()) << d.error().message;
  // exclusiveMinimum as a 3.0 flag moves an integer from 5 to 6; as a 3.1 number it gives 5.5 for
  // a number. minimum 7 with multipleOf 5 rounds up to 10. "string" is padded with x to minLength
  // 10 and cut to maxLength 3. An enum gives its first member, b. Nullable and oneOf take their
  // first non-null choice, and anyOfCycle skips its self-reference for boolean.
  const std::pair<std::string, std::string> cases[] = {
      {"min", "5"},
      {"exclusive30", "6"},
      {"exclusive31", "5.5"},
      {"max", "-3"},
      {"multiple", "10"},
      {"narrow", "1.2"},
      {"minLength", "\"stringxxxx\""},
      {"maxLength", "\"str\""},
      {"uuid", "\"00000000-0000-0000-0000-000000000000\""},
      {"dateTime", "\"2024-01-01T00:00:00Z\""},
      {"enum", "\"b\""},
      {"items", "[true,true]"},
      {"nullable", "0"},
      {"allOf", R"({"a":"string","b":0})"},
      {"oneOf", "\"string\""},
      {"anyOfCycle", "true"},
      // A cycle ends at an optional property and an empty array.
      {"Node", R"({"children":[],"name":"string"})"},
      {"Loop", "null"},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    const json::Value* schema = component(*d, name);
    json::Value v = mock::generate(*d, schema);
    // Sorted keys and no indentation, so the comparison does not depend on member order.
    EXPECT_EQ(json::writeSorted(v, false), want);
    std::vector<mock::Problem> problems;
    // Each generated value must also pass validation against the schema it came from; "v" is the
    // path prefix any problem would carry.
    mock::validate(*d, schema, v, "v", problems);
    for (const auto& p : problems) ADD_FAILURE() << p.Path << ": expected " << p.Expected << ", found " << p.Found;
  }
}

// For each route of the bundled descriptions, a concrete path is made and requested. The answer
// must come from that same route, with the status of its first declared response.
TEST(MockSchema, ServedDescriptionsAnswerEveryOperationWithBodiesThatFit) {
  for (const char* file : {"petstore.yaml", "swagger.json"}) {
    SCOPED_TRACE(file);
    auto routes = mock::fromOpenAPI(testing_support::readText(std::string(QUORBEL_CONVERT_DATA) + "/" + file));
    ASSERT_TRUE(routes.has_value()) << routes.error().message;
    ASSERT_FALSE(routes->List.empty());
    mock::Mock m(*routes, {});
    for (const auto& r : m.routes().List) {
      SCOPED_TRACE(r.label());
      std::string path;
      // Every segment that starts with { is replaced by 1, which fills templated segments with an
      // integer-shaped value.
      for (const auto& s : r.Segments) path += "/" + (s.starts_with("{") ? std::string("1") : s);
      // A route with no segments is requested as /.
      auto out = call(m, {.method = r.Method, .target = path.empty() ? "/" : path});
      EXPECT_EQ(out.Route, r.label());
      EXPECT_EQ(out.Status, r.Responses.front().Status);
      // Only JSON content types are parsed; other bodies are not checked.
      if (headerOf(out, "Content-Type").find("json") != std::string::npos) parsed(out.Body);
    }
  }
}

// With Validate on, bad parameters and bodies give 422 with a problems list; a malformed body
// gives 400 and a wrong content type 415.
TEST(MockValidate, ParametersAndBodiesAgainstTheDescription) {
  mock::Mock m = usersMock({.Validate = true});
  const mock::Headers tenant = {{"X-Tenant", "t"}};
  const mock::Headers json = {{"Content-Type", "application/json"}};
  struct Case {
    Call call;
    int status;
    std::string problems;  // the list as JSON; "" for none
  };
  // Problems appear in the order listed here: the missing name, then role, then age.
  const Case cases[] = {
      {{.target = "/users?limit=5", .headers = tenant}, 200, ""},
      {{.target = "/users", .headers = tenant}, 422, R"([{"path":"query.limit","expected":"a value","found":"none"}])"},
      {{.target = "/users?limit=5"}, 422, R"([{"path":"header.X-Tenant","expected":"a value","found":"none"}])"},
      {{.target = "/users?limit=abc", .headers = tenant},
       422,
       R"([{"path":"query.limit","expected":"integer","found":"\"abc\""}])"},
      {{.target = "/users?limit=0", .headers = tenant},
       422,
       R"([{"path":"query.limit","expected":"at least 1","found":"0"}])"},
      {{.target = "/users?limit=2.5", .headers = tenant},
       422,
       R"([{"path":"query.limit","expected":"integer","found":"number"}])"},
      {{.target = "/users?limit=5&sort=height", .headers = tenant},
       422,
       R"([{"path":"query.sort","expected":"one of \"name\", \"age\"","found":"\"height\""}])"},
      {{.target = "/users/abc"}, 422, R"([{"path":"path.id","expected":"integer","found":"\"abc\""}])"},
      {{.method = "POST", .target = "/users", .headers = json, .body = R"({"name":"Ada","age":3})"}, 201, ""},
      {{.method = "POST", .target = "/users", .headers = json, .body = R"({"name":"x","extra":1})"},
       422,
       R"([{"path":"body.extra","expected":"no such property","found":"1"}])"},
      {{.method = "POST", .target = "/users", .headers = json, .body = R"({"role":"root","age":-1})"},
       422,
       R"([{"path":"body.name","expected":"a value","found":"none"},)"
       R"({"path":"body.role","expected":"one of \"admin\", \"user\"","found":"\"root\""},)"
       R"({"path":"body.age","expected":"at least 0","found":"-1"}])"},
      {{.method = "POST", .target = "/users", .headers = json, .body = R"([1])"},
       422,
       R"([{"path":"body","expected":"object","found":"array"}])"},
      {{.method = "POST", .target = "/users", .headers = json, .body = "{"}, 400, "body"},
      {{.method = "POST", .target = "/users", .headers = json, .body = R"({"name":"a"} x)"}, 400, "body"},
      {{.method = "POST", .target = "/users", .headers = json},
       422,
       R"([{"path":"body","expected":"a body","found":"none"}])"},
      {{.method = "POST", .target = "/users", .headers = {{"Content-Type", "text/plain"}}, .body = "x"},
       415,
       R"([{"path":"header.Content-Type","expected":"one of application/json","found":"text/plain"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.method + " " + c.call.target + " " + c.call.body);
    auto out = call(m, c.call);
    EXPECT_EQ(out.Status, c.status) << out.Body;
    // Cases with no problem string check only the status.
    if (c.problems.empty()) continue;
    json::Value body = parsed(out.Body);
    ASSERT_NE(body.find("problems"), nullptr) << out.Body;
    std::string list = json::writeSorted(*body.find("problems"), false);
    // A value starting with [ is the whole list; any other value is a problem path that must
    // appear in the list.
    if (c.problems.starts_with("["))
      EXPECT_EQ(list, json::writeSorted(parsed(c.problems), false));
    else
      EXPECT_NE(list.find("\"path\":\"" + c.problems + "\""), std::string::npos) << list;
  }
  // Off by default: the same bad request is answered.
  EXPECT_EQ(call(usersMock(), {.target = "/users?limit=abc"}).Status, 200);
}

TEST(MockValidate, AnswersOfTheMockFitTheirOwnSchemas) {
  auto routes = mock::fromOpenAPI(kUsers);
  ASSERT_TRUE(routes.has_value());
  const auto& d = *routes->Description;
  mock::Mock m(*routes, {});
  // limit=1 is within range, and the answer is a generated array of User.
  auto users = parsed(call(m, {.target = "/users?limit=1"}).Body);
  json::Value list = json::Value::object();
  list.set("type", json::Value::string("array"));
  list.set("items", json::Value::object());
  list.mutableFind("items")->set("$ref", json::Value::string("#/components/schemas/User"));
  std::vector<mock::Problem> problems;
  // The answer is checked against an array of User built the same way component builds a $ref.
  mock::validate(d, &list, users, "body", problems);
  EXPECT_TRUE(problems.empty()) << problems.front().Path << " " << problems.front().Expected;
  EXPECT_EQ(json::writeSorted(users, false),
            R"([{"email":"user@example.com","friends":[],"id":1,"name":"string","role":"admin"}])");
}

TEST(MockKnobs, CorsFailuresLatencyAndTemplating) {
  // CORS: a preflight is answered for any route; answers carry the origin.
  mock::Mock cors = usersMock({.Cors = true});
  // A preflight to a GET-only path still gets 204. It echoes the origin and requested headers and
  // lists the requested method.
  auto pre = call(cors, {.method = "OPTIONS",
                         .target = "/users/1",
                         .headers = {{"Origin", "http://app.test"},
                                     {"Access-Control-Request-Method", "PUT"},
                                     {"Access-Control-Request-Headers", "X-Tenant"}}});
  EXPECT_EQ(pre.Status, 204);
  EXPECT_EQ(headerOf(pre, "Access-Control-Allow-Origin"), "http://app.test");
  EXPECT_EQ(headerOf(pre, "Access-Control-Allow-Headers"), "X-Tenant");
  EXPECT_NE(headerOf(pre, "Access-Control-Allow-Methods").find("PUT"), std::string::npos);
  // Without an Origin header the answer allows any origin.
  EXPECT_EQ(headerOf(call(cors, {.target = "/users/me"}), "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(headerOf(call(usersMock(), {.target = "/users/me"}), "Access-Control-Allow-Origin"), "");
  // Without Cors, OPTIONS is just a method the route lacks, so 405.
  EXPECT_EQ(call(usersMock(),
                 {.method = "OPTIONS", .target = "/users/me", .headers = {{"Access-Control-Request-Method", "GET"}}})
                .Status,
            405);

  // Failures: every request at rate 1, with the chosen status.
  mock::Mock failing = usersMock({.FailureRate = 1, .FailureStatus = 503});
  // At rate 1 every one of the 20 calls fails, with the configured status.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(call(failing, {.target = "/users/me"}).Status, 503);

  // Latency: fixed, or drawn from the range.
  EXPECT_EQ(call(usersMock({.DelayMs = 30}), {.target = "/users/me"}).Delay.count(), 30);
  mock::Mock random = usersMock({.DelayMs = 10, .DelayMaxMs = 20});
  std::set<int64_t> delays;
  // A hundred draws must stay within 10 to 20 inclusive and differ at least once, so a fixed delay
  // fails the test.
  for (int i = 0; i < 100; ++i) delays.insert(call(random, {.target = "/users/me"}).Delay.count());
  EXPECT_GE(*delays.begin(), 10);
  EXPECT_LE(*delays.rbegin(), 20);
  EXPECT_GT(delays.size(), 1u);

  // Templating: a value that would end the JSON string is escaped in it.
  auto out = call(usersMock(), {.target = "/users/a%22%7D%0Ab"});
  EXPECT_EQ(json::writeSorted(*parsed(out.Body).find("name"), false), R"("Ada a\"}\nb")");
  // With templating off, the placeholder is served as written.
  EXPECT_NE(call(usersMock({.Templating = false}), {.target = "/users/7"}).Body.find("{{request.path.id}}"),
            std::string::npos);

  mock::Options bad{.FailureRate = 2};
  // A failure rate above 1 is refused.
  EXPECT_FALSE(mock::checkOptions(bad));
}

TEST(MockSources, HostileDescriptionsAreRefusedOrServedBounded) {
  // A cyclic reference chain of path items and schemas: warned, served.
  constexpr std::string_view kCycles = R"({"openapi":"3.0.0","paths":{
    "/a":{"$ref":"#/paths/~1b"},"/b":{"$ref":"#/paths/~1a"},
    "/c":{"get":{"responses":{"200":{"$ref":"#/components/responses/R"}}}}},
    "components":{"responses":{"R":{"$ref":"#/components/responses/R"}},
      "schemas":{"S":{"$ref":"#/components/schemas/S"}}}})";
  // Path items that refer to each other, and a response and a schema that refer to themselves.
  auto routes = mock::fromOpenAPI(kCycles);
  ASSERT_TRUE(routes.has_value()) << routes.error().message;
  // The cycles are reported as warnings instead of failing the read.
  EXPECT_FALSE(routes->Warnings.empty());
  mock::Mock m(*routes, {.Validate = true});
  // /c still answers 200 with validation on, although its only response refers to itself.
  EXPECT_EQ(call(m, {.target = "/c"}).Status, 200);

  // Unparsable text, an object without openapi and a top-level array are each refused.
  for (std::string_view text :
       {std::string_view("not: [a description"), std::string_view("{\"paths\":{}}"), std::string_view("[1,2]")}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(mock::fromOpenAPI(text));
  }

  // A 10 MB description with 20 000 operations.
  std::string big = R"({"openapi":"3.0.0","info":{"title":"big","version":"1"},"paths":{)";
  std::string pad(400, 'x');
  for (int i = 0; i < 20000; ++i) {
    if (i) big += ",";
    big +=
        R"("/r)" + std::to_string(i) + R"(/{id}":{"get":{"description":")" + pad +
        R"(","responses":{"200":{"description":"ok","content":{"application/json":{"schema":{"type":"object","properties":{"n":{"type":"integer","minimum":)" +
        std::to_string(i) + "}}}}}}}}}";
  }
  big += "}}";
  // 10u << 20 is 10485760 bytes; each operation carries a 400-byte description.
  ASSERT_GT(big.size(), 10u << 20);
  auto many = mock::fromOpenAPI(big);
  ASSERT_TRUE(many.has_value()) << many.error().message;
  mock::Mock bigMock(std::move(*many), {});
  // The last of the 20000 routes; its schema's minimum of 19999 becomes the generated n.
  auto out = call(bigMock, {.target = "/r19999/5"});
  EXPECT_EQ(out.Status, 200);
  EXPECT_EQ(json::writeSorted(parsed(out.Body), false), R"({"n":19999})");
}

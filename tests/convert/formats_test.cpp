/*
 * Drives the importers through convert::importText and convert::readDocument, using fixture files
 * and inline texts. Each test checks the requests, environment variables, auth records and
 * warnings that a format yields. It also checks how "auto" picks a format and the exact errors for
 * malformed, cyclic, too deep or alias-inflated input. The helpers load a data file, import it
 * while recording any refusal, and look up a request by name. Most expectations compare
 * json::encode strings, so key order, enabled flags and empty fields are all part of each check.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "convert/convert.h"

using namespace quorbel;

namespace {

// Reads the whole named file under QUORBEL_CONVERT_DATA in binary mode, so line endings reach the
// importer unchanged.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QUORBEL_CONVERT_DATA).append("/").append(name), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The default "auto" makes the text itself choose its format, as the Import tests below exercise.
convert::Imported imported(const std::string& name, std::string_view format = "auto") {
  auto r = convert::importText(fixture(name), format);
  // The ternary only calls error() on a refused result; a refusal is recorded as a non-fatal
  // failure with its message.
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  // On refusal a default Imported is returned so the test can go on to its other checks.
  return r ? *r : convert::Imported{};
}

// Returns the first request whose name matches exactly; a missing name adds a failure instead of
// aborting the test.
const model::Request& named(const convert::Imported& in, const std::string& name) {
  for (const auto& r : *in.Collection->Requests)
    if (r.Name == name) return r;
  ADD_FAILURE() << "no request " << name;
  // Static so the returned reference stays valid after the call; callers then read empty fields
  // that fail their own checks.
  static model::Request none;
  return none;
}

}  // namespace

TEST(OpenAPI, YAMLDescriptionBecomesRequestsAndAnEnvironment) {
  auto in = imported("petstore.yaml");
  // The format is told from the YAML text alone, since "auto" is used.
  EXPECT_EQ(in.Format, "openapi");
  std::vector<std::string> names;
  for (const auto& r : *in.Collection->Requests)
    names.push_back(std::string(r.Method).append(" ").append(r.Name).append(" ").append(r.URL));
  // The expected names show three naming sources: an operationId ("getPet"), a summary ("Replace a
  // pet"), or else the method and path. The server becomes {{baseUrl}}, and each path parameter
  // becomes a {{name}} variable.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "GET getPet {{baseUrl}}/pets/{{petId}}", "PUT Replace a pet {{baseUrl}}/pets/{{petId}}",
                       "POST POST /pets {{baseUrl}}/pets", "DELETE DELETE /pets {{baseUrl}}/pets"}));
  // Variables come in order: baseUrl from the server, petId with its value, then one empty
  // variable for each credential placeholder used by the auth records below.
  EXPECT_EQ(
      json::encode(in.Environment->Vars),
      R"([{"enabled":true,"key":"baseUrl","value":"https://eu.pets.test/v2"},{"enabled":true,"key":"petId","value":"7"},)"
      R"({"enabled":true,"key":"token","value":""},{"enabled":true,"key":"username","value":""},)"
      R"({"enabled":true,"key":"password","value":""},{"enabled":true,"key":"apiKey","value":""}])");

  const auto& get = named(in, "getPet");
  EXPECT_EQ(json::encode(get.Query),
            R"([{"enabled":false,"key":"verbose","value":"false"},{"enabled":true,"key":"fields","value":"name"}])");
  EXPECT_EQ(json::encode(get.Headers), R"([{"enabled":false,"key":"X-Trace","value":"abc"}])");
  // The bearer token is the {{token}} placeholder, which matches the empty "token" environment
  // variable.
  EXPECT_EQ(get.Auth.Type, "bearer");
  EXPECT_EQ(get.Auth.BearerToken, "{{token}}");

  // allOf merged, the cycle through "parent" cut, the external $ref left empty.
  const auto& put = named(in, "Replace a pet");
  EXPECT_EQ(put.Body.RawLang, "json");
  // The example body is pretty-printed with two-space indentation and a newline before each
  // member.
  EXPECT_EQ(put.Body.Raw,
            "{\n  \"id\": 0,\n  \"name\": \"Rex\",\n  \"owner\": null,\n  \"parent\": null,\n  \"tags\": [\n    "
            "\"string\"\n  ]\n}");
  EXPECT_EQ(put.Auth.Type, "basic");
  EXPECT_EQ(put.Auth.BasicUser, "{{username}}");

  const auto& post = named(in, "POST /pets");
  // A URL-encoded body takes a value for each property, such as "string" for a plain string and a
  // full timestamp for "born".
  EXPECT_EQ(
      json::encode(post.Body.URLEncoded),
      R"([{"enabled":true,"key":"name","value":"string"},{"enabled":true,"key":"born","value":"2024-01-01T00:00:00Z"}])");
  // model::Auth is filled positionally: type, bearer token, basic user, basic password, API key
  // name, API key value, and where the key goes. That is the same order as the keys in the encoded
  // auth JSON of the challenge tests.
  EXPECT_EQ(json::encode(post.Auth),
            json::encode(model::Auth{"apikey", "", "", "", "X-API-Key", "{{apiKey}}", "header"}));
  // An operation without security gets an empty auth type rather than a default scheme.
  EXPECT_EQ(named(in, "DELETE /pets").Auth.Type, "");
  // Warnings keep the order in which they were raised, and an unsupported scheme names both its
  // key and its type.
  EXPECT_EQ(in.Warnings, (std::vector<std::string>{"external reference \"other.yaml#/Owner\" not fetched",
                                                   "security scheme \"oauth\" (oauth2) is not supported"}));
}

// References that lead back to themselves resolve to nothing: what holds one
// is left out, and a warning names it and its reference. A schema that
// contains itself through a property is no such cycle (see the petstore).
TEST(OpenAPI, CyclicReferencesAreDroppedWithAWarning) {
  // "~1" is the JSON Pointer escape for "/", so "#/paths/~1b" points at the path item "/b". Paths,
  // parameters and schemas each form a two-step cycle here.
  const std::string text = R"(openapi: 3.0.3
info: {title: Loops, version: "1"}
paths:
  /a: {$ref: '#/paths/~1b'}
  /b: {$ref: '#/paths/~1a'}
  /c:
    get:
      operationId: getC
      parameters:
        - $ref: '#/components/parameters/P'
        - {name: q, in: query, schema: {type: string}}
      requestBody:
        content:
          application/json:
            schema: {$ref: '#/components/schemas/A'}
components:
  parameters:
    P: {$ref: '#/components/parameters/Q'}
    Q: {$ref: '#/components/parameters/P'}
  schemas:
    A: {$ref: '#/components/schemas/B'}
    B: {$ref: '#/components/schemas/A'}
)";
  auto in = convert::importText(text, "auto");
  ASSERT_TRUE(in.has_value()) << in.error().message;
  // Only "/c" survives, because both looping path items are dropped.
  ASSERT_EQ(in->Collection->Requests->size(), 1u);
  const auto& get = in->Collection->Requests->front();
  // Only the inline "q" parameter remains, imported disabled with an empty value; the cyclic
  // parameter "P" is gone.
  EXPECT_EQ(json::encode(get.Query), R"([{"enabled":false,"key":"q","value":""}])");
  // A dropped body schema still leaves a JSON body, whose raw text is "null".
  EXPECT_EQ(get.Body.Raw, "null");
  // Each warning reads "<where>: <kind> not carried over: reference <ref> is cyclic". Here <where>
  // is the path for path items and the operationId for parameters and schemas.
  EXPECT_EQ(in->Warnings, (std::vector<std::string>{
                              R"(path "/a": path item not carried over: reference "#/paths/~1b" is cyclic)",
                              R"(path "/b": path item not carried over: reference "#/paths/~1a" is cyclic)",
                              R"(getC: parameter not carried over: reference "#/components/parameters/P" is cyclic)",
                              R"(getC: schema not carried over: reference "#/components/schemas/A" is cyclic)",
                          }));
}

TEST(OpenAPI, Swagger2JSON) {
  auto in = imported("swagger.json");
  // A Swagger 2 description yields the same kind of environment: a baseUrl, an example-valued path
  // variable and an empty key placeholder.
  EXPECT_EQ(
      json::encode(in.Environment->Vars),
      R"([{"enabled":true,"key":"baseUrl","value":"http://old.test/api"},{"enabled":true,"key":"id","value":"u1"},)"
      R"({"enabled":true,"key":"key","value":""}])");
  const auto& post = named(in, "Update user");
  EXPECT_EQ(post.URL, "{{baseUrl}}/users/{{id}}");
  EXPECT_EQ(post.Body.Raw, "{\n  \"email\": \"user@example.com\",\n  \"friends\": []\n}");
  // This API key is placed in the query string rather than a header.
  EXPECT_EQ(json::encode(post.Auth), json::encode(model::Auth{"apikey", "", "", "", "api_key", "{{key}}", "query"}));
  // Without a summary or operationId, the name is the method and the raw path with "{id}", while
  // the URL turns it into {{id}}.
  const auto& put = named(in, "PUT /users/{id}");
  // A file form field keeps an empty value and type "file", whereas text fields carry their value.
  EXPECT_EQ(
      json::encode(put.Body.Form),
      R"([{"enabled":true,"key":"avatar","value":"","type":"file"},{"enabled":true,"key":"nick","value":"n","type":"text"}])");
}

TEST(CollectionFormat, FoldersBodiesAuthAndScripts) {
  auto in = imported("collection.json");
  // The fixture has no explicit format; "auto" must pick the collection format.
  EXPECT_EQ(in.Format, "collection");
  EXPECT_EQ(in.Collection->Name, "Shop");
  std::vector<std::string> names;
  for (const auto& r : *in.Collection->Requests)
    names.push_back(std::string(r.Name).append(" ").append(r.Auth.Type).append(" ").append(r.Body.Mode));
  // Folder names are joined with " / " in front of the request name. An empty auth type or body
  // mode leaves two adjacent spaces, as in "File  binary".
  EXPECT_EQ(names,
            (std::vector<std::string>{"Orders / Lines / List basic ", "Orders / Create apikey raw", "Form bearer form",
                                      "Encoded bearer urlencoded", "File  binary", "GraphQL  graphql"}));
  const auto& list = named(in, "Orders / Lines / List");
  // Variables inside the URL are kept as written, unresolved.
  EXPECT_EQ(list.URL, "https://{{host}}/o");
  EXPECT_EQ(json::encode(list.Query),
            R"([{"enabled":true,"key":"page","value":"1"},{"enabled":false,"key":"x","value":"2"}])");
  EXPECT_EQ(json::encode(list.Headers),
            R"([{"enabled":true,"key":"Accept","value":"*/*"},{"enabled":false,"key":"X-Off","value":"1"}])");
  EXPECT_EQ(named(in, "Orders / Create").Body.RawLang, "json");
  EXPECT_EQ(named(in, "Orders / Create").Auth.APIKeyIn, "query");
  // A URL without a scheme is kept as given rather than completed.
  EXPECT_EQ(named(in, "Form").URL, "shop.test/f");
  EXPECT_EQ(
      json::encode(named(in, "Form").Body.Form),
      R"([{"enabled":true,"key":"t","value":"v","type":"text"},{"enabled":true,"key":"f","value":"/tmp/a","type":"file"}])");
  EXPECT_EQ(json::encode(named(in, "Encoded").Body.URLEncoded),
            R"([{"enabled":true,"key":"a","value":"1"},{"enabled":false,"key":"b","value":"2"}])");
  EXPECT_EQ(named(in, "File").Body.BinaryPath, "/tmp/blob");
  EXPECT_EQ(named(in, "GraphQL").Body.GraphQLVariables, "{\"a\":1}");
  // Collection variables become the environment, with disabled ones kept and marked disabled.
  EXPECT_EQ(json::encode(in.Environment->Vars),
            R"([{"enabled":true,"key":"host","value":"shop.test"},{"enabled":false,"key":"off","value":"1"}])");
  // Scripts and unsupported auth types are reported as warnings, not errors, so the import still
  // succeeds.
  EXPECT_EQ(in.Warnings, (std::vector<std::string>{
                             "request \"Orders / Lines / List\": test script not carried over (scripts are not run)",
                             "\"GraphQL\": auth \"hawk\" is not supported"}));
}

// Digest and NTLM records, with parameters as v2.1 lists and as v2.0 objects.
TEST(CollectionFormat, ChallengeAuth) {
  // Digest is given as a list, "N" as an object and "N2" as a list. In "N2" the username
  // "LAB\\ann" decodes to LAB\ann in the JSON, and the domain must be split off the user name.
  const std::string doc =
      R"({"info": {"name": "C", "schema": "https://schema.getpostman.com/json/collection/v2.1.0/collection.json"},
    "item": [
      {"name": "D", "request": {"method": "GET", "url": "https://h/d", "auth": {"type": "digest", "digest": [
        {"key": "username", "value": "ann"}, {"key": "password", "value": "pw"}, {"key": "realm", "value": "r"}]}}},
      {"name": "N", "request": {"method": "GET", "url": "https://h/n", "auth": {"type": "ntlm",
        "ntlm": {"username": "ann", "password": "pw", "domain": "LAB"}}}},
      {"name": "N2", "request": {"method": "GET", "url": "https://h/n", "auth": {"type": "ntlm",
        "ntlm": [{"key": "username", "value": "LAB\\ann"}, {"key": "password", "value": "pw"}]}}}
    ]})";
  auto in = convert::importText(doc, "collection");
  ASSERT_TRUE(in) << in.error().message;
  // Parameters the record does not use, such as the digest realm, are dropped without a warning.
  EXPECT_EQ(in->Warnings, std::vector<std::string>{});
  EXPECT_EQ(json::encode(named(*in, "D").Auth),
            R"({"type":"digest","bearerToken":"","basicUser":"","basicPass":"","apiKeyName":"","apiKeyValue":"",)"
            R"("apiKeyIn":"","username":"ann","password":"pw"})");
  // Both shapes must yield the same record, with "N2" split into domain "LAB" and username "ann".
  for (const char* name : {"N", "N2"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(json::encode(named(*in, name).Auth),
              R"({"type":"ntlm","bearerToken":"","basicUser":"","basicPass":"","apiKeyName":"","apiKeyValue":"",)"
              R"("apiKeyIn":"","username":"ann","password":"pw","domain":"LAB"})");
  }
}

// AWS Signature V4 records, with parameters as a v2.1 list and a v2.0 object.
TEST(CollectionFormat, AWSSignatureAuth) {
  const std::string doc =
      R"({"info": {"name": "C", "schema": "https://schema.getpostman.com/json/collection/v2.1.0/collection.json"},
    "item": [
      {"name": "L", "request": {"method": "GET", "url": "https://h/a", "auth": {"type": "awsv4", "awsv4": [
        {"key": "accessKey", "value": "AKID"}, {"key": "secretKey", "value": "{{secret}}"},
        {"key": "sessionToken", "value": "tok"}, {"key": "region", "value": "eu-west-3"},
        {"key": "service", "value": "execute-api"}]}}},
      {"name": "O", "request": {"method": "GET", "url": "https://h/a", "auth": {"type": "awsv4",
        "awsv4": {"accessKey": "AKID", "secretKey": "{{secret}}", "sessionToken": "tok", "region": "eu-west-3",
                  "service": "execute-api"}}}}
    ]})";
  auto in = convert::importText(doc, "collection");
  ASSERT_TRUE(in) << in.error().message;
  EXPECT_EQ(in->Warnings, std::vector<std::string>{});
  // The list form and the object form must produce identical auth records.
  for (const char* name : {"L", "O"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(json::encode(named(*in, name).Auth),
              R"({"type":"awsv4","bearerToken":"","basicUser":"","basicPass":"","apiKeyName":"","apiKeyValue":"",)"
              R"("apiKeyIn":"","accessKey":"AKID","secretKey":"{{secret}}","sessionToken":"tok","region":"eu-west-3",)"
              R"("service":"execute-api"})");
  }
}

TEST(CollectionFormat, EnvironmentExport) {
  auto in = imported("environment.json");
  EXPECT_EQ(in.Format, "environment");
  // An environment export has no collection, only an environment.
  EXPECT_FALSE(in.Collection.has_value());
  // The encoded environment has an empty id; disabled variables keep their place and their value.
  EXPECT_EQ(json::encode(*in.Environment),
            R"({"id":"","name":"Staging","vars":[{"enabled":true,"key":"host","value":"s.test"},)"
            R"({"enabled":false,"key":"old","value":"x"},{"enabled":true,"key":"n","value":"1"}]})");
}

TEST(HAR, FormPostJSONPostAndCookies) {
  auto in = imported("browser.har");
  EXPECT_EQ(in.Format, "har");
  // HAR entries have no names, so each request is named after its method and path without the
  // query.
  const auto& login = named(in, "POST /login");
  // The query string is split out of the URL into Query entries.
  EXPECT_EQ(login.URL, "https://h.test/login");
  EXPECT_EQ(json::encode(login.Query), R"([{"enabled":true,"key":"next","value":"/home"}])");
  EXPECT_EQ(json::encode(login.Headers),
            R"([{"enabled":true,"key":"Content-Type","value":"application/x-www-form-urlencoded"},)"
            R"({"enabled":true,"key":"cookie","value":"sid=1"}])");
  // The form body comes from the posted parameters; the "Content-Type" and "cookie" headers also
  // stay, as recorded.
  EXPECT_EQ(json::encode(login.Body.URLEncoded), R"([{"enabled":true,"key":"u","value":"a b"}])");
  const auto& put = named(in, "PUT /api/items/1");
  // The request's cookies become the Cookie header the archive left out.
  EXPECT_EQ(json::encode(put.Headers), R"([{"enabled":true,"key":"Cookie","value":"sid=1; theme=dark"}])");
  // A JSON body is raw text with language "json", kept byte for byte without reformatting.
  EXPECT_EQ(put.Body.Mode, "raw");
  EXPECT_EQ(put.Body.RawLang, "json");
  EXPECT_EQ(put.Body.Raw, "{\"x\":1}");
}

// A text that names its format is read as that format whatever shape it has
// besides; of the shapes, HAR comes before the collection format and that
// before an environment export. Only a text that begins with "{" is a tree.
TEST(Import, AutoTellsTheFormatFromTheText) {
  struct Case {
    const char* name;
    std::string text;
    std::string format;  // "" for none
  };
  // An empty format means "auto" must refuse with kUnrecognised. For example, a top-level JSON
  // array is never a tree, and HAR keys in YAML do not make HAR.
  const Case cases[] = {
      {"curl", "curl https://h.test/a", "curl"},
      {"curl with an openapi line", "curl https://h.test/a -d '\nopenapi: 3.0.0\n'", "curl"},
      {"command-prompt curl", "curl.exe ^\n  https://h.test/a", "curl"},
      {"yaml openapi", "openapi: 3.0.0\ninfo: {title: t, version: '1'}\npaths: {}\n", "openapi"},
      {"openapi shaped as HAR", R"({"openapi":"3.0.0","info":{},"paths":{},"log":{"entries":[]}})", "openapi"},
      {"swagger shaped as a collection", R"({"swagger":"2.0","info":{},"paths":{},"item":[]})", "openapi"},
      {"HAR shaped as a collection", R"({"log":{"entries":[]},"info":{},"item":[]})", "har"},
      {"collection shaped as an environment", R"({"info":{},"item":[],"values":[]})", "collection"},
      {"environment after blanks", " \n{\"name\":\"e\",\"values\":[]}", "environment"},
      {"an array is no tree", R"([{"log":{"entries":[]}}])", ""},
      {"yaml shaped as HAR", "log:\n  entries: []\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = convert::importText(c.text, "auto");
    if (c.format.empty()) {
      // ASSERT rather than EXPECT, because error() is only valid on a refused result.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, convert::kUnrecognised);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->Format, c.format);
  }
}

// What cannot be read says why and where.
TEST(Import, MalformedAndUnknownInput) {
  struct Case {
    const char* name;
    std::string text;
    std::string format;
    std::string error;
  };
  const Case cases[] = {
      {"json cut short", "{\"log\": {\"entries\": [\n  {\"request\": }", "auto",
       "json: line 2, column 15: invalid character '}' looking for beginning of value"},
      {"yaml description", "openapi: 3.0.0\npaths:\n  /a: [unclosed\n", "auto",
       "yaml: line 4, column 1: while parsing a flow sequence: did not find expected ',' or ']'"},
      {"har without entries", "{\"log\": {}}", "har", "HAR without \"log.entries\""},
      {"collection without items", "{\"info\": {}}", "collection", "collection without an \"item\" list"},
      {"environment not an object", "[1]", "environment", "the document is not a JSON object"},
      {"curl quote", "curl 'x", "auto", "unterminated quote at line 1, column 6"},
      {"plain text", "hello there", "auto", "unrecognised import format"},
      {"other json", "{\"a\": 1}", "auto", "unrecognised import format"},
      {"other yaml", "a: 1\n", "auto", "unrecognised import format"},
      {"unknown format name", "{}", "zip", "unknown import format \"zip\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = convert::importText(c.text, c.format);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
}

// What a YAML description reads as: the core schema's types for plain
// scalars only, every block scalar form, anchors (the newest of a name wins)
// and merge keys that never override a key the mapping sets.
TEST(Import, YAMLReadsScalarsBlocksAnchorsAndMerges) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* json;  // sorted keys; empty: refused with error
    // Defaults to empty, which is what cases that parse successfully leave.
    const char* error = "";
  };
  // Under the core schema, "0x1F" reads as 31 and "3.5e3" as 3500. "-.inf", ".nan" and the date
  // stay text, and "~", an empty value and "True" become null, null and true.
  const Case cases[] = {
      {"core schema", "a: ~\nb:\nc: True\nd: 0x1F\ne: -.inf\nf: 3.5e3\ng: .nan\nh: 2024-01-01\n",
       R"({"a":null,"b":null,"c":true,"d":31,"e":"-.inf","f":3500,"g":".nan","h":"2024-01-01"})"},
      {"quoted and tagged stay text", "a: '1'\nb: \"true\"\nc: !!str 12\nd: |\n  7\n",
       R"({"a":"1","b":"true","c":"12","d":"7\n"})"},
      {"block scalars", "a: |\n  l1\n\n  l2\nb: >\n  f1\n  f2\n\n  p\nc: |-\n  s\nd: >+\n  k\n\n\ne: x\n",
       R"({"a":"l1\n\nl2\n","b":"f1 f2\np\n","c":"s","d":"k\n\n\n","e":"x"})"},
      {"anchors", "a: &x 1\nb: &x 2\nc: *x\nl: [&i v, *i]\n", R"({"a":1,"b":2,"c":2,"l":["v","v"]})"},
      {"merge keys", "d: &d {a: 1, b: 1}\ne:\n  a: 2\n  <<: [*d, {c: 3}]\n",
       R"({"d":{"a":1,"b":1},"e":{"a":2,"b":1,"c":3}})"},
      {"first document only", "a: 1\n---\nb: 2\n", R"({"a":1})"},
      {"collection as key", "a: 1\n[k]: v\n", "", "yaml: line 2, column 1: a mapping key must be a scalar"},
      {"unknown alias", "a: *nope\n", "", "yaml: line 1, column 4: unknown alias"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = convert::readDocument(c.yaml);
    // An empty expected JSON marks a case that must be refused.
    if (*c.json == '\0') {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(json::writeSorted(*r, false), c.json);
  }
}

// YAML aliases that multiply a document are stopped, not expanded.
TEST(Import, YAMLAliasBombIsRefused) {
  // Every level lists the previous anchor ten times: a0 holds ten scalars, and a8 would expand to
  // 10^9 of them.
  std::string text = "openapi: 3.0.0\na0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    std::string prev = std::string("*a").append(std::to_string(i - 1));
    text.append("a").append(std::to_string(i)).append(": &a").append(std::to_string(i)).append(" [").append(prev);
    for (int k = 0; k < 9; ++k) text.append(", ").append(prev);
    text.append("]\n");
  }
  auto r = convert::importText(text, "auto");
  ASSERT_FALSE(r.has_value());
  // Only a substring is matched, so the message may carry more text around it.
  EXPECT_NE(r.error().message.find("document too large after alias expansion"), std::string::npos);
}

// Nesting past the reader's limit (498 levels of collections) is refused
// with the line where it is crossed: block and flow collections, and an
// alias that puts a deep anchor deeper still.
TEST(Import, YAMLNestedTooDeepSaysWhere) {
  // Under the root, keys each one deeper: maps from line 3 on.
  auto block = [](int keys) {
    std::string text = "openapi: 3.0.0\n", indent;
    for (int i = 0; i < keys; ++i, indent += " ") text += indent + "a:\n";
    return text + indent + "b: 1\n";
  };
  const std::string flow = "openapi: 3.0.0\ninfo: {}\nx: " + std::string(600, '[') + std::string(600, ']') + "\n";
  // 300 levels of anchor put under 201.
  const std::string alias = "openapi: 3.0.0\nx: &x " + std::string(300, '[') + std::string(300, ']') +
                            "\ny: " + std::string(200, '[') + "*x" + std::string(200, ']') + "\n";
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"block", block(498), "yaml: nesting too deep at line 500"},  // the map of level 499
      {"flow", flow, "yaml: nesting too deep at line 3"},
      {"alias", alias, "yaml: nesting too deep at line 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = convert::importText(c.text, "auto");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
  // One key fewer (block(497)) stays within the limit, which marks the exact boundary.
  EXPECT_TRUE(convert::readDocument(block(497)).has_value());
}

/*
 * Drives the import and export endpoints through the test server fixture. Import turns pasted text
 * into a collection or an environment, and stores it only when the body asks for save. Input that
 * cannot be read comes back as a 400 carrying the parser's own message. Export writes a request as
 * curl, optionally with the active environment's variables filled in. The last test reads the
 * served OpenAPI description back with the library's own importer and checks that it names exactly
 * the routes the router registers.
 */
#include <gtest/gtest.h>

#include <set>

#include "convert/convert.h"
#include "json/value.h"
#include "webapi/fixture.h"
#include "webapi/handlers.h"

using namespace quorbel;
using testing_support::ServerTest;

namespace {

// Builds the import body by hand: json::appendString quotes and escapes the text, so curl
// commands, newlines and braces in the fixtures reach the server as plain strings. When save is
// false the key is left out altogether rather than sent as false.
std::string importBody(const std::string& text, const std::string& format, bool save) {
  std::string body = "{\"text\":";
  json::appendString(body, text);
  body.append(",\"format\":");
  json::appendString(body, format);
  return body.append(save ? ",\"save\":true}" : "}");
}

}  // namespace

TEST_F(ServerTest, ImportAnswersTheRecordsAndSavesThemWhenAsked) {
  start();
  // Format auto detects the curl command. Without save the answer carries the collection, but
  // nothing is stored, as the empty collection list below shows.
  auto r = post("/api/import", importBody("curl https://h.test/a -H 'X: 1'", "auto", false));
  ASSERT_EQ(r.status, 200) << r.body;
  // Only the first 60 characters are compared, which pins the detected format, the blank id and
  // the name built from method and path without fixing the rest of the record.
  EXPECT_EQ(r.body.substr(0, 60), R"({"format":"curl","collection":{"id":"","name":"GET /a","requ)");
  EXPECT_NE(r.body.find(R"("warnings":[]})"), std::string::npos);
  EXPECT_EQ(r.body.find("\"environment\""), std::string::npos);
  EXPECT_EQ(get("/api/collections").body, "[]\n");

  std::string env = R"({"name":"Staging","values":[{"key":"host","value":"s.test"}]})";
  // With save the environment is stored and the answer carries its generated id, which the listing
  // must then show.
  auto saved = post("/api/import", importBody(env, "environment", true));
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto answer = json::parseValue(saved.body);
  ASSERT_TRUE(answer.has_value());
  std::string id(answer->find("environment")->find("id")->text());
  // The id is read back from the answer rather than predicted; only its length of 32 is fixed.
  EXPECT_EQ(id.size(), 32u);
  // The imported values come back as vars with enabled set to true, although the input had no such
  // field.
  EXPECT_EQ(get("/api/environments").body,
            std::string("[{\"id\":\"")
                .append(id)
                .append(R"(","name":"Staging","vars":[{"enabled":true,"key":"host","value":"s.test"}]}])")
                .append("\n"));
}

TEST_F(ServerTest, ImportRefusesWhatItCannotRead) {
  start();
  struct Case {
    std::string text, format, error;
  };
  // Each case pairs a body with the exact error text the endpoint must pass through: a plain word
  // no format matches, JSON broken inside an array, and YAML with a broken flow sequence, each
  // reported with its line and column.
  const Case cases[] = {
      {"hello", "auto", "unrecognised import format"},
      {"{\"info\":{},\n\"item\": [}", "auto",
       "json: line 2, column 10: invalid character '}' looking for beginning of value"},
      {"openapi: 3.0.0\ninfo: {title: [}\n", "openapi",
       "yaml: line 2, column 16: while parsing a flow node: did not find expected node content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // save is true in every case, so the empty collection list afterwards shows that a failed
    // import stores nothing.
    auto r = post("/api/import", importBody(c.text, c.format, true));
    EXPECT_EQ(r.status, 400);
    std::string want = "{\"error\":";
    json::appendString(want, c.error);
    EXPECT_EQ(r.body, want.append("}\n"));
  }
  EXPECT_EQ(get("/api/collections").body, "[]\n");
  EXPECT_EQ(post("/api/import", "").status, 400);
}

TEST_F(ServerTest, ExportWritesCurlResolvedWhenAsked) {
  start();
  ASSERT_EQ(
      post("/api/environments", R"({"id":"e","name":"E","vars":[{"enabled":true,"key":"h","value":"x.test"}]})").status,
      204);
  ASSERT_EQ(post("/api/settings", R"({"activeEnvId":"e"})").status, 204);
  std::string req = R"({"method":"GET","url":"https://{{h}}/p"})";
  // Without resolve the {{h}} placeholder is written as it is; with resolve it takes its value
  // from the active environment e set up above.
  auto plain = post("/api/export", std::string(R"({"format":"curl","request":)").append(req).append("}"));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "{\"text\":\"curl 'https://{{h}}/p'\"}\n");
  auto resolved =
      post("/api/export", std::string(R"({"format":"curl","resolve":true,"request":)").append(req).append("}"));
  EXPECT_EQ(resolved.body, "{\"text\":\"curl 'https://x.test/p'\"}\n");
  // Only curl is accepted, and the error quotes the format that was given.
  auto other = post("/api/export", std::string(R"({"format":"wget","request":)").append(req).append("}"));
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.body, "{\"error\":\"unsupported export format \\\"wget\\\"\"}\n");
}

// The description, written from the route table, reads with our own
// importer: one request per route, and nothing else.
TEST_F(ServerTest, OpenAPIDescriptionReadsAsOneRequestPerRoute) {
  start();
  webapi::Deps deps{backend_->workspace, *backend_->history,   backend_->state,
                    backend_->hub,       backend_->http,       backend_->sockets,
                    backend_->grpc,      *backend_->engines,   "",
                    backend_->runs,      backend_->runReports, backend_->cookieFile,
                    backend_->mocks};
  // A router built from the same dependencies as the server supplies the route table to compare
  // against; the Deps fields are filled by position.
  auto router = webapi::routes(deps);
  std::set<std::string> routed;
  // Each route becomes "METHOD pattern", the same shape the imported requests are turned into
  // below.
  for (const auto& r : router.list()) routed.insert(std::string(r.method).append(" ").append(r.pattern));

  auto r = get("/api/openapi.json");
  ASSERT_EQ(r.status, 200);
  auto in = convert::importOpenAPI(r.body);
  ASSERT_TRUE(in.has_value()) << in.error().message;
  // Any warning would mean the importer met something in the description it could not read.
  EXPECT_EQ(in->Warnings, std::vector<std::string>{});
  std::set<std::string> imported;
  for (const auto& req : *in->Collection->Requests) {
    // Every imported URL starts with {{baseUrl}}, which is cut off to leave the bare path.
    std::string path = req.URL.substr(std::string("{{baseUrl}}").size());
    // The importer writes path parameters as placeholders.
    for (size_t at = path.find("{{"); at != std::string::npos; at = path.find("{{"))
      path = path.substr(0, at).append("{").append(path.substr(at + 2));
    // Two passes turn {{name}} back into {name}, so a path like /x/{{id}} becomes /x/{id} and can
    // equal the router's pattern.
    for (size_t at = path.find("}}"); at != std::string::npos; at = path.find("}}"))
      path = path.substr(0, at).append("}").append(path.substr(at + 2));
    imported.insert(std::string(req.Method).append(" ").append(path));
  }
  // Set equality fails on a route missing from the description as well as on one described but not
  // routed.
  EXPECT_EQ(imported, routed);
}

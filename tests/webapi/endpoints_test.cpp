/*
 * Exercises the server's plainer JSON endpoints through the test fixture: settings saving, history
 * listing and pruning, storage of collections and environments with checks on their ids, file
 * uploads, and the shared JSON nesting bound. Tests seed history directly through history_ and
 * then read it back over HTTP; executed gives each entry a later time than the one before.
 * multipart builds upload bodies by hand with the fixed boundary XyZ that kMultipart announces.
 * Files under tmp_ are read back to check what actually reached disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "webapi/fixture.h"

using namespace quorbel;
using testing_support::HttpResult;
using testing_support::ServerTest;
namespace fs = std::filesystem;

namespace {

// Reads the whole file in binary mode; a missing file yields an empty string rather than an error.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Builds a finished HTTP response for history; the tests pass status 0 with an error text for a
// connection that failed.
model::Response executed(const std::string& id, int64_t status = 200, const std::string& error = "") {
  model::Response r;
  r.ID = id;
  r.Protocol = "http";
  r.Method = "GET";
  r.URL = "http://example.test/" + id;
  r.Status = status;
  r.Error = error;
  // Each execution a millisecond after the one before, so "newest" is clear.
  static int64_t clock = 1797329045000;
  r.At = Time::fromUnixMillisLocal(++clock);
  return r;
}

// Each part is a file field with a filename, and its data goes in untouched, so data may hold
// bytes that look like a boundary.
std::string multipart(const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  std::string body;
  for (const auto& [field, file, data] : parts) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + file +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
  }
  return body + "--XyZ--\r\n";
}

const std::vector<std::pair<std::string, std::string>> kMultipart = {
    {"Content-Type", "multipart/form-data; boundary=XyZ"}};

}  // namespace

TEST_F(ServerTest, EmptyBodiesAnswerEOF) {
  start();
  // Each endpoint answers an empty body with the JSON reader's EOF message and still sends the
  // CORS headers.
  for (const char* target : {"/api/resolve", "/api/collections", "/api/environments", "/api/settings"}) {
    SCOPED_TRACE(target);
    auto r = post(target, "");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"EOF\"}\n");
    expectCORS(r);
  }
}

TEST_F(ServerTest, SettingsSaveReplacesTheWholeRecord) {
  start();
  EXPECT_EQ(get("/api/settings").body,
            "{\"activeEnvId\":\"\",\"theme\":\"dark\",\"language\":\"\",\"historyLimit\":5000,\"windowWidth\":0,"
            "\"windowHeight\":0}\n");
  ASSERT_EQ(post("/api/settings", R"({"activeEnvId":"e","windowWidth":9})").status, 204);
  // The second save sends only theme, and the earlier activeEnvId and windowWidth come back empty:
  // a save replaces the record instead of merging into it.
  auto r = post("/api/settings", R"({"theme":"light"})");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  std::string want =
      "{\"activeEnvId\":\"\",\"theme\":\"light\",\"language\":\"\",\"historyLimit\":5000,\"windowWidth\":0,"
      "\"windowHeight\":0}\n";
  EXPECT_EQ(get("/api/settings").body, want);
  // settings.json is written indented, with a space after each colon.
  EXPECT_NE(readText(tmp_ / "settings.json").find("\"theme\": \"light\""), std::string::npos);

  // A negative limit is accepted, but the listing still shows 5000; a string where a number
  // belongs is a 400.
  ASSERT_EQ(post("/api/settings", R"({"historyLimit":-1})").status, 204);
  EXPECT_NE(get("/api/settings").body.find("\"historyLimit\":5000"), std::string::npos);
  EXPECT_EQ(post("/api/settings", R"({"historyLimit":"1"})").status, 400);

  // A cookie choice that does not exist changes nothing.
  ASSERT_EQ(post("/api/settings", R"({"cookies":"workspace"})").status, 204);
  // The refused value leaves the earlier workspace choice in place, as the next line checks.
  auto bad = post("/api/settings", R"({"cookies":"all"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"cookies must be \\\"off\\\" or \\\"workspace\\\"\"}\n");
  EXPECT_NE(get("/api/settings").body.find("\"cookies\":\"workspace\""), std::string::npos);
}

TEST_F(ServerTest, ALowerHistoryLimitPrunesAtTheNextRecording) {
  start();
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(history_->Add(model::Request{}, executed(id)));
  ASSERT_EQ(post("/api/settings", R"({"historyLimit":1})").status, 204);
  EXPECT_EQ(*history_->Count(), 3);  // saving the settings prunes nothing
  // Recording d goes through webapi::record with the live state, which applies the limit of 1 and
  // keeps only the newest entry.
  webapi::record(*history_, backend_->state, model::Request{}, executed("d"));
  EXPECT_EQ(*history_->Count(), 1);
  auto list = get("/api/history");
  EXPECT_NE(list.body.find("\"id\":\"d\""), std::string::npos) << list.body;
}

TEST_F(ServerTest, SavingTheActiveEnvironmentTakesEffectAtOnce) {
  start();
  ASSERT_EQ(post("/api/settings", R"({"activeEnvId":"dev"})").status, 204);
  // The header is disabled, yet its key is still resolved and reported, so unresolved lists k as
  // well as host.
  const std::string req = R"({"url":"{{host}}/x","headers":[{"enabled":false,"key":"X-{{k}}","value":"v"}]})";
  auto r = post("/api/resolve", req);
  EXPECT_EQ(r.status, 200);
  // The active environment dev does not exist yet, so nothing is replaced.
  EXPECT_NE(r.body.find("\"url\":\"{{host}}/x\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"unresolved\":[\"host\",\"k\"]"), std::string::npos) << r.body;

  ASSERT_EQ(
      post(
          "/api/environments",
          R"({"id":"dev","name":"Dev","vars":[{"enabled":true,"key":"host","value":"http://h"},{"enabled":true,"key":"k","value":"K"}]})")
          .status,
      204);
  r = post("/api/resolve", req);
  EXPECT_NE(r.body.find("\"url\":\"http://h/x\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"key\":\"X-K\""), std::string::npos) << r.body;
  // When every name is found, unresolved is null rather than an empty list.
  EXPECT_NE(r.body.find("\"unresolved\":null"), std::string::npos) << r.body;

  // A file edited by hand is not seen until the next save or delete.
  std::ofstream(tmp_ / "environments/dev.json")
      << R"({"id":"dev","vars":[{"enabled":true,"key":"host","value":"http://other"}]})";
  EXPECT_NE(post("/api/resolve", req).body.find("http://h/x"), std::string::npos);
  // Deleting dev drops its variables, so both names are unresolved again.
  ASSERT_EQ(del("/api/environments/dev").status, 204);
  EXPECT_NE(post("/api/resolve", req).body.find("\"unresolved\":[\"host\",\"k\"]"), std::string::npos);
}

TEST_F(ServerTest, CollectionsAndEnvironments) {
  start();
  EXPECT_EQ(get("/api/collections").body, "[]\n");
  EXPECT_EQ(get("/api/environments").body, "[]\n");
  ASSERT_EQ(post("/api/collections", R"({"id":"c 1","name":"beta"})").status, 204);
  ASSERT_EQ(post("/api/collections", R"({"id":"c2","name":"Alpha","requests":[{"id":"r1","url":"x"}]})").status, 204);
  auto list = get("/api/collections");
  EXPECT_EQ(list.status, 200);
  // Alpha is listed before beta, the reverse of the order in which they were saved.
  EXPECT_LT(list.body.find("\"Alpha\""), list.body.find("\"beta\""));
  // A collection saved without requests lists them as [].
  EXPECT_NE(list.body.find("\"id\":\"c 1\",\"name\":\"beta\",\"requests\":[]"), std::string::npos) << list.body;

  // Deleting a missing id is a 204, and %20 decodes to a space. Ids made of dots, even when
  // percent-encoded as %2E%2E, are refused with a 500 that names the decoded id.
  struct Case {
    std::string target;
    int status;
    std::string body;
  } deletes[] = {
      {"/api/collections/nothing-here", 204, ""},
      {"/api/collections/c%201", 204, ""},
      {"/api/collections/...", 500, "{\"error\":\"invalid id \\\"...\\\"\"}\n"},
      {"/api/environments/%2E%2E", 500, "{\"error\":\"invalid id \\\"..\\\"\"}\n"},
  };
  for (const auto& d : deletes) {
    SCOPED_TRACE(d.target);
    auto r = del(d.target);
    EXPECT_EQ(r.status, d.status);
    EXPECT_EQ(r.body, d.body);
  }
  // The space in "c 1" maps to c_1 in the file name, and that file is now gone.
  EXPECT_FALSE(fs::exists(tmp_ / "collections/c_1.json"));
  auto bad = post("/api/collections", R"({"id":"..","name":"x"})");
  EXPECT_EQ(bad.status, 500);
  EXPECT_NE(bad.body.find("invalid id"), std::string::npos);
}

TEST_F(ServerTest, AnIDThatSharesAFileWithAnotherIsRefused) {
  start();
  // Each pair of ids differs but maps to one file name; for example, team/api and team_api both
  // give collections/team_api.json. The second save is a 409, and the first file stays the same
  // byte for byte.
  struct Case {
    std::string path, stored, other, file, answer;
  } cases[] = {
      {"/api/collections", "team/api", "team_api", "collections/team_api.json",
       "{\"error\":\"id \\\"team_api\\\" is already used by \\\"team/api\\\"\"}\n"},
      {"/api/environments", "prod:env", "prod env", "environments/prod_env.json",
       "{\"error\":\"id \\\"prod env\\\" is already used by \\\"prod:env\\\"\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.other);
    ASSERT_EQ(post(c.path, R"({"id":")" + c.stored + R"(","name":"kept"})").status, 204);
    const std::string before = readText(tmp_ / c.file);
    auto r = post(c.path, R"({"id":")" + c.other + R"(","name":"lost"})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, c.answer);
    std::string target = c.path + "/" + c.other;
    // Only the first space is encoded, which is enough for "prod env".
    if (auto space = target.find(' '); space != std::string::npos) target.replace(space, 1, "%20");
    // Deleting by the other id answers 204 but must not remove the stored one's file.
    EXPECT_EQ(del(target).status, 204);
    EXPECT_EQ(readText(tmp_ / c.file), before);
  }
  EXPECT_NE(get("/api/environments").body.find("\"id\":\"prod:env\""), std::string::npos);
}

TEST_F(ServerTest, HistoryEndpoints) {
  start();
  EXPECT_EQ(get("/api/history").body, "[]\n");
  ASSERT_TRUE(history_->Add(model::Request{}, executed("ok")));
  ASSERT_TRUE(history_->Add(model::Request{}, executed("missing", 404)));
  ASSERT_TRUE(history_->Add(model::Request{}, executed("refused", 0, "connection refused")));

  // onlyErrors matches only the exact text true, so TRUE is ignored and 404 and refused are both
  // errors. Limits that do not parse or that overflow are ignored, protocol matching is
  // case-sensitive, and %2B2 decodes to +2 and is taken as 2.
  struct Case {
    std::string query;
    size_t count;
  } cases[] = {
      {"", 3},
      {"?onlyErrors=true", 2},
      {"?onlyErrors=TRUE", 3},
      {"?limit=abc", 3},
      {"?limit=1", 1},
      {"?limit=99999999999999999999", 3},
      {"?offset=2", 1},
      {"?search=miss", 1},
      {"?protocol=HTTP", 0},
      {"?protocol=http&limit=%2B2", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = get("/api/history" + c.query);
    EXPECT_EQ(r.status, 200);
    size_t n = 0;
    // Entries are counted by the occurrences of "id": in the body.
    for (size_t at = r.body.find("\"id\":"); at != std::string::npos; at = r.body.find("\"id\":", at + 1)) ++n;
    EXPECT_EQ(n, c.count) << r.body;
  }

  // A single entry nests the response object.
  auto one = get("/api/history/missing");
  EXPECT_EQ(one.status, 200);
  EXPECT_NE(one.body.find("\"response\":{\"id\":\"missing\""), std::string::npos) << one.body;
  auto none = get("/api/history/x");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "{\"error\":\"history entry \\\"x\\\" not found\"}\n");
  // Deleting an unknown entry still answers 204.
  EXPECT_EQ(del("/api/history/x").status, 204);
  EXPECT_EQ(del("/api/history/ok").status, 204);
  EXPECT_EQ(get("/api/history/ok").status, 404);
  EXPECT_EQ(del("/api/history").status, 204);
  EXPECT_EQ(get("/api/history").body, "[]\n");
}

TEST_F(ServerTest, UploadsLandInANewDirectoryUnderTheirBaseNames) {
  start();
  auto r =
      post("/api/files",
           multipart({{"file", "a.txt", "first"}, {"file", "../../b.bin", std::string("\0\r\n--XyZ!\r\n--Xy", 15)}}),
           kMultipart);
  ASSERT_EQ(r.status, 200) << r.body;
  auto dirs = std::vector<fs::path>(fs::directory_iterator(tmp_ / "uploads"), {});
  ASSERT_EQ(dirs.size(), 1u);
  std::string dir = dirs[0].string();
  std::string name = dirs[0].filename().string();
  // The new directory's name is 16 lowercase hex characters.
  EXPECT_EQ(name.size(), 16u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(r.body, "{\"paths\":[" + json::encode(dir + "/a.txt") + "," + json::encode(dir + "/b.bin") + "]}\n");
  EXPECT_EQ(readText(dir + "/a.txt"), "first");
  EXPECT_EQ(readText(dir + "/b.bin"), std::string("\0\r\n--XyZ!\r\n--Xy", 15));

  // The same name twice: the second wins and both paths are the same.
  r = post("/api/files", multipart({{"file", "same", "one"}, {"file", "same", "two"}}), kMultipart);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(fs::directory_iterator(tmp_ / "uploads") == fs::directory_iterator(), false);
  auto first = r.body.find("same\"");
  auto second = r.body.find("same\"", first + 1);
  EXPECT_NE(second, std::string::npos);
  // The 30 characters before each name are equal, so both paths point into the same new directory.
  EXPECT_EQ(r.body.substr(first - 30, 30), r.body.substr(second - 30, 30));
}

TEST_F(ServerTest, BadUploadsAreRefused) {
  start();
  // overhead is the framing around an empty part, so the data size makes the whole body exactly
  // 67108865 bytes, one over the limit.
  const size_t overhead = multipart({{"file", "big", ""}}).size();
  std::string big = multipart({{"file", "big", std::string(67108865 - overhead, 'x')}});
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string error;  // "" when any message will do
  } cases[] = {
      {"wrong field name", multipart({{"upload", "a.txt", "x"}}), kMultipart, "no file provided"},
      {"no parts", "--XyZ--\r\n", kMultipart, "no file provided"},
      {"not multipart", "{}", {{"Content-Type", "application/json"}}, ""},
      {"cut short", "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nabc", kMultipart,
       ""},
      {"name is a directory", multipart({{"file", "..", "x"}}), kMultipart, "file part has no usable file name"},
      {"body over the limit", big, kMultipart, "http: request body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post("/api/files", c.body, c.headers);
    EXPECT_EQ(r.status, 400);
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n");
    } else {
      EXPECT_NE(r.body.find("\"error\":"), std::string::npos);
    }
  }
  EXPECT_EQ(big.size(), 67108865u);
  // None of the refused uploads created the uploads directory.
  EXPECT_FALSE(fs::exists(tmp_ / "uploads"));

  // One byte less is a body the limit still takes.
  std::string atLimit = multipart({{"file", "big", std::string(67108864 - overhead, 'x')}});
  auto r = post("/api/files", atLimit, kMultipart);
  EXPECT_EQ(r.status, 200) << r.body;
}

// Every JSON endpoint reads its body with one nesting bound, so a deep
// document is refused with its position before anything walks it: at the
// bound it is read (and answered however the endpoint answers that record),
// one level past it and far past it the answer is the same 400.
TEST_F(ServerTest, JSONNestedPastTheBoundIsRefusedByEveryEndpoint) {
  start();
  auto nested = [](size_t levels) {
    std::string s;
    for (size_t i = 0; i < levels; ++i) s += "{\"a\":";
    s += "1";
    s.append(levels, '}');
    return s;
  };
  // 512 levels is the bound itself and 513 is one past it. 4000 must get the same error, which
  // shows that reading stops at the first level that is too deep.
  const std::string atBound = nested(512), pastBound = nested(513), farPast = nested(4000);
  // Each level opens with the five characters {"a":, so the 513th brace sits at column 512*5+1 =
  // 2561.
  const std::string refusal = "{\"error\":\"json: nesting deeper than 512 at line 1, column 2561\"}\n";
  for (const char* target :
       {"/api/resolve", "/api/variables", "/api/collections", "/api/environments", "/api/settings", "/api/http/send",
        "/api/http/cancel", "/api/ws/connect", "/api/ws/send", "/api/ws/send-binary", "/api/ws/disconnect", "/api/runs",
        "/api/runs/cancel", "/api/grpc/describe", "/api/grpc/invoke", "/api/grpc/cancel", "/api/import",
        "/api/export"}) {
    SCOPED_TRACE(target);
    auto r = post(target, atBound);
    // At the bound any status but 0 will do, as long as the answer does not mention nesting.
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.body.find("nesting"), std::string::npos) << r.body;
    r = post(target, pastBound);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, refusal);
    r = post(target, farPast);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, refusal);
  }
  // The server still answers after all the deep bodies.
  EXPECT_EQ(get("/api/health").status, 200);
}

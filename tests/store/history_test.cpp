// The history against real SQLite files: rows as stored, listing, search,
// pruning, damaged and foreign files, permissions, and the transaction guard
// beneath them. One file because every case shares the fixture that opens
// and inspects a database directly.
#include "store/history.h"
#include "store/cookie_file.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/base64.h"
#include "common/time.h"
#include "common/utf8.h"
#include "json/json.h"
#include "store/sqlite.h"

namespace quorbel::store {
namespace {

namespace fs = std::filesystem;

constexpr size_t kCap = 4194304;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

using testing_support::TempDir;

// A plain successful HTTP execution; tests change what they look at.
struct Execution {
  model::Request req;
  model::Response resp;
};

Execution execution(const std::string& id, int64_t atMs = 0) {
  Execution e;
  e.req.ID = "req-" + id;
  e.req.URL = "https://api.example.test/";
  e.resp.ID = id;
  e.resp.RequestID = e.req.ID;
  e.resp.Protocol = "http";
  e.resp.Method = "GET";
  e.resp.URL = e.req.URL;
  e.resp.Status = 200;
  e.resp.At = Time::fromUnixMillisLocal(atMs);
  return e;
}

// A gRPC call that failed; its request keeps the target's placeholder while
// the response carries the substituted address.
Execution failedCall(const std::string& id, int64_t atMs) {
  Execution e = execution(id, atMs);
  e.req.Name = "Get item";
  e.req.GRPC.Target = "{{shop}}";
  e.req.GRPC.Service = "shop.Items";
  e.req.GRPC.Method = "GetItem";
  e.resp.Protocol = "grpc";
  e.resp.Method = "GetItem";
  e.resp.URL = "dns:///shop.internal:443/shop.Items/GetItem";
  e.resp.Status = 5;
  e.resp.Error = "item not found";
  return e;
}

int fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = OpenHistory(path_);
    ASSERT_TRUE(h) << h.error().message;
    db_ = std::move(*h);
  }

  void add(const Execution& e) {
    auto st = db_->Add(e.req, e.resp);
    ASSERT_TRUE(st) << st.error().message;
  }

  // Rows "r0", "r1", … each a millisecond newer than the one before.
  void addMany(int n) {
    for (int i = 0; i < n && !HasFatalFailure(); ++i) {
      std::string id = std::to_string(i);
      id.insert(id.begin(), 'r');
      add(execution(id, 1700000000000 + i));
    }
  }

  std::vector<std::string> listedIDs(const HistoryFilter& f) {
    auto list = db_->List(f);
    EXPECT_TRUE(list) << list.error().message;
    std::vector<std::string> ids;
    if (list)
      for (const auto& e : *list) ids.push_back(e.ID);
    return ids;
  }

  model::Response stored(const std::string& id) {
    auto d = db_->Get(id);
    EXPECT_TRUE(d) << d.error().message;
    return d ? d->Response : model::Response{};
  }

  TempDir dir_;
  std::string path_ = (dir_ / "history.db");
  std::unique_ptr<History> db_;
};

// ---- recording and reading back ----------------------------------------------

TEST_F(HistoryTest, GetReturnsTheRequestAndResponseAsAdded) {
  model::Request req;
  req.ID = "req-1";
  req.Name = "Create user";
  req.Method = "POST";
  req.URL = "{{base}}/users";
  req.Headers = std::vector<model::KV>{{true, "Authorization", "Bearer {{token}}"}};
  req.Body.Mode = "raw";
  req.Body.Raw = R"({"name":"<ada>"})";
  req.Auth.Type = "basic";
  req.Auth.BasicPass = "s3cret";
  req.Notes = "keeps the placeholders";
  model::Response resp;
  resp.ID = "exec-1";
  resp.RequestID = "req-1";
  resp.Protocol = "http";
  resp.Method = "POST";
  resp.URL = "https://api.example.test/users";
  resp.Status = 201;
  resp.Headers = std::vector<model::KV>{};
  resp.BodyText = "{\"id\":7}";
  resp.BodyBase64 = base64Encode(resp.BodyText);
  resp.BodyIsText = true;
  resp.Size = 8;
  resp.Timings.TotalMs = 12.345;
  resp.TLS.emplace().Version = "TLS 1.3";
  resp.TLS->NotAfter = Time::fromUnixMillisLocal(1800000000000);
  resp.Redirects = std::vector<std::string>{"https://api.example.test/u"};
  resp.At = Time::fromUnixNanosLocal(1700000000123456789);
  ASSERT_TRUE(db_->Add(req, resp));

  auto d = db_->Get("exec-1");
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->Request, req);
  EXPECT_EQ(d->Response, resp);
}

TEST_F(HistoryTest, SameIDReplacesTheWholeRow) {
  Execution first = execution("a", 1000), second = execution("a", 2000);
  first.req.Name = "first";
  first.resp.URL = "https://first.test/";
  second.resp.URL = "https://second.test/";
  second.resp.Status = 500;
  add(first);
  add(second);

  auto list = db_->List({});
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].URL, "https://second.test/");
  EXPECT_EQ((*list)[0].Status, 500);
  EXPECT_EQ((*list)[0].Name, "");
  EXPECT_EQ(stored("a").URL, "https://second.test/");
}

TEST_F(HistoryTest, StoredBase64IsCutAndStillDecodes) {
  std::string body(3750000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
  auto [req, resp] = execution("big");
  resp.BodyBase64 = base64Encode(body);
  resp.BodyText = "kept whole";
  ASSERT_EQ(resp.BodyBase64.size(), 5000000u);
  const model::Response callers = resp;

  ASSERT_TRUE(db_->Add(req, resp));

  EXPECT_EQ(resp, callers);
  model::Response s = stored("big");
  EXPECT_EQ(s.BodyBase64.size(), kCap);
  EXPECT_TRUE(s.BodyTruncated);
  EXPECT_EQ(s.BodyText, "kept whole");
  auto decoded = base64Decode(s.BodyBase64);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, body.substr(0, 3145728));
}

TEST_F(HistoryTest, StoredTextCutInsideACharacterEndsWithReplacement) {
  struct Case {
    const char* name;
    std::string character;
    size_t kept;  // bytes of the character left before the cut
  };
  const Case cases[] = {
      {"two-byte, one kept", "\xC3\xA9", 1},       {"three-byte, one kept", "\xE2\x82\xAC", 1},
      {"three-byte, two kept", "\xE2\x82\xAC", 2}, {"four-byte, three kept", "\xF0\x9F\x98\x80", 3},
      {"cut on a boundary", "\xE2\x82\xAC", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix(kCap - c.kept, 'a');
    auto [req, resp] = execution(c.name);
    resp.BodyText = prefix + c.character + "tail";

    ASSERT_TRUE(db_->Add(req, resp));

    std::string text = stored(c.name).BodyText;
    EXPECT_TRUE(validUTF8(text));
    EXPECT_EQ(text.substr(0, prefix.size()), prefix);
    std::string rest = text.substr(std::min(prefix.size(), text.size()));
    if (c.kept == 0) {
      EXPECT_EQ(rest, "");
    } else {
      EXPECT_FALSE(rest.empty());
      EXPECT_TRUE(rest.ends_with(kReplacement)) << rest.size();
    }
  }
}

// Other tools read the row: each column's type and bytes stay as they are
// (the texts below are what every earlier version wrote).
TEST_F(HistoryTest, RowIsStoredByteForByte) {
  Execution e = failedCall("row", 0);
  e.resp.At = Time{1700000000, 123000000, 3600};  // an offset of its own, whatever TZ says
  e.req.Headers = std::vector<model::KV>{{true, "Accept", "application/json"}};
  e.resp.RequestID = "req-row";
  e.resp.Headers = std::vector<model::KV>{{true, "Content-Type", "application/json"}};
  e.resp.BodyText = R"({"a":")"
                    "\xC3\xA9"
                    R"("})";
  e.resp.BodyBase64 = base64Encode(e.resp.BodyText);
  e.resp.BodyIsText = true;
  e.resp.Size = 14;
  e.resp.Timings.TotalMs = 12.5;
  add(e);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> other(raw, &sqlite3_close);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other.get(),
                               "SELECT quote(id), quote(at), quote(request_id), quote(name), quote(protocol), "
                               "quote(method), quote(url), quote(status), quote(duration_ms), quote(size), "
                               "quote(error), quote(request_json), quote(response_json) FROM history",
                               -1, &st, nullptr),
            SQLITE_OK);
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> owner(st, &sqlite3_finalize);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  std::vector<std::string> cells;
  for (int i = 0; i < 13; ++i) cells.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
  const std::vector<std::string> want = {
      "'row'",
      "1700000000123",
      "'req-row'",
      "'Get item'",
      "'grpc'",
      "'GetItem'",
      "'{{shop}}/shop.Items/GetItem'",
      "5",
      "12.5",
      "14",
      "'item not found'",
      "'"
      R"({"id":"req-row","name":"Get item","protocol":"","method":"","url":"https://api.example.test/","heade)"
      R"(rs":[{"enabled":true,"key":"Accept","value":"application/json"}],"query":null,"body":{"mode":"","raw)"
      R"(":"","rawLang":"","graphqlVariables":"","form":null,"urlEncoded":null,"binaryPath":""},"auth":{"type)"
      R"(":"","bearerToken":"","basicUser":"","basicPass":"","apiKeyName":"","apiKeyValue":"","apiKeyIn":""},)"
      R"("grpc":{"target":"{{shop}}","service":"shop.Items","method":"GetItem","plaintext":false,"metadata":n)"
      R"(ull,"message":"","messages":null,"descriptorSource":"","protoFiles":null,"protoImportPaths":null},"w)"
      R"(s":{"subprotocols":null,"pingIntervalMs":0},"settings":{"timeoutMs":0,"followRedirects":false,"maxRe)"
      R"(directs":0,"insecureSkipVerify":false,"proxy":""}})"
      "'",
      "'"
      R"({"id":"row","requestId":"req-row","protocol":"grpc","method":"GetItem","url":"dns:///shop.internal:4)"
      R"(43/shop.Items/GetItem","status":5,"statusText":"","proto":"","headers":[{"enabled":true,"key":"Conte)"
      R"(nt-Type","value":"application/json"}],"bodyBase64":"eyJhIjoiw6kifQ==","bodyText":"{\"a\":\")"
      "\xC3\xA9"
      R"(\"}","bo)"
      R"(dyIsText":true,"bodyTruncated":false,"size":14,"timings":{"dnsMs":0,"connectMs":0,"tlsMs":0,"ttfbMs")"
      R"(:0,"downloadMs":0,"totalMs":12.5},"remoteAddr":"","error":"item not found","at":"2023-11-14T23:13:20)"
      R"(.123+01:00"})"
      "'",
  };
  EXPECT_EQ(cells, want);
}

// ---- listing --------------------------------------------------------------------

TEST_F(HistoryTest, EmptyHistoryListsAsEmptyArray) {
  auto list = db_->List({});
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(json::encode(*list), "[]");
}

TEST_F(HistoryTest, ListedEntryCarriesTheRowInMilliseconds) {
  Execution rpc = failedCall("rpc", 0);
  rpc.resp.Size = 42;
  rpc.resp.Timings.TotalMs = 3.25;
  rpc.resp.At = Time::fromUnixNanosLocal(1700000000123456789);
  add(rpc);

  auto list = db_->List({});
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  model::HistoryEntry want;
  want.ID = "rpc";
  want.At = Time::fromUnixMillisLocal(1700000000123);
  want.Protocol = "grpc";
  want.Method = "GetItem";
  want.URL = "{{shop}}/shop.Items/GetItem";
  want.Status = 5;
  want.DurationMs = 3.25;
  want.Size = 42;
  want.Error = "item not found";
  want.Name = "Get item";
  EXPECT_EQ((*list)[0], want);
  EXPECT_EQ((*list)[0].At.nanos, 123000000);
}

TEST_F(HistoryTest, ListFilters) {
  Execution users = execution("users", 1000), missing = execution("missing", 2000);
  users.req.Name = "List users";
  users.resp.URL = "https://api.example.test/users";
  missing.resp.URL = "https://api.example.test/items/7";
  missing.resp.Status = 404;
  Execution socket = execution("socket", 4000);
  socket.resp.Protocol = "ws";
  socket.resp.URL = "ws://echo.example.test/chat";
  socket.resp.Status = 101;
  for (const auto& e : {users, missing, failedCall("rpc", 3000), socket}) add(e);

  struct Case {
    const char* name;
    std::string search, protocol;
    bool onlyErrors;
    std::vector<std::string> want;
  };
  const std::vector<std::string> all = {"socket", "rpc", "missing", "users"};
  const Case cases[] = {
      {"no filter, newest first", "", "", false, all},
      {"search of only spaces", " \t ", "", false, all},
      {"search trimmed, letter case ignored", "  USERS\n", "", false, {"users"}},
      {"underscore matches any one character", "user_", "", false, {"users"}},
      {"search in the name", "get item", "", false, {"rpc"}},
      {"grpc url is the request's target", "{{shop}}/shop.Items", "", false, {"rpc"}},
      {"grpc url is not the substituted one", "shop.internal", "", false, {}},
      {"exact protocol", "", "grpc", false, {"rpc"}},
      {"upper-case protocol", "", "HTTP", false, {}},
      {"only errors", "", "", true, {"rpc", "missing"}},
      {"all three conditions", "items", "http", true, {"missing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryFilter f;
    f.Search = c.search;
    f.Protocol = c.protocol;
    f.OnlyErrors = c.onlyErrors;
    EXPECT_EQ(listedIDs(f), c.want);
  }
}

// The ids that the plain search statement, as other tools run it, gives for
// a search on the file at path.
std::vector<std::string> plainSearch(const std::string& path, const std::string& search, const std::string& protocol,
                                     bool onlyErrors, int64_t limit, int64_t offset) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  std::string sql = "SELECT id FROM history WHERE (url LIKE ? COLLATE NOCASE OR name LIKE ? COLLATE NOCASE)";
  if (!protocol.empty()) sql += " AND protocol = ?";
  if (onlyErrors) sql += " AND (error != '' OR status >= 400)";
  sql += " ORDER BY at DESC LIMIT ? OFFSET ?";
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db.get());
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> owner(st, &sqlite3_finalize);
  const std::string pattern = "%" + search + "%";
  int i = 0;
  sqlite3_bind_text(st, ++i, pattern.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, ++i, pattern.c_str(), -1, SQLITE_TRANSIENT);
  if (!protocol.empty()) sqlite3_bind_text(st, ++i, protocol.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, ++i, limit);
  sqlite3_bind_int64(st, ++i, offset);
  std::vector<std::string> ids;
  while (sqlite3_step(st) == SQLITE_ROW) ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  return ids;
}

// Searches narrowed by the side index give exactly the rows and order of the
// plain statement: wildcards, LIKE's ASCII-only case folding, runs too short
// for a trigram, rows of the same time, replaced and deleted rows.
TEST_F(HistoryTest, SearchGivesThePlainStatementsRows) {
  struct Row {
    const char* id;
    int64_t at;
    const char* url;
    const char* name;
    const char* protocol;
    int status;
  };
  const Row rows[] = {
      {"users", 1000, "https://API.example.test/Users", "List USERS", "http", 200},
      {"ax-b", 2000, "https://example.test/axb?q=20%c", "", "http", 404},
      {"a_b", 2000, "https://example.test/a_b%20c", "", "http", 200},
      {"strasse", 2000,
       "https://example.test/Stra\xC3\x9F"
       "e",
       "\xC3\x84rger", "http", 500},
      {"quote", 3000, "https://example.test/q\"uote\\x", "", "ws", 101},
      {"rpc", 4000, "{{shop}}/shop.Items/GetItem", "Get item", "grpc", 5},
      {"replaced", 5000, "https://example.test/old-path", "", "http", 200},
      {"replaced", 5500, "https://example.test/new-path", "", "http", 200},
      {"deleted", 6000, "https://example.test/gone", "", "http", 200},
  };
  for (const Row& r : rows) {
    Execution e = execution(r.id, r.at);
    e.req.Name = r.name;
    e.resp.URL = r.url;
    e.resp.Protocol = r.protocol;
    e.resp.Status = r.status;
    add(e);
  }
  ASSERT_TRUE(db_->Delete("deleted"));
  HistoryFilter first;
  first.Search = "example";
  ASSERT_TRUE(db_->List(first));  // the side index takes in the rows above
  // Another tool's writes: a row added, a url changed, a row removed.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> other(raw, &sqlite3_close);
  ASSERT_EQ(sqlite3_exec(other.get(),
                         "INSERT INTO history VALUES ('other', 7000, '', 'From another tool', 'http', 'GET', "
                         "'https://example.test/other', 200, 0, 0, '', '{}', '{}');"
                         "UPDATE history SET url = 'https://example.test/moved' WHERE id = 'users';"
                         "DELETE FROM history WHERE id = 'rpc'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(other.get());

  struct Case {
    std::string search, protocol = "";
    bool onlyErrors = false;
    int64_t limit = 200, offset = 0;
  };
  const Case cases[] = {
      {"example.test"},
      {"EXAMPLE.TEST", "http"},
      {"example.test", "", true},
      {"example.test", "", false, 2, 1},
      {"users"},
      {"uSeRs"},
      {"\xC3\xA4rger"},  // LIKE folds no letter outside ASCII
      {"\xC3\x84rger"},
      {"stra\xC3\x9F"
       "e"},
      {"STRA\xC3\x9F"
       "E"},
      {"a_b"},
      {"a_b%20"},
      {"x_b?q=20%c"},
      {"/a%c"},
      {"ex"},
      {"ol"},  // in a name only
      {"\xC3\x84r"},
      {"%"},
      {"___"},
      {"q\"uote\\x"},
      {"old-path"},
      {"new-path"},
      {"gone"},
      {"shop.items/get"},
      {"another tool"},
      {"moved"},
      {"nowhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("search " + c.search);
    HistoryFilter f;
    f.Search = c.search;
    f.Protocol = c.protocol;
    f.OnlyErrors = c.onlyErrors;
    f.Limit = c.limit;
    f.Offset = c.offset;
    EXPECT_EQ(listedIDs(f), plainSearch(path_, c.search, c.protocol, c.onlyErrors, c.limit, c.offset));
  }
}

// Searches too short for a trigram scan the side index's copy of url and
// name for candidates; over many rows they still give the plain statement's
// rows: pages of few candidates and of too many (then the plain statement
// runs), rows of the same time, and rows removed or changed since.
TEST_F(HistoryTest, ShortSearchGivesThePlainStatementsRows) {
  auto row = [](const std::string& id, int64_t at) {
    Execution e = execution(id, at);
    e.resp.URL = std::string("https://api.example.test/items/").append(id);
    e.req.Name = std::string("Item ").append(id);
    return e;
  };
  for (int i = 0; i < 1200 && !HasFatalFailure(); ++i) add(row(std::string("r").append(std::to_string(i)), 1000 + i));
  for (const char* id : {"r1", "r2", "r3"}) add(row(id, 1500));  // now of one time
  ASSERT_TRUE(db_->Delete("r12"));
  HistoryFilter first;
  first.Search = "r1";
  ASSERT_TRUE(db_->List(first));  // the side index takes in the rows above
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> other(raw, &sqlite3_close);
  ASSERT_EQ(sqlite3_exec(other.get(),
                         "UPDATE history SET name = 'Q9' WHERE id = 'r700';"
                         "DELETE FROM history WHERE id = 'r19'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(other.get());

  struct Case {
    std::string search;
    int64_t limit = 200, offset = 0;
  };
  const Case cases[] = {
      {"r1"}, {"r1", 20, 5}, {"1"}, {"1", 1000, 150}, {"q9"}, {"r_9"}, {"r3", 3, 1}, {"x"}, {"i"}, {"5%r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("search " + c.search + " limit " + std::to_string(c.limit) + " offset " + std::to_string(c.offset));
    HistoryFilter f;
    f.Search = c.search;
    f.Limit = c.limit;
    f.Offset = c.offset;
    EXPECT_EQ(listedIDs(f), plainSearch(path_, c.search, "", false, c.limit, c.offset));
  }
}

// A file from before the side index, or with part of it gone, gets it back
// at open with every row in it.
TEST(HistorySearchIndex, MadeAtOpenWhenMissing) {
  const char* kinds[] = {
      "DROP TRIGGER history_search_insert",
      "DROP TABLE history_search; DROP TABLE history_search_pending; DROP TRIGGER history_search_insert; "
      "DROP TRIGGER history_search_delete; DROP TRIGGER history_search_update",
  };
  for (const char* drop : kinds) {
    SCOPED_TRACE(drop);
    TempDir dir;
    const std::string path = dir / "history.db";
    ASSERT_TRUE(OpenHistory(path));  // made, then closed
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> other(raw, &sqlite3_close);
    const std::string sql = std::string(drop) +
                            "; INSERT INTO history VALUES ('earlier', 1, '', '', 'http', 'GET', "
                            "'https://example.test/earlier', 200, 0, 0, '', '{}', '{}')";
    ASSERT_EQ(sqlite3_exec(other.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(other.get());

    auto h = OpenHistory(path);
    ASSERT_TRUE(h) << h.error().message;
    HistoryFilter f;
    f.Search = "earlier";
    auto list = (*h)->List(f);
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].ID, "earlier");
  }
}

// The side index names rows by rowid, so another tool compacting the file
// (which would break it by renumbering them) must leave every row findable.
TEST_F(HistoryTest, SearchFindsEachRowAfterAnotherToolVacuums) {
  auto numbered = [](const char* prefix, int i) { return std::string(prefix).append(std::to_string(i)); };
  for (int i = 0; i < 6; ++i) {
    auto e = execution(numbered("v", i), i);
    e.resp.URL = numbered("https://example.test/item-", i);
    add(e);
  }
  ASSERT_TRUE(db_->Delete("v1"));
  ASSERT_TRUE(db_->Delete("v3"));
  HistoryFilter f;
  f.Search = "item-";
  ASSERT_EQ(listedIDs(f).size(), 4u);  // the index has taken the rows in

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> other(raw, &sqlite3_close);
  ASSERT_EQ(sqlite3_exec(other.get(), "VACUUM", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other.get());

  for (int i : {0, 2, 4, 5}) {
    f.Search = numbered("item-", i);
    EXPECT_EQ(listedIDs(f), std::vector<std::string>{numbered("v", i)}) << f.Search;
  }
}

TEST_F(HistoryTest, ListPageBounds) {
  addMany(1001);
  struct Case {
    int64_t limit, offset;
    size_t want;
  };
  const Case cases[] = {
      {0, 0, 200}, {1001, 0, 200}, {-1, 0, 200}, {1000, 0, 1000}, {1, 0, 1}, {200, 1000, 1}, {5, -3, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + " offset " + std::to_string(c.offset));
    HistoryFilter f;
    f.Limit = c.limit;
    f.Offset = c.offset;
    auto ids = listedIDs(f);
    ASSERT_EQ(ids.size(), c.want);
    EXPECT_EQ(ids.front(), c.offset > 0 ? "r" + std::to_string(1000 - c.offset) : "r1000");
  }
}

TEST_F(HistoryTest, UnreadableRowFailsTheList) {
  add(execution("good", 1000));
  struct Case {
    const char* name;
    const char* values;
  };
  const Case cases[] = {
      {"word in an integer column", "'', '', 'http', 'GET', 'u', 'abc', 0, 0, ''"},
      {"null in a text column", "'', NULL, 'http', 'GET', 'u', 200, 0, 0, ''"},
  };
  // Another writer of the same file, as another tool would be.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> other(raw, &sqlite3_close);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sql = std::string("INSERT OR REPLACE INTO history VALUES ('bad', 2000, ") + c.values + ", '{}', '{}')";
    ASSERT_EQ(sqlite3_exec(other.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(other.get());
    auto list = db_->List({});
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().message.starts_with("read history row: ")) << list.error().message;
  }
}

// ---- removing -------------------------------------------------------------------

TEST_F(HistoryTest, GetOfMissingIDNamesIt) {
  auto d = db_->Get("x");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, R"(history entry "x" not found)");
}

TEST_F(HistoryTest, DeleteAndClear) {
  addMany(3);
  ASSERT_TRUE(db_->Delete("r1"));
  ASSERT_TRUE(db_->Delete("never stored"));
  EXPECT_EQ(listedIDs({}), (std::vector<std::string>{"r2", "r0"}));
  EXPECT_FALSE(db_->Get("r1"));

  ASSERT_TRUE(db_->Clear());
  EXPECT_EQ(db_->Count().value_or(-1), 0);
}

TEST_F(HistoryTest, PruneKeepsTheNewest) {
  addMany(5003);
  for (int64_t unlimited : {0, -1}) {
    ASSERT_TRUE(db_->Prune(unlimited));
    EXPECT_EQ(db_->Count().value_or(-1), 5003) << "limit " << unlimited;
  }
  ASSERT_TRUE(db_->Prune(5000));
  EXPECT_EQ(db_->Count().value_or(-1), 5000);
  for (const char* gone : {"r0", "r1", "r2"}) EXPECT_FALSE(db_->Get(gone)) << gone;
  EXPECT_TRUE(db_->Get("r3"));
}

// The ids and times of the rows of the file at path.
std::map<std::string, int64_t> storedTimes(sqlite3* db) {
  std::map<std::string, int64_t> rows;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT id, at FROM history", -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> owner(st, &sqlite3_finalize);
  while (sqlite3_step(st) == SQLITE_ROW)
    rows[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = sqlite3_column_int64(st, 1);
  return rows;
}

// The prune keeps what the statement it replaced kept: run side by side on
// copies of one file, through limits that go down and up, both keep as many
// rows, and the same ones wherever that statement's order was defined (it
// left the order of rows of one time open, so rows of the oldest kept time
// are not compared here).
TEST(HistoryPrune, KeepsWhatTheEarlierStatementKept) {
  struct Case {
    const char* name;
    std::vector<int64_t> times;  // of rows r0, r1, … in the order added
    std::vector<int64_t> limits;
  };
  const Case cases[] = {
      {"distinct times, limit down and up", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {8, 10, 3, 5, 2}},
      {"times out of insertion order", {5, 1, 4, 1, 3, 9, 2}, {6, 4, 2}},
      {"rows of one time at the boundary", {1, 2, 2, 2, 3, 3, 4}, {5, 4, 2}},
      {"every row of one time", {7, 7, 7, 7}, {3, 1}},
      {"limit 1", {5, 3, 9, 1}, {1}},
      {"unlimited", {1, 2, 3}, {0, -1}},
      {"limit above the rows", {1, 2, 3}, {5}},
  };
  constexpr const char* kEarlierPrune =
      "DELETE FROM history WHERE id IN (SELECT id FROM history ORDER BY at DESC LIMIT -1 OFFSET ?)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "history.db", earlierPath = dir / "earlier.db";
    {
      auto h = OpenHistory(path);
      ASSERT_TRUE(h) << h.error().message;
      for (size_t i = 0; i < c.times.size(); ++i) {
        auto [req, resp] = execution(std::string("r").append(std::to_string(i)), c.times[i]);
        ASSERT_TRUE((*h)->Add(req, resp));
      }
    }  // closed: the log is in the file
    fs::copy_file(path, earlierPath);
    auto h = OpenHistory(path);
    ASSERT_TRUE(h) << h.error().message;
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> ours(raw, &sqlite3_close);
    ASSERT_EQ(sqlite3_open(earlierPath.c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> earlier(raw, &sqlite3_close);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(earlier.get(), kEarlierPrune, -1, &st, nullptr), SQLITE_OK);
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> prune(st, &sqlite3_finalize);

    for (int64_t limit : c.limits) {
      SCOPED_TRACE("limit " + std::to_string(limit));
      ASSERT_TRUE((*h)->Prune(limit));
      if (limit > 0) {  // as the earlier Prune, which ran no statement otherwise
        sqlite3_bind_int64(st, 1, limit);
        ASSERT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(earlier.get());
        sqlite3_reset(st);
      }
      auto kept = storedTimes(ours.get()), keptEarlier = storedTimes(earlier.get());
      ASSERT_EQ(kept.size(), keptEarlier.size());
      if (kept.empty()) continue;
      int64_t boundary = std::min_element(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
                           return a.second < b.second;
                         })->second;
      for (size_t i = 0; i < c.times.size(); ++i) {
        const std::string id = std::string("r").append(std::to_string(i));
        if (c.times[i] == boundary) continue;
        EXPECT_EQ(kept.contains(id), keptEarlier.contains(id)) << id;
      }
    }
  }
}

// Of rows of the same time at the boundary, the most recently inserted stay;
// a row replaced counts as inserted when it was replaced.
TEST_F(HistoryTest, PruneKeepsTheLatestInsertedOfOneTime) {
  for (const char* id : {"a", "b", "c"}) add(execution(id, 1000));
  add(execution("d", 2000));
  add(execution("a", 1000));  // replaced: now the latest of its time
  ASSERT_TRUE(db_->Prune(2));
  EXPECT_EQ(listedIDs({}), (std::vector<std::string>{"d", "a"}));

  auto [req, resp] = execution("e", 1000);
  auto recorded = db_->Record(req, resp, 2);
  ASSERT_TRUE(recorded && *recorded);
  EXPECT_EQ(listedIDs({}), (std::vector<std::string>{"d", "e"}));
}

// A recording's prune that fails (here another tool forbids deletes) leaves
// the execution recorded, as it did when the two were apart.
TEST_F(HistoryTest, ARecordingStaysWhenItsPruneFails) {
  addMany(3);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> other(raw, &sqlite3_close);
  ASSERT_EQ(
      sqlite3_exec(other.get(), "CREATE TRIGGER keep BEFORE DELETE ON history BEGIN SELECT RAISE(ABORT, 'kept'); END",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  auto [req, resp] = execution("late", 1700000000000 + 10);
  auto recorded = db_->Record(req, resp, 2);
  ASSERT_TRUE(recorded) << recorded.error().message;
  ASSERT_FALSE(*recorded);
  EXPECT_EQ(recorded->error().message, "kept");
  EXPECT_EQ(listedIDs({}), (std::vector<std::string>{"late", "r2", "r1", "r0"}));
}

// A prune is skipped when the rows it would keep are all there are; every
// way the count changes must leave it unskipped when rows are over the limit.
TEST(HistoryPrune, RunsWheneverRowsExceedTheLimit) {
  enum Op { kAdd, kAddAgain, kDeleteMissing, kDeleteOne, kClear, kOtherAdds, kPrune, kRecord5 };
  struct Step {
    Op op;
    int n;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int64_t want;  // rows left after the last step, a prune
  };
  const Case cases[] = {
      {"first prune counts the rows", {{kAdd, 7}, {kPrune, 5}}, 5},
      {"rows added after a prune", {{kAdd, 3}, {kPrune, 5}, {kAdd, 4}, {kPrune, 5}}, 5},
      {"lower limit after a prune", {{kAdd, 5}, {kPrune, 5}, {kPrune, 2}}, 2},
      {"replacements, then new rows", {{kAdd, 4}, {kPrune, 5}, {kAddAgain, 4}, {kAdd, 3}, {kPrune, 5}}, 5},
      {"deleting what is not stored", {{kAdd, 5}, {kPrune, 5}, {kDeleteMissing, 3}, {kAdd, 2}, {kPrune, 5}}, 5},
      {"a delete, then new rows", {{kAdd, 5}, {kPrune, 5}, {kDeleteOne, 1}, {kAdd, 2}, {kPrune, 5}}, 5},
      {"clear, then new rows", {{kAdd, 5}, {kPrune, 5}, {kClear, 1}, {kAdd, 3}, {kPrune, 2}}, 2},
      {"another connection adds rows", {{kAdd, 3}, {kPrune, 5}, {kOtherAdds, 4}, {kPrune, 5}}, 5},
      {"under the limit nothing goes", {{kAdd, 3}, {kPrune, 5}, {kAdd, 1}, {kPrune, 5}}, 4},
      {"recordings pruned as they go", {{kAdd, 4}, {kRecord5, 3}}, 5},
      {"recordings after another connection's adds", {{kAdd, 4}, {kPrune, 5}, {kOtherAdds, 3}, {kRecord5, 1}}, 5},
      {"recordings replacing rows", {{kAdd, 5}, {kPrune, 5}, {kAddAgain, 2}, {kRecord5, 1}}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "history.db";
    auto h = OpenHistory(path);
    ASSERT_TRUE(h) << h.error().message;
    History& db = **h;
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> other(raw, &sqlite3_close);
    int next = 0;
    for (const Step& s : c.steps) {
      for (int i = 0; i < s.n; ++i) {
        Status st;
        switch (s.op) {
          case kAdd: {
            auto [req, resp] = execution("r" + std::to_string(next), 1000 + next);
            ++next;
            st = db.Add(req, resp);
            break;
          }
          case kAddAgain: {
            auto [req, resp] = execution("r" + std::to_string(i), 1000 + i);
            st = db.Add(req, resp);
            break;
          }
          case kDeleteMissing: st = db.Delete("never stored"); break;
          case kDeleteOne: st = db.Delete("r0"); break;
          case kOtherAdds: {
            std::string sql = "INSERT INTO history (id, at, protocol, request_json, response_json) VALUES ('o" +
                              std::to_string(next) + "', " + std::to_string(1000 + next) + ", 'http', '{}', '{}')";
            ++next;
            ASSERT_EQ(sqlite3_exec(other.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            break;
          }
          case kRecord5: {
            auto [req, resp] = execution("r" + std::to_string(next), 1000 + next);
            ++next;
            auto recorded = db.Record(req, resp, 5);
            st = recorded ? *recorded : Status(std::unexpected(recorded.error()));
            break;
          }
          case kClear: st = db.Clear(); break;
          case kPrune: st = db.Prune(s.n); break;
        }
        ASSERT_TRUE(st) << st.error().message;
        if (s.op == kClear || s.op == kPrune) break;  // n is no repeat count for these
      }
    }
    EXPECT_EQ(db.Count().value_or(-1), c.want);
  }
}

// ---- the connection -------------------------------------------------------------

TEST_F(HistoryTest, CallersShareTheConnection) {
  std::vector<std::jthread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([this, t] {
      HistoryFilter page;
      page.Search = "example";
      page.Limit = 10;
      for (int i = 0; i < 200; ++i) {
        auto [req, resp] = execution(std::to_string(t) + "-" + std::to_string(i), i);
        auto added = db_->Add(req, resp);
        EXPECT_TRUE(added) << added.error().message;
        auto list = db_->List(page);
        EXPECT_TRUE(list) << list.error().message;
        auto pruned = db_->Prune(1000);
        EXPECT_TRUE(pruned) << pruned.error().message;
      }
    });
  }
  callers.clear();  // joins
  EXPECT_EQ(db_->Count().value_or(-1), 800);
}

TEST_F(HistoryTest, CloseIsIdempotentAndFinal) {
  ASSERT_TRUE(db_->Close());
  ASSERT_TRUE(db_->Close());
  auto [req, resp] = execution("late");
  auto st = db_->Add(req, resp);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "history database is closed");
  EXPECT_FALSE(db_->List({}));
}

// A transaction that its guard leaves uncommitted is rolled back, whether it
// was never committed or its COMMIT was refused (a deferred foreign key still
// broken: SQLite then keeps the transaction open); nothing of it stays and
// the connection can begin the next.
TEST(StoreTransaction, RolledBackUnlessCommitted) {
  TempDir dir;
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "tx.db").c_str(), &raw), SQLITE_OK);
  DbPtr db(raw);
  ASSERT_TRUE(execScript(db.get(),
                         "PRAGMA foreign_keys = ON;"
                         "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                         "CREATE TABLE child (parent INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"));
  constexpr const char* kRows = "SELECT (SELECT count(*) FROM parent) * 10 + (SELECT count(*) FROM child)";
  struct Case {
    const char* name;
    const char* write;
    bool commit;
  };
  const Case cases[] = {
      {"not committed", "INSERT INTO parent VALUES (1)", false},
      {"commit refused", "INSERT INTO child VALUES (1)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Transaction tx(db.get());
      ASSERT_TRUE(tx.begin());
      ASSERT_TRUE(execScript(db.get(), c.write));
      if (c.commit) {
        EXPECT_FALSE(tx.commit());
      }
      ASSERT_EQ(sqlite3_get_autocommit(db.get()), 0);  // open until the guard goes
    }
    EXPECT_NE(sqlite3_get_autocommit(db.get()), 0);
    EXPECT_EQ(queryInteger(db.get(), kRows).value_or(-1), 0);
  }
  {
    Transaction tx(db.get());
    ASSERT_TRUE(tx.begin());
    ASSERT_TRUE(execScript(db.get(), "INSERT INTO parent VALUES (1); INSERT INTO child VALUES (1)"));
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_NE(sqlite3_get_autocommit(db.get()), 0);
  EXPECT_EQ(queryInteger(db.get(), kRows).value_or(-1), 11);
}

TEST(OpenHistory, FilesAreOwnerOnlyWhenNew) {
  // The common default, under which files are world-readable unless made otherwise.
  struct Umask {
    mode_t saved = ::umask(022);
    ~Umask() { ::umask(saved); }
  } umask;
  TempDir dir;
  const std::string fresh = (dir / "history.db"), existing = (dir / "kept.db");
  std::ofstream(existing).close();
  ASSERT_EQ(::chmod(existing.c_str(), 0640), 0);

  struct Case {
    std::string path;
    int want;
  };
  const Case cases[] = {{fresh, 0600}, {existing, 0640}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto h = OpenHistory(c.path);
    ASSERT_TRUE(h) << h.error().message;
    auto [req, resp] = execution("a");
    ASSERT_TRUE((*h)->Add(req, resp));
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(fileMode(c.path + suffix), c.want) << suffix;
  }
}

TEST(OpenHistory, UnusableFileFailsWithPrefix) {
  TempDir dir;
  const std::string garbage = (dir / "garbage.db");
  std::ofstream(garbage) << std::string(4096, 'x');
  for (const std::string& path : {(dir / "missing/history.db"), garbage}) {
    SCOPED_TRACE(path);
    auto h = OpenHistory(path);
    ASSERT_FALSE(h);
    const std::string& m = h.error().message;
    EXPECT_TRUE(m.starts_with("init history schema: ") || m.starts_with("open history db: ")) << m;
  }
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Names in dir that start with prefix, sorted.
std::vector<std::string> namesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A history of a few hundred rows, closed: its bytes.
std::string populatedHistory() {
  TempDir dir;
  const std::string path = (dir / "history.db");
  {
    auto h = OpenHistory(path);
    EXPECT_TRUE(h) << h.error().message;
    if (!h) return {};
    for (int i = 0; i < 300; ++i) {
      auto [req, resp] = execution("row-" + std::to_string(i), i);
      resp.BodyText = std::string(200, 'b');
      EXPECT_TRUE((*h)->Add(req, resp));
    }
  }  // the last connection to close folds the log into the file
  return readBytes(path);
}

// Overwrites bytes [from, to) of the file at path with 0xFF.
void damage(const std::string& path, size_t from, size_t to) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(from));
  f << std::string(to - from, '\xff');
}

TEST(OpenHistoryRecovering, SetsADamagedFileAsideAndStartsANewHistory) {
  const std::string notADatabase(4096, 'x');
  // A valid header over a first page that is not a B-tree page.
  std::string malformed("SQLite format 3\0\x10\x00\x01\x01\x00\x40\x20\x20", 24);
  malformed.append(4096 - malformed.size(), '\xff');
  // A valid header and schema over table and index pages that are not
  // pages: the schema reads, the rows do not.
  std::string pagesDamaged = populatedHistory();
  ASSERT_GT(pagesDamaged.size(), 16384u);
  pagesDamaged.replace(4096, 16384 - 4096, 16384 - 4096, '\xff');
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {{"not a database", notADatabase}, {"malformed", malformed}, {"pages damaged", pagesDamaged}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = (dir / "history.db");
    std::ofstream(path, std::ios::binary) << c.bytes;
    std::ofstream(path + "-wal", std::ios::binary) << "old wal";
    std::ofstream(path + "-shm", std::ios::binary) << "old shm";

    ::testing::internal::CaptureStderr();
    auto h = OpenHistoryRecovering(path);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(h) << h.error().message;
    auto [req, resp] = execution("fresh");
    ASSERT_TRUE((*h)->Add(req, resp));
    EXPECT_EQ(*(*h)->Count(), 1);

    auto aside = namesStartingWith(dir.path(), "history.db.damaged-");
    ASSERT_EQ(aside.size(), 3u);
    const std::string& moved = aside[0];  // the database sorts before its side files
    const std::string stamp = moved.substr(std::string("history.db.damaged-").size());
    ASSERT_EQ(stamp.size(), 16u) << moved;  // 20261215T093000Z
    for (size_t i = 0; i < stamp.size(); ++i) {
      EXPECT_TRUE(i == 8 ? stamp[i] == 'T' : i == 15 ? stamp[i] == 'Z' : std::isdigit(stamp[i])) << stamp;
    }
    EXPECT_EQ(aside, (std::vector<std::string>{moved, moved + "-shm", moved + "-wal"}));
    EXPECT_TRUE(readBytes(dir / moved) == c.bytes);
    EXPECT_EQ(readBytes(dir / (moved + "-wal")), "old wal");  // never checkpointed into anything
    // The -shm file is SQLite's shared index of the log, rebuilt by whoever
    // opens the log next; only its name matters.
    EXPECT_EQ(fileMode(path), 0600);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("moved it to " + (dir / moved)), std::string::npos) << log;
  }
}

// Damage that comes while the server runs is there until a restart sets the
// file aside: it is logged once, with that advice, and said by DamageFound so
// that the caller of every add need not log each failure again. Every
// failure is still reported. A plain OpenHistory logs nothing of its own.
TEST(OpenHistoryRecovering, DamageFoundInUseIsLoggedOnce) {
  for (bool recovering : {true, false}) {
    SCOPED_TRACE(recovering ? "recovering" : "plain");
    TempDir dir;
    const std::string path = (dir / "history.db");
    std::ofstream(path, std::ios::binary) << populatedHistory();
    auto h = recovering ? OpenHistoryRecovering(path) : OpenHistory(path);
    ASSERT_TRUE(h) << h.error().message;
    // Read through the memory map, so the open connection sees it at once.
    damage(path, 4096, 16384);

    ::testing::internal::CaptureStderr();
    int failedAdds = 0;
    for (int i = 0; i < 5; ++i) {
      auto [req, resp] = execution("late-" + std::to_string(i), 1000 + i);
      if (!(*h)->Add(req, resp)) ++failedAdds;
      if (!(*h)->Prune(1)) ++failedAdds;
    }
    auto count = (*h)->Count();
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().message, "database disk image is malformed");
    EXPECT_EQ(failedAdds, 10);
    EXPECT_EQ((*h)->DamageFound(), recovering);
    if (!recovering) {
      EXPECT_EQ(log, "");
      continue;
    }
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("history db " + path +
                       " is damaged (database disk image is malformed): restart the server to set it aside and "
                       "start a new history"),
              std::string::npos)
        << log;
  }
}

TEST(OpenHistoryRecovering, LeavesFilesThatAreNotDamagedAlone) {
  TempDir dir;
  // A directory where the file belongs cannot be opened, which is no damage.
  const std::string blocked = (dir / "history.db");
  fs::create_directory(blocked);
  auto h = OpenHistoryRecovering(blocked);
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().message.starts_with("init history schema: ")) << h.error().message;
  EXPECT_TRUE(fs::is_directory(blocked));
  EXPECT_TRUE(namesStartingWith(dir.path(), "history.db.").empty());

  // A good history is opened as it is.
  const std::string good = (dir / "good.db");
  {
    auto first = OpenHistory(good);
    ASSERT_TRUE(first);
    auto [req, resp] = execution("kept");
    ASSERT_TRUE((*first)->Add(req, resp));
  }
  auto again = OpenHistoryRecovering(good);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*(*again)->Count(), 1);
  EXPECT_TRUE(namesStartingWith(dir.path(), "good.db.").empty());
}

// A cookie file that does not read as cookies is set aside with one log line
// and the jar starts empty; what the jar holds later is written on the way
// out.
TEST(CookieFile, ADamagedFileIsSetAsideAndTheNextWriteStartsAFreshOne) {
  TempDir dir;
  const std::string path = dir / "cookies.txt";
  { std::ofstream(path) << std::string(200, '\x01') << "\nnot\ta\tcookie\n"; }
  {
    testing::internal::CaptureStderr();
    CookieFile file(path);
    EXPECT_EQ(file.jar().size(), 0u);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("cookies: " + path + ": cookie file damaged"), std::string::npos) << log;
    EXPECT_EQ(namesStartingWith(dir.path(), "cookies.txt.damaged-").size(), 1u);
    std::string set[] = {"a=1; Max-Age=600"};
    file.jar().store("http://h.test/", set, Time::now());
    file.changed();
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  CookieFile again(path);
  EXPECT_EQ(again.jar().size(), 1u);
}

}  // namespace
}  // namespace quorbel::store

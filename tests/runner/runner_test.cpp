/*
 * Drives runner::Run over real HTTP and gRPC engines against a local test origin. The cases check
 * variable layering and captures across data rows, failures with bail and request selection, and a
 * cancel during a request or during the delay between requests. The RunnerData cases exercise the
 * CSV and JSON data parsers and data files opened with a row limit and read row by row. The last
 * case feeds hard-to-escape names to junitXML and has xmllint check the output. Every run binds
 * fresh engines from the fixture's engines and executes synchronously, returning the finished
 * report.
 */
#include "runner/runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "grpcx/grpcx.h"
#include "httpx/httpx.h"
#include "support/beast_server.h"
#include "support/servers.h"
#include "support/tempdir.h"

namespace quorbel::runner {
namespace {

// Builds a minimal request with the given id, method and URL, named "req <id>".
model::Request request(std::string id, std::string method, std::string url) {
  model::Request r;
  r.ID = id;
  r.Name = "req " + id;
  r.Method = std::move(method);
  r.URL = std::move(url);
  return r;
}

model::Collection collection(std::vector<model::Request> requests) {
  model::Collection c;
  c.ID = "c1";
  c.Name = "Flow";
  c.Requests = std::move(requests);
  return c;
}

// An enabled assertion whose subject, operator and expected value are all given as text.
model::Assertion expect(std::string subject, std::string op, std::string value) {
  return {.Enabled = true, .Subject = std::move(subject), .Op = std::move(op), .Value = std::move(value)};
}

model::KV var(std::string k, std::string v) { return {.Enabled = true, .Key = std::move(k), .Value = std::move(v)}; }

class RunnerTest : public ::testing::Test {
 protected:
  // Binds the fixture's engines for one run and returns only after Execute has finished. The
  // listener may be null.
  RunReport run(const model::Collection& c, Options o, std::optional<model::Environment> env = std::nullopt,
                Listener* listener = nullptr) {
    auto engines = exec::realEngines(http_, grpc_, nullptr);
    runner::Run r(*engines, c, std::move(env), std::move(o));
    return r.Execute(listener);
  }

  // The local origin serving /login, /me, /echo, /empty and /silent, and counting the requests it
  // has read.
  httpx::testing::BeastServer server_{false};
  httpx::Engine http_;
  grpcx::Engine grpc_;
};

// A login whose token the next request sends; every variable layer in one
// body: the data row over captures over given variables over the environment.
TEST_F(RunnerTest, CapturesAndLayersFeedLaterRequestsOncePerDataRow) {
  auto login = request("login", "POST", server_.url("/login"));
  login.Captures = std::vector<model::Capture>{{.Enabled = true, .Variable = "token", .Subject = "json:$.token"}};
  auto me = request("me", "GET", server_.url("/me"));
  me.Auth.Type = "bearer";
  me.Auth.BearerToken = "{{token}}";
  me.Assertions = std::vector<model::Assertion>{expect("status", "eq", "200")};
  auto echo = request("echo", "POST", "{{base}}/echo");
  echo.Body.Mode = "raw";
  echo.Body.Raw = "{{a}}|{{b}}|{{token}}|{{c}}";
  // Expected layering: a exists only in the environment; b in Vars beats the environment; token
  // captured from login beats both Vars and the environment; c comes from the data row. The
  // expected value is itself templated, so {{c}} resolves per row.
  echo.Assertions = std::vector<model::Assertion>{expect("body", "endsWith", "env-a|var-b|tok-42|{{c}}")};
  auto c = collection({login, me, echo});
  model::Environment env{"e1", "Dev",
                         std::vector<model::KV>{var("base", server_.url("")), var("a", "env-a"), var("b", "env-b"),
                                                var("c", "env-c"), var("token", "env")}};
  Options o;
  o.Vars = {var("b", "var-b"), var("c", "var-c"), var("token", "var")};
  o.Data = {{{"c", "row1"}}, {{"c", "row2"}}, {{"c", "row3"}}};

  // Three data rows times three requests give 9 results. Two assertions per iteration, on me and
  // on echo, give 6.
  RunReport report = run(c, o, env);
  ASSERT_TRUE(report.Results);
  ASSERT_EQ(report.Results->size(), 9u);
  for (const auto& r : *report.Results) {
    SCOPED_TRACE(std::to_string(r.Iteration) + "/" + r.RequestID);
    // On a failure, the trace shows the error and the first assertion's actual value.
    EXPECT_TRUE(r.Passed) << r.Error << (r.Assertions ? (*r.Assertions)[0].Actual : "");
  }
  const RunResult& last = report.Results->back();
  EXPECT_EQ(last.Iteration, 3);
  // Iteration counts from 1 and Index from 0: the last result is the third request of the third
  // row, whose templated expectation resolved to row3.
  EXPECT_EQ(last.Index, 2);
  EXPECT_EQ((*last.Assertions)[0].Value, "env-a|var-b|tok-42|row3");
  EXPECT_EQ(report.Iterations, 3);
  EXPECT_EQ(report.Totals, (Totals{.Requests = 9, .Failed = 0, .Assertions = 6, .AssertionsFailed = 0}));
  EXPECT_EQ(report.Environment, (Ref{"e1", "Dev"}));
  EXPECT_FALSE(report.Cancelled);
}

TEST_F(RunnerTest, FailuresBailAndTheChosenRequests) {
  auto failing = request("a", "GET", server_.url("/me"));  // 401 without a token
  // /me answers 401 without a token, so of these two assertions one fails and one passes.
  failing.Assertions = std::vector<model::Assertion>{expect("status", "eq", "200"), expect("status", "eq", "401")};
  // Port 1 on the loopback refuses connections, so this request ends with an Error rather than a
  // response.
  auto broken = request("b", "GET", "http://127.0.0.1:1/");
  auto fine = request("c", "GET", server_.url("/empty"));
  auto c = collection({failing, broken, fine});
  struct Case {
    const char* name;
    bool bail;
    std::vector<std::string> only;
    int64_t iterations;
    std::vector<std::string> ran;  // request ids in order
    int64_t failed;
  };
  const std::vector<Case> cases = {
      {"all", false, {}, 1, {"a", "b", "c"}, 2},
      {"bail", true, {}, 2, {"a"}, 1},
      {"only, in collection order", false, {"c", "b"}, 2, {"b", "c", "b", "c"}, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Options o;
    o.StopOnFailure = tc.bail;
    o.RequestIDs = tc.only;
    o.Iterations = tc.iterations;
    RunReport report = run(c, o);
    std::vector<std::string> ran;
    for (const auto& r : *report.Results) ran.push_back(r.RequestID);
    EXPECT_EQ(ran, tc.ran);
    EXPECT_EQ(report.Totals.Failed, tc.failed);
  }
  RunReport all = run(c, Options{});
  // Totals count single assertions: a's two give 2 with 1 failed. b carries an Error, and c, with
  // no assertions, passes.
  const RunResult& a = (*all.Results)[0];
  EXPECT_FALSE(a.Passed);
  EXPECT_EQ(all.Totals.Assertions, 2);
  EXPECT_EQ(all.Totals.AssertionsFailed, 1);
  EXPECT_FALSE((*all.Results)[1].Error.empty());
  EXPECT_TRUE((*all.Results)[2].Passed);
}

// A Listener that calls optional callbacks when each request starts and finishes; the counters
// passed in are ignored.
struct Hooks : Listener {
  std::function<void()> started, finished;
  void OnStarted(const RunResult&, int64_t, int64_t) override {
    if (started) started();
  }
  void OnFinished(const RunResult&, int64_t, int64_t) override {
    if (finished) finished();
  }
};

TEST_F(RunnerTest, ACancelEndsTheRequestInFlightAndTheDelay) {
  auto silent = request("silent", "GET", server_.url("/silent"));
  auto next = request("next", "GET", server_.url("/empty"));
  auto c = collection({silent, next});
  for (bool inFlight : {true, false}) {
    SCOPED_TRACE(inFlight ? "in flight" : "in the delay");
    Options o;
    o.Iterations = 5;
    // Without the cancel, either run would outlast any test time limit.
    o.Delay = std::chrono::hours(1);
    // Without in-flight cancelling, only "next" runs, so the cancel lands after its first result,
    // in the hour-long delay before iteration 2.
    if (!inFlight) o.RequestIDs = {"next"};
    auto engines = exec::realEngines(http_, grpc_, nullptr);
    runner::Run r(*engines, c, std::nullopt, o);
    Hooks hooks;
    std::thread canceller;
    if (inFlight) {
      int before = server_.requests();
      // before is read before the run, so the wait is for exactly one more request. The hook
      // returns at once and the cancel comes from another thread, because /silent never answers
      // and Execute would otherwise block.
      hooks.started = [&, before] {
        canceller = std::thread([&, before] {
          // In flight once the server has read it.
          EXPECT_TRUE(server_.waitForRequests(before + 1));
          r.Cancel();
        });
      };
    } else {
      hooks.finished = [&] { r.Cancel(); };
    }
    RunReport report = r.Execute(&hooks);
    // The canceller refers to r, hooks and before, all of which end with this loop pass, so it is
    // joined before they do.
    if (canceller.joinable()) canceller.join();
    EXPECT_TRUE(report.Cancelled);
    ASSERT_EQ(report.Results->size(), 1u);
    // Either way exactly one result exists. The request cancelled in flight fails, and the one
    // finished before the delay passed.
    EXPECT_EQ((*report.Results)[0].Passed, !inFlight) << (*report.Results)[0].Error;
  }
}

TEST(RunnerData, CSV) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<DataRow> rows;
    std::string error;
  };
  // Errors count "row" from the first data row but "line" from the first physical line, header
  // included. A header with no rows parses to zero rows without error, while empty text has no
  // header at all.
  const std::vector<Case> cases = {
      {"plain, CRLF", "a,b\r\n1,2\r\n3,4\r\n", {{{"a", "1"}, {"b", "2"}}, {{"a", "3"}, {"b", "4"}}}, ""},
      {"no final line break", "a,b\n1,2", {{{"a", "1"}, {"b", "2"}}}, ""},
      {"BOM stripped", "\xEF\xBB\xBFname\nada\n", {{{"name", "ada"}}}, ""},
      {"quoted comma, quote and newline",
       "a,b\n\"x,y\",\"say \"\"hi\"\"\nthere\"\n",
       {{{"a", "x,y"}, {"b", "say \"hi\"\nthere"}}},
       ""},
      {"empty fields", "a,b,c\n,,\n", {{{"a", ""}, {"b", ""}, {"c", ""}}}, ""},
      {"blank lines skipped", "a\n\n1\r\n\r\n", {{{"a", "1"}}}, ""},
      {"a quoted empty field is a row", "a\n\"\"\n", {{{"a", ""}}}, ""},
      {"header only", "a,b\n", {}, ""},
      {"field count differs", "a,b\n1\n", {}, "csv row 1: 1 fields, the header has 2"},
      {"unclosed quote", "a\n\"open\n", {}, "csv line 2: quoted field not closed"},
      {"text after quote", "a\n\"x\"y\n", {}, "csv line 2: text after a closing quote"},
      {"empty", "", {}, "csv: no header row"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = parseCSV(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(rows.has_value());
      EXPECT_EQ(rows.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    EXPECT_EQ(*rows, c.rows);
  }
}

// A data file is opened as a stream: only the rows the run uses are read
// (a bad row past -n is never met), a file without rows or that is not a
// regular file is an input error, and rows come back in order.
TEST(RunnerData, FilesAreCheckedUpToTheLimitAndReadAsAStream) {
  testing_support::TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    std::string path = dir / name;
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return path;
  };
  const std::string badThird = write("bad.csv", "a\n1\n2\n\"open\n");
  const std::string headerOnly = write("header.csv", "a,b\n");
  const std::string emptyJSON = write("empty.json", "[]");
  const std::string rowsJSON = write("rows.json", R"([{"a":1},{"a":"x"},{"a":[1]}])");
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    int64_t limit;
    std::vector<DataRow> rows;
    std::string error;
  } cases[] = {
      {badThird, 2, {{{"a", "1"}}, {{"a", "2"}}}, ""},
      {badThird, 0, {}, badThird + ": csv line 4: quoted field not closed"},
      {headerOnly, 0, {}, headerOnly + ": no data rows"},
      {emptyJSON, 0, {}, emptyJSON + ": no data rows"},
      {rowsJSON, 2, {{{"a", "1"}}, {{"a", "x"}}}, ""},
      {rowsJSON, 0, {}, rowsJSON + ": json data: row 3: value of \"a\" is not a scalar"},
      {fifo, 0, {}, "read " + fifo + ": not a regular file"},
      {"/dev/zero", 1, {}, "read /dev/zero: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " -n " + std::to_string(c.limit));
    auto file = openDataFile(c.path, c.limit);
    if (!c.error.empty()) {
      ASSERT_FALSE(file.has_value());
      EXPECT_EQ(file.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(file.has_value()) << file.error().message;
    // Rows reports how many rows the limit lets through, which equals the rows expected.
    EXPECT_EQ(file->Rows, static_cast<int64_t>(c.rows.size()));
    for (const auto& want : c.rows) {
      // next() yields a nested result, and both layers must hold a value for every expected row.
      auto row = file->Reader->next();
      ASSERT_TRUE(row.has_value() && row->has_value());
      EXPECT_EQ(**row, want);
    }
  }
}

TEST(RunnerData, JSON) {
  auto rows = parseDataJSON(R"([{"user":"ada","n":1.50,"ok":true,"none":null},{}])");
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  // Scalars become text: 1.50 becomes "1.5", true becomes "true" and null becomes empty. The empty
  // object is a row with no values.
  EXPECT_EQ(*rows, (std::vector<DataRow>{{{"user", "ada"}, {"n", "1.5"}, {"ok", "true"}, {"none", ""}}, {}}));
  // Rejected: an object at top level, a non-object element, a non-scalar value, and truncated
  // text.
  for (const char* bad : {R"({"a":1})", R"([1])", R"([{"a":[1]}])", "[{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseDataJSON(bad).has_value());
  }
}

TEST(RunnerJUnit, XMLLintAcceptsNamesThatNeedEscaping) {
  RunReport report;
  report.Collection = {"c", "A <&> \"B\" 'C'"};
  report.Totals = {.Requests = 2, .Failed = 1, .Assertions = 1, .AssertionsFailed = 1};
  RunResult bad;
  bad.Iteration = 1;
  // A control byte, an invalid UTF-8 byte and a CDATA terminator, all of which must not leave the
  // XML ill-formed.
  bad.Name = "bad\x01name \xFF]]>";
  bad.Error = "refused & gone";
  bad.Assertions = std::vector<model::AssertionResult>{{"json:$.a", "eq", "<x>", false, "\"y\"", ""}};
  RunResult good;
  good.Iteration = 2;
  good.Name = "good";
  good.DurationMs = 1500;
  good.Passed = true;
  report.Results = std::vector<RunResult>{bad, good};
  std::string xml = junitXML(report);
  testing_support::TempDir dir;
  testing_support::writeText(dir / "junit.xml", xml);
  // xmllint exits 0 only when the document is well-formed.
  EXPECT_EQ(std::system(("xmllint --noout " + dir / "junit.xml").c_str()), 0) << xml;
  // There is one testsuite per iteration, with the collection name escaped and the iteration
  // appended. The 1500 ms of the second run print as time="1.500".
  EXPECT_NE(xml.find("<testsuite name=\"A &lt;&amp;&gt; &quot;B&quot; &apos;C&apos; (iteration 2)\" tests=\"1\" "
                     "failures=\"0\" errors=\"0\" time=\"1.500\""),
            std::string::npos)
      << xml;
  // A failed assertion becomes a failure whose message is subject, operator and expected value,
  // then the escaped actual value.
  EXPECT_NE(xml.find("<failure message=\"json:$.a eq &lt;x&gt;: actual &quot;y&quot;\" type=\"assertion\">"),
            std::string::npos)
      << xml;
  // A request Error becomes an error element with the text escaped.
  EXPECT_NE(xml.find("<error message=\"refused &amp; gone\""), std::string::npos) << xml;
}

}  // namespace
}  // namespace quorbel::runner

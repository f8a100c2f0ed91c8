// Assertions, captures and runtime variables over the API.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
#include "store/run_reports.h"
#include "support/beast_server.h"
#include "support/eventually.h"
#include "support/json.h"
#include "support/tempdir.h"
#include "support/ws_client.h"
#include "webapi/fixture.h"
#include "webapi/runs.h"

using namespace quorbel;
using testing_support::compact;
using testing_support::parsed;
using testing_support::ServerTest;
using testing_support::WsClient;

namespace {

// The member under a path of keys, or null when one is missing.
json::Value at(json::Value v, std::initializer_list<std::string_view> keys) {
  // Each step moves the child out of v, which is the function's own copy, so the caller's value is
  // never changed. A missing key yields a null Value rather than an error.
  for (auto k : keys) {
    json::Value* next = v.mutableFind(k);
    if (!next) return json::Value{};
    // The child is first moved into a temporary because assigning *next straight into v would move
    // from a member of v while v is being overwritten.
    json::Value copy = std::move(*next);
    v = std::move(copy);
  }
  return v;
}

class ChecksApiTest : public ServerTest {
 protected:
  void SetUp() override { start(); }
  // The local target answers /login with a JSON token ("tok-42" in the expectations) and /me with
  // ok true, while /silent stays unanswered until the run is cancelled.
  httpx::testing::BeastServer target_{false};
};

}  // namespace

// A capture whose path selects nothing does not fail the send. It appears among the assertion
// results with op "capture" and passed false, and only the successful capture becomes a variable.
TEST_F(ChecksApiTest, ALoginCapturesATokenThatTheNextSendUses) {
  WsClient events(port_, "/api/events");
  ASSERT_TRUE(events.ok());
  ASSERT_TRUE(testing_support::eventually([&] { return backend_->hub.clientCount() == 1; }));

  auto login =
      post("/api/http/send", R"({"execId":"e1","request":{"method":"POST","url":")" + target_.url("/login") +
                                 R"(","assertions":[{"enabled":true,"subject":"status","op":"eq","value":"200"}],)"
                                 R"("captures":[{"enabled":true,"variable":"token","subject":"json:$.token"},)"
                                 R"({"enabled":true,"variable":"nope","subject":"json:$.missing"}]}})");
  ASSERT_EQ(login.status, 200) << login.body;
  auto resp = parsed(login.body);
  EXPECT_EQ(compact(at(resp, {"captures"})), R"([{"enabled":true,"key":"token","value":"tok-42"}])");
  EXPECT_EQ(compact(at(resp, {"assertions"})),
            R"([{"actual":"200","op":"eq","passed":true,"subject":"status","value":"200"},)"
            R"({"error":"capture nope: nothing selected","op":"capture","passed":false,"subject":"json:$.missing",)"
            R"("value":"nope"}])");
  // The history row holds the response with its results.
  auto row = get("/api/history/" + std::string(at(resp, {"id"}).text()));
  ASSERT_EQ(row.status, 200);
  // The history row stores the same assertion results as the send's answer, including the failed
  // capture.
  EXPECT_EQ(compact(at(parsed(row.body), {"response", "assertions"})), compact(at(resp, {"assertions"})));

  // Capturing a variable sends one vars:changed event carrying the whole runtime list.
  auto [event, ec] = events.read();
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(event,
            R"({"type":"vars:changed","payload":{"runtime":[{"enabled":true,"key":"token","value":"tok-42"}]}})");
  EXPECT_EQ(get("/api/variables").body, R"({"runtime":[{"enabled":true,"key":"token","value":"tok-42"}]})"
                                        "\n");

  // The bearer token resolves from the captured runtime variable. "{{limit}}" resolves to nothing,
  // so the lt assertion cannot compare numbers and fails with an error instead.
  auto me =
      post("/api/http/send", R"({"execId":"e2","request":{"method":"GET","url":")" + target_.url("/me") +
                                 R"(","auth":{"type":"bearer","bearerToken":"{{token}}"},)"
                                 R"("assertions":[{"enabled":true,"subject":"json:$.ok","op":"eq","value":"true"},)"
                                 R"({"enabled":true,"subject":"status","op":"lt","value":"{{limit}}"}]}})");
  ASSERT_EQ(me.status, 200) << me.body;
  auto meResp = parsed(me.body);
  EXPECT_EQ(at(meResp, {"status"}).number(), 200);
  auto results = at(meResp, {"assertions"});
  ASSERT_EQ(results.items().size(), 2u);
  EXPECT_TRUE(at(results.items()[0], {"passed"}).boolean());
  // An expected value is substituted first; "{{limit}}" has no value.
  EXPECT_EQ(compact(results.items()[1]),
            R"({"actual":"200","error":"expected value \"{{limit}}\" is not a number","op":"lt","passed":false,)"
            R"("subject":"status","value":"{{limit}}"})");
}

// Runtime "a" hides the environment's "a", and the disabled runtime "b" does not hide the
// environment's "b". "c" exists only at runtime, and "d" stays literal and is listed as
// unresolved. After the DELETE only the environment layer is left, so "c" becomes unresolved too.
TEST_F(ChecksApiTest, RuntimeVariablesLieOverTheEnvironment) {
  ASSERT_EQ(post("/api/environments", R"({"id":"dev","name":"Dev","vars":[{"enabled":true,"key":"a","value":"env-a"},)"
                                      R"({"enabled":true,"key":"b","value":"env-b"}]})")
                .status,
            204);
  ASSERT_EQ(post("/api/settings", R"({"activeEnvId":"dev"})").status, 204);
  ASSERT_EQ(post("/api/variables", R"({"runtime":[{"enabled":true,"key":"a","value":"run-a"},)"
                                   R"({"enabled":true,"key":"c","value":"run-c"},)"
                                   R"({"enabled":false,"key":"b","value":"off"}]})")
                .status,
            204);
  const std::string probe = R"({"url":"{{a}}/{{b}}/{{c}}/{{d}}"})";
  auto r = parsed(post("/api/resolve", probe).body);
  EXPECT_EQ(at(r, {"request", "url"}).text(), "run-a/env-b/run-c/{{d}}");
  EXPECT_EQ(compact(at(r, {"unresolved"})), R"(["d"])");

  auto cleared = del("/api/variables");
  EXPECT_EQ(cleared.status, 204);
  EXPECT_EQ(get("/api/variables").body, "{\"runtime\":[]}\n");
  r = parsed(post("/api/resolve", probe).body);
  EXPECT_EQ(at(r, {"request", "url"}).text(), "env-a/env-b/{{c}}/{{d}}");
  EXPECT_EQ(compact(at(r, {"unresolved"})), R"(["c","d"])");

  // The runtime list must be an array of entries, so an object is refused with 400.
  EXPECT_EQ(post("/api/variables", R"({"runtime":{"a":"b"}})").status, 400);
}

namespace {

class RunsApiTest : public ChecksApiTest {
 protected:
  // The flow is login (captures token), me (bearer token, assertion that status equals {{want}})
  // and hang, which calls /silent and waits.
  void saveFlow() {
    std::string body = R"({"id":"flow","name":"Flow","requests":[
      {"id":"login","name":"Log in","method":"POST","url":")" +
                       target_.url("/login") +
                       R"(","captures":[{"enabled":true,"variable":"token","subject":"json:$.token"}]},
      {"id":"me","name":"Me","method":"GET","url":")" +
                       target_.url("/me") + R"(","auth":{"type":"bearer","bearerToken":"{{token}}"},
       "assertions":[{"enabled":true,"subject":"status","op":"eq","value":"{{want}}"}]},
      {"id":"hang","name":"Hang","method":"GET","url":")" +
                       target_.url("/silent") + R"("}]})";
    ASSERT_EQ(post("/api/collections", body).status, 204);
  }
};

}  // namespace

// The runtime "want" of 500 would fail every me assertion, but each data row overrides it. The run
// has 2 rows, so 2 iterations times 2 requests gives 4 requests. Want 200 passes and want 401
// fails, so 2 assertions with 1 failed. The requestIds are listed as me then login, yet progress
// shows login first.
TEST_F(RunsApiTest, ARunAnswersItsReportKeepsItAndTellsTheHub) {
  saveFlow();
  ASSERT_EQ(post("/api/variables", R"({"runtime":[{"enabled":true,"key":"want","value":"500"}]})").status, 204);
  WsClient events(port_, "/api/events");
  ASSERT_TRUE(events.ok());
  ASSERT_TRUE(testing_support::eventually([&] { return backend_->hub.clientCount() == 1; }));

  // Each data row wins over the runtime layer.
  auto r = post("/api/runs", R"({"runId":"r1","collectionId":"flow","requestIds":["me","login"],)"
                             R"("data":[{"want":"200"},{"want":"401"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto report = parsed(r.body);
  EXPECT_EQ(compact(at(report, {"totals"})), R"({"assertions":2,"assertionsFailed":1,"failed":1,"requests":4})");
  EXPECT_EQ(at(report, {"iterations"}).number(), 2);
  EXPECT_FALSE(at(report, {"cancelled"}).boolean());

  std::vector<std::string> seen;
  // The 9 events are a started and a finished for each of the 4 requests, then one run:finished.
  for (int i = 0; i < 9; ++i) {
    auto [msg, ec] = events.read();
    ASSERT_FALSE(ec) << ec.message();
    auto e = parsed(msg);
    std::string type(at(e, {"type"}).text());
    if (type == "run:progress")
      seen.push_back(std::string(at(e, {"payload", "state"}).text()) + " " +
                     std::string(at(e, {"payload", "requestId"}).text()));
    else
      seen.push_back(type + " " + compact(at(e, {"payload"})));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "started login", "finished login", "started me", "finished me", "started login", "finished login",
                      "started me", "finished me",
                      R"(run:finished {"cancelled":false,"runId":"r1","totals":{"assertions":2,"assertionsFailed":1,)"
                      R"("failed":1,"requests":4}})"}));

  // The list returns summaries without results, and the single report returns all 4. The run
  // leaves history empty, and after the DELETE the report is gone.
  auto list = get("/api/runs");
  ASSERT_EQ(list.status, 200);
  auto summaries = parsed(list.body);
  ASSERT_EQ(summaries.items().size(), 1u);
  EXPECT_EQ(summaries.items()[0].find("results"), nullptr);
  EXPECT_EQ(parsed(get("/api/runs/r1").body).find("results")->items().size(), 4u);
  EXPECT_EQ(get("/api/history").body, "[]\n") << "runs write no history";
  EXPECT_EQ(del("/api/runs/r1").status, 204);
  EXPECT_EQ(get("/api/runs/r1").status, 404);
}

// With 3 iterations, the first iteration's login, me and hang reach the target, and hang never
// answers. The cancel therefore comes while the third request is waiting, and the report holds
// those 3 results. Counting from before keeps the wait relative to requests already seen.
TEST_F(RunsApiTest, ACancelEndsARunMidWay) {
  saveFlow();
  testing_support::HttpResult answer;
  int before = target_.requests();
  std::thread runner([&] { answer = post("/api/runs", R"({"runId":"r2","collectionId":"flow","iterations":3})"); });
  // The third request hangs until the run is cancelled.
  ASSERT_TRUE(target_.waitForRequests(before + 3));
  EXPECT_EQ(post("/api/runs/cancel", R"({"runId":"r2"})").status, 204);
  runner.join();
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto report = parsed(answer.body);
  EXPECT_TRUE(at(report, {"cancelled"}).boolean());
  EXPECT_EQ(at(report, {"results"}).items().size(), 3u);
}

TEST_F(RunsApiTest, BadInputIsRefused) {
  saveFlow();
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"collectionId":"ghost"})", R"({"error":"unknown collection \"ghost\""})"},
      {R"({})", R"({"error":"collectionId or collection required"})"},
      {R"({"collectionId":"flow","iterations":-1})", R"({"error":"iterations must be 0 or more"})"},
      {R"({"collectionId":"flow","environmentId":"nope"})", R"({"error":"unknown environment \"nope\""})"},
      {R"({"collectionId":"flow","requestIds":["x"]})", R"({"error":"unknown request \"x\""})"},
      {R"({"collectionId":"flow","data":[{"a":1}]})", ""},
      {R"({"collectionId":"flow","data":["row"]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = post("/api/runs", c.body);
    // Every case must be refused with 400. An empty expected error means only the status is
    // checked, as for the data rows holding a number or a bare string.
    EXPECT_EQ(r.status, 400);
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, c.error + "\n");
    }
  }
  // None of the refused runs left a report behind.
  EXPECT_EQ(get("/api/runs").body, "[]\n");
}

TEST(RunReports, TheNewestAreKeptAndListedFirst) {
  testing_support::TempDir dir;
  store::RunReports reports(dir / "runs");
  // Saves two more reports than are kept, with start times 1 ms apart in order of i.
  for (int i = 0; i < static_cast<int>(store::kKeptRunReports) + 2; ++i) {
    runner::RunReport r;
    r.ID = "run-" + std::to_string(i);
    r.StartedAt = Time::fromUnixMillisLocal(1797329045000 + i);
    r.Results = std::vector<runner::RunResult>{runner::RunResult{}};
    ASSERT_TRUE(reports.save(r));
  }
  auto list = reports.list();
  ASSERT_TRUE(list.has_value()) << list.error().message;
  // Reports run-0 to run-101 are saved and the newest kKeptRunReports are listed newest first.
  // With run-101 at the front and run-2 at the back, the two oldest are dropped.
  ASSERT_EQ(list->size(), store::kKeptRunReports);
  EXPECT_EQ(list->front().ID, "run-101");
  EXPECT_EQ(list->back().ID, "run-2");
  EXPECT_FALSE(list->front().Results) << "summaries leave the results out";
  // Dropped reports are gone from disk too: run-1 can no longer be fetched, while run-2, the
  // oldest kept, still can.
  EXPECT_FALSE(reports.get("run-1").has_value());
  EXPECT_TRUE(reports.get("run-2").has_value());
  struct stat st {};
  // Report files are owner read/write only, and the runs directory is owner-only.
  ASSERT_EQ(::stat((dir / "runs/run-2.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "runs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Collection runs over the API: start (answered when the run ends), cancel,
// and the kept reports.

#include <map>

#include "common/log.h"
#include "common/random.h"
#include "cookies/cookies.h"
#include "grpcx/grpcx.h"
#include "httpx/httpx.h"
#include "store/cookie_file.h"
#include "store/run_reports.h"
#include "store/workspace.h"
#include "webapi/envelope.h"
#include "webapi/handlers.h"
#include "webapi/hub.h"
#include "webapi/runs.h"
#include "webapi/state.h"
#include "wsx/wsx.h"

namespace quorbel::webapi {

namespace {

// Body of a start request. An inline Collection is used ahead of CollectionID. An empty Cookies
// counts as "isolated". Iterations and DelayMs are rejected when negative.
struct StartRun {
  std::string RunID;
  std::string CollectionID;
  std::optional<model::Collection> Collection;
  std::string EnvironmentID;
  model::List<std::string> RequestIDs;
  int64_t Iterations = 0;
  model::List<std::map<std::string, std::string>> Data;
  int64_t DelayMs = 0;
  bool StopOnFailure = false;
  std::string Cookies;  // "isolated" (the default) or "workspace"
};
constexpr auto jsonFields(std::type_identity<StartRun>) {
  using json::field;
  return std::tuple{field("runId", &StartRun::RunID),
                    field("collectionId", &StartRun::CollectionID),
                    field("collection", &StartRun::Collection),
                    field("environmentId", &StartRun::EnvironmentID),
                    field("requestIds", &StartRun::RequestIDs),
                    field("iterations", &StartRun::Iterations),
                    field("data", &StartRun::Data),
                    field("delayMs", &StartRun::DelayMs),
                    field("stopOnFailure", &StartRun::StopOnFailure),
                    field("cookies", &StartRun::Cookies, json::kOmitEmpty)};
}

struct CancelRun {
  std::string RunID;
};
constexpr auto jsonFields(std::type_identity<CancelRun>) { return std::tuple{json::field("runId", &CancelRun::RunID)}; }

// Turns the runner's callbacks into kRunProgress broadcasts tagged with this run's ID. A "started"
// event carries no Result; a "finished" one carries the whole RunResult. It holds the hub by
// reference and lives on handleStartRun's stack, which is enough because Execute returns only when
// the run ends.
class HubProgress : public runner::Listener {
 public:
  HubProgress(Hub& hub, std::string runId) : hub_(hub), runId_(std::move(runId)) {}
  void OnStarted(const runner::RunResult& r, int64_t, int64_t total) override {
    hub_.broadcast(kRunProgress, event(r, total, "started"));
  }
  void OnFinished(const runner::RunResult& r, int64_t, int64_t total) override {
    RunProgress p = event(r, total, "finished");
    p.Result = r;
    hub_.broadcast(kRunProgress, p);
  }

 private:
  RunProgress event(const runner::RunResult& r, int64_t total, const char* state) const {
    return {.RunID = runId_,
            .Iteration = r.Iteration,
            .Index = r.Index,
            .Total = total,
            .RequestID = r.RequestID,
            .Name = r.Name,
            .State = state,
            .Result = std::nullopt};
  }
  Hub& hub_;
  std::string runId_;
};

// An inline collection is moved out of in, so in.Collection must not be read again afterwards.
// Otherwise the first workspace collection whose ID matches is used. It fails when neither is
// given, when listing fails, or when no ID matches.
Result<model::Collection> collectionOf(const Deps& d, StartRun& in) {
  if (in.Collection) return std::move(*in.Collection);
  if (in.CollectionID.empty()) return fail("collectionId or collection required");
  auto all = d.workspace.ListCollections();
  if (!all) return std::unexpected(all.error());
  for (auto& c : *all)
    if (c.ID == in.CollectionID) return std::move(c);
  return fail("unknown collection " + quote(in.CollectionID));
}

// A run's own jar: empty, or a copy of the workspace's that the run may
// change without changing the workspace's.
Result<std::shared_ptr<cookies::Jar>> runJar(const Deps& d, const std::string& choice) {
  if (!choice.empty() && choice != "isolated" && choice != "workspace")
    return fail("cookies must be \"isolated\" or \"workspace\"");
  auto jar = std::make_shared<cookies::Jar>();
  // Anything other than "workspace" (here, empty or "isolated") gets a fresh, empty jar.
  if (choice != "workspace") return jar;
  const Time now = Time::now();
  // Each cookie the workspace jar lists at now is added to the run's own jar. The results of the
  // adds are ignored, so a cookie the new jar does not take is skipped without an error.
  for (auto& c : d.cookieFile.jar().list({}, now)) (void)jar->add(std::move(c), now);
  return jar;
}

// The run's options from the body; every error is the caller's.
Result<runner::Options> optionsOf(const Deps& d, StartRun& in, const model::Collection& c) {
  // Negative counts are refused here, before any run state is built; 0 passes through to the
  // runner unchanged.
  if (in.Iterations < 0) return fail("iterations must be 0 or more");
  if (in.DelayMs < 0) return fail("delayMs must be 0 or more");
  runner::Options o;
  // When randomHex gives no value, the ID becomes "run-0". A second such run then collides and is
  // refused by runs.add in handleStartRun.
  o.RunID = in.RunID.empty() ? "run-" + randomHex(8).value_or("0") : in.RunID;
  if (in.RequestIDs) {
    // A single unknown ID fails the whole start, and the error quotes the first one found.
    if (auto unknown = runner::unknownRequestID(c, *in.RequestIDs)) return fail("unknown request " + quote(*unknown));
    o.RequestIDs = *in.RequestIDs;
  }
  if (in.Data) {
    // Each row is copied in std::map order, that is, sorted by variable name.
    for (auto& row : *in.Data) o.Data.emplace_back(row.begin(), row.end());
  }
  o.Iterations = in.Iterations;
  o.Delay = std::chrono::milliseconds(in.DelayMs);
  o.StopOnFailure = in.StopOnFailure;
  // The runtime layer lies over the environment here as in every send, and
  // the workspace's TLS policy serves every request of the run.
  o.Vars = d.state.runtime();
  o.Policy = *d.state.policy();
  // After validation, the jar is the only remaining source of failure.
  auto jar = runJar(d, in.Cookies);
  if (!jar) return std::unexpected(jar.error());
  o.Jar = std::move(*jar);
  return o;
}

}  // namespace

// Answers only when the run ends, so this request holds its thread for the whole run. A cancel
// must arrive on another request. Every check (body, collection, options, environment, duplicate
// ID) answers 400 before the run is registered.
void handleStartRun(const Deps& d, ApiRequest& req, ApiResponse& res) {
  StartRun in;
  if (auto st = readJSON(req, in); !st) return writeError(res, 400, st.error());
  auto collection = collectionOf(d, in);
  if (!collection) return writeError(res, 400, collection.error());
  auto options = optionsOf(d, in, *collection);
  if (!options) return writeError(res, 400, options.error());
  auto env = d.state.environment(in.EnvironmentID);
  // An empty EnvironmentID is accepted even when env is empty; only a named environment must
  // resolve.
  if (!in.EnvironmentID.empty() && !env)
    return writeError(res, 400, Error{"unknown environment " + quote(in.EnvironmentID)});

  std::string id = options->RunID;
  auto run = std::make_shared<runner::Run>(d.engines, std::move(*collection), std::move(env), std::move(*options));
  // The ID is free again once an earlier run with it has been removed below.
  if (!d.runs.add(id, run)) return writeError(res, 400, Error{"run " + quote(id) + " is in progress already"});
  HubProgress progress(d.hub, id);
  runner::RunReport report = run->Execute(&progress);
  // The run is unregistered before the broadcast and the save, so its ID can be reused as soon as
  // Execute returns.
  d.runs.remove(id);
  d.hub.broadcast(kRunFinished, RunFinished{id, report.Totals, report.Cancelled});
  // A failed save is only logged: the client still gets 200 with the report.
  if (auto st = d.runReports.save(report); !st) logLine("runs: save report: " + st.error().message);
  writeJSON(res, 200, report);
}

void handleCancelRun(const Deps& d, ApiRequest& req, ApiResponse& res) {
  CancelRun in;
  if (auto st = readJSON(req, in); !st) return writeError(res, 400, st.error());
  // The answer is 204 whatever RunID names.
  d.runs.cancel(in.RunID);
  writeNoContent(res);
}

void handleListRuns(const Deps& d, ApiRequest&, ApiResponse& res) {
  auto list = d.runReports.list();
  if (!list) return writeError(res, 500, list.error());
  writeJSON(res, 200, *list);
}

void handleGetRun(const Deps& d, ApiRequest& req, ApiResponse& res) {
  auto report = d.runReports.get(req.param("id"));
  // Any lookup failure answers 404.
  if (!report) return writeError(res, 404, report.error());
  writeJSON(res, 200, *report);
}

void handleDeleteRun(const Deps& d, ApiRequest& req, ApiResponse& res) {
  if (auto st = d.runReports.remove(req.param("id")); !st) return writeError(res, 500, st.error());
  writeNoContent(res);
}

}  // namespace quorbel::webapi

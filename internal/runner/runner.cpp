/*
 * Executes a collection run. Execute walks the chosen requests once per iteration, and runOne
 * builds each request's variables, prepares it, sends it through the engine its protocol names and
 * turns the response into a RunResult. Captures from each result become variables for later
 * requests, and the totals are counted as results arrive. Cancel may come from any thread: it
 * shares cancelled_ and the in-flight exec id with runOne under mu_, and it wakes pause so the
 * delay between requests ends early.
 */
#include "runner/runner.h"

#include <algorithm>
#include <exception>

#include "checks/checks.h"
#include "common/random.h"
#include "cookies/cookies.h"
#include "store/workspace.h"
#include "vars/vars.h"

namespace quorbel::runner {

namespace {

// Elapsed time on the steady clock, so a change to the wall clock during a run does not skew the
// duration.
double millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The requests the run executes, in collection order.
std::vector<const model::Request*> chosen(const model::Collection& c, const std::vector<std::string>& ids) {
  std::vector<const model::Request*> out;
  // A collection without a request list yields an empty run.
  if (!c.Requests) return out;
  for (const auto& r : *c.Requests)
    if (ids.empty() || std::find(ids.begin(), ids.end(), r.ID) != ids.end()) out.push_back(&r);
  return out;
}

// Without data, Iterations 0 or less gives 1 and 3 gives 3. With 5 rows, 0 gives 5, 3 gives 3 and
// 10 gives 5, so a data run never asks for a row past the last.
int64_t iterationCount(const Options& o) {
  if (o.Data.empty() && !o.DataFromFile) return std::max<int64_t>(o.Iterations, 1);
  auto rows = o.DataFromFile ? o.DataFromFile->Rows : static_cast<int64_t>(o.Data.size());
  return o.Iterations > 0 ? std::min(o.Iterations, rows) : rows;
}

// A result counts as failed whenever it did not pass, and each of its assertions is counted
// whether or not the request failed.
void count(Totals& t, const RunResult& r) {
  ++t.Requests;
  if (!r.Passed) ++t.Failed;
  if (!r.Assertions) return;
  for (const auto& a : *r.Assertions) {
    ++t.Assertions;
    if (!a.Passed) ++t.AssertionsFailed;
  }
}

}  // namespace

// With a collection that has no request list, the first id is returned.
std::optional<std::string> unknownRequestID(const model::Collection& collection, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    auto named = [&](const model::Request& r) { return r.ID == id; };
    if (!collection.Requests || std::none_of(collection.Requests->begin(), collection.Requests->end(), named))
      return id;
  }
  return std::nullopt;
}

Run::Run(exec::Engines& engines, model::Collection collection, std::optional<model::Environment> environment,
         Options options)
    : engines_(engines),
      collection_(std::move(collection)),
      environment_(std::move(environment)),
      options_(std::move(options)) {
  // If no random id can be made, the literal "run" becomes the id.
  if (options_.RunID.empty()) options_.RunID = randomHex(8).value_or("run");
  if (!options_.Jar) options_.Jar = std::make_shared<cookies::Jar>();
}

// The in-flight id is copied under the lock and the engine is cancelled after the lock is
// released, so engine work never runs while mu_ is held.
void Run::Cancel() {
  std::string execId;
  model::Protocol protocol;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    execId = inflight_;
    protocol = inflightProtocol_;
  }
  wake_.notify_all();
  // Between requests there is nothing in flight, and the flag alone stops Execute.
  if (execId.empty()) return;
  engines_.cancel(execId, protocol);
}

bool Run::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

bool Run::pause() {
  std::unique_lock lock(mu_);
  // The predicate ends the wait as soon as Cancel sets the flag. A zero delay skips waiting, but
  // the flag is still read.
  if (options_.Delay.count() > 0) wake_.wait_for(lock, options_.Delay, [this] { return cancelled_; });
  return !cancelled_;
}

RunResult Run::runOne(const model::Request& req, const DataRow* row, const std::map<std::string, std::string>& captured,
                      int64_t seq) {
  // Lowest first, each layer over the one before: the environment, the
  // given variables, what this run captured, the data row.
  std::vector<const model::Environment*> envs;
  if (environment_) envs.push_back(&*environment_);
  vars::Resolver resolver(envs);
  // Disabled entries and entries with an empty key are skipped.
  for (const auto& kv : options_.Vars)
    if (kv.Enabled && !kv.Key.empty()) resolver.Set(kv.Key, kv.Value);
  for (const auto& [k, v] : captured) resolver.Set(k, v);
  if (row) {
    for (const auto& [k, v] : *row) resolver.Set(k, v);
  }
  const exec::Engine engine = exec::engineFor(req.Protocol);
  model::Request sub = exec::prepare(req, std::move(resolver), options_.Policy, engine, options_.Insecure);

  // The exec id is RunID, a colon and seq, so the third execution of a run ends in ":3". It is
  // unique within the run, which is what lets Cancel name the request.
  std::string execId = std::string(options_.RunID).append(":").append(std::to_string(seq));
  bool cancelledBefore = false;
  {
    // A cancel that came before the exec id was known would miss the
    // request; it is seen here instead.
    std::lock_guard lock(mu_);
    cancelledBefore = cancelled_;
    inflight_ = execId;
    inflightProtocol_ = sub.Protocol;
  }
  model::Response resp;
  if (cancelledBefore) {
    resp.Error = "run cancelled";
    // The request is not sent, and the checks are evaluated over this error response instead.
    checks::evaluate(sub, resp);
  } else {
    resp = exec::execute(engines_, engine, execId, sub, options_.Jar.get()).response;
  }
  {
    std::lock_guard lock(mu_);
    // Cleared so that a Cancel arriving after the request finished does not target its id.
    inflight_.clear();
  }

  RunResult r;
  r.RequestID = req.ID;
  r.Name = req.Name;
  r.Protocol = sub.Protocol;
  // The response's method and URL win when present; otherwise the prepared request's values are
  // used.
  r.Method = resp.Method.empty() ? sub.Method : resp.Method;
  r.URL = resp.URL.empty() ? sub.URL : resp.URL;
  r.Status = resp.Status;
  r.StatusText = std::move(resp.StatusText);
  r.DurationMs = resp.Timings.TotalMs;
  r.Size = resp.Size;
  r.Error = std::move(resp.Error);
  // A result passes only with no error and every check passed.
  r.Passed = r.Error.empty() && checks::allPassed(resp);
  r.Assertions = std::move(resp.Assertions);
  r.Captures = std::move(resp.Captures);
  return r;
}

RunReport Run::Execute(Listener* listener) {
  RunReport report;
  report.ID = options_.RunID;
  report.Collection = {collection_.ID, collection_.Name};
  if (environment_) report.Environment = Ref{environment_->ID, environment_->Name};
  report.StartedAt = Time::now();
  // Engaged from the start, so a run that executes nothing still reports an empty list.
  report.Results.emplace();
  auto start = std::chrono::steady_clock::now();

  const auto requests = chosen(collection_, options_.RequestIDs);
  const int64_t iterations = iterationCount(options_);
  // The planned count given to the listener. Fewer executions happen when the run stops early, is
  // cancelled or runs out of file rows.
  const int64_t total = iterations * static_cast<int64_t>(requests.size());
  report.Iterations = iterations;
  std::map<std::string, std::string> captured;
  int64_t seq = 0;
  bool stop = false;
  for (int64_t it = 0; it < iterations && !stop; ++it) {
    // When the rows come from Data, iterationCount keeps it below Data.size().
    const DataRow* row = options_.Data.empty() ? nullptr : &options_.Data[static_cast<size_t>(it)];
    DataRow fromFile;
    if (options_.DataFromFile) {
      // The rows were checked when the file was opened; a file changed since
      // ends the run here.
      auto next = options_.DataFromFile->Reader->next();
      // A read error and an early end both end the run without a result for the missing row.
      if (!next || !*next) break;
      fromFile = std::move(**next);
      row = &fromFile;
    }
    for (size_t i = 0; i < requests.size() && !stop; ++i) {
      // The pause comes only between executions, never before the first. A cancel during it leaves
      // this loop, and the check after the loop ends the run.
      if (seq > 0 && !pause()) break;
      if (cancelled()) break;
      ++seq;
      RunResult pending;
      pending.Iteration = it + 1;
      pending.Index = static_cast<int64_t>(i);
      pending.RequestID = requests[i]->ID;
      pending.Name = requests[i]->Name;
      pending.Protocol = requests[i]->Protocol;
      pending.Method = requests[i]->Method;
      pending.URL = requests[i]->URL;
      if (listener) listener->OnStarted(pending, seq, total);
      RunResult r;
      try {
        r = runOne(*requests[i], row, captured, seq);
      } catch (const std::exception& e) {
        // A thrown exception still yields a result, built from the pending fields with the
        // exception's text as its error.
        r = pending;
        r.Error = std::string("run: ").append(e.what());
      }
      // runOne does not set these fields, and the fallback copy already has them, so both paths
      // end with the same values.
      r.Iteration = pending.Iteration;
      r.Index = pending.Index;
      if (r.Captures) {
        // A later capture of the same key overwrites an earlier one for every request after it.
        for (const auto& kv : *r.Captures) captured[kv.Key] = kv.Value;
      }
      count(report.Totals, r);
      if (listener) listener->OnFinished(r, seq, total);
      // The failing result is still counted, reported and stored before both loops end.
      stop = !r.Passed && options_.StopOnFailure;
      report.Results->push_back(std::move(r));
    }
    if (cancelled()) break;
  }
  report.Cancelled = cancelled();
  report.FinishedAt = Time::now();
  report.DurationMs = millisSince(start);
  return report;
}

}  // namespace quorbel::runner

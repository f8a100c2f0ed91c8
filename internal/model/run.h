/*
 * Every record type here pairs with a constexpr jsonFields overload, picked by a
 * std::type_identity tag, whose tuple ties each JSON key to the member that holds it. A RunReport
 * nests Ref values for the collection and environment, a Totals of counters, and a list of
 * RunResult entries. Each type defaults operator== to compare member by member, so two records are
 * equal only when every field, nested lists included, matches.
 */
#pragma once
// The records of a collection run: the report of a run and the result of
// each request it executed.

#include <optional>
#include <string>

#include "common/time.h"
#include "model/model.h"

namespace quorbel::model {

// An id and name pair, used for the collection of a report and for its optional environment.
struct Ref {
  std::string ID;
  std::string Name;
  bool operator==(const Ref&) const = default;
};
// The keys are the lower-camel-case forms of the members; renaming a key changes the JSON a report
// is written and read as.
constexpr auto jsonFields(std::type_identity<Ref>) {
  return std::tuple{field("id", &Ref::ID), field("name", &Ref::Name)};
}

// The counters of a report; each starts at 0.
struct Totals {
  int64_t Requests = 0;
  int64_t Failed = 0;
  int64_t Assertions = 0;
  int64_t AssertionsFailed = 0;
  bool operator==(const Totals&) const = default;
};
constexpr auto jsonFields(std::type_identity<Totals>) {
  return std::tuple{field("requests", &Totals::Requests), field("failed", &Totals::Failed),
                    field("assertions", &Totals::Assertions), field("assertionsFailed", &Totals::AssertionsFailed)};
}

// One executed request. Iteration counts from 1; Index is the request's
// position among the requests the run executes, from 0.
struct RunResult {
  int64_t Iteration = 0;
  int64_t Index = 0;
  std::string RequestID;
  std::string Name;
  model::Protocol Protocol;
  std::string Method;
  std::string URL;
  int64_t Status = 0;
  std::string StatusText;
  double DurationMs = 0;
  int64_t Size = 0;
  std::string Error;
  model::List<model::AssertionResult> Assertions;
  model::List<model::KV> Captures;
  bool Passed = false;
  bool operator==(const RunResult&) const = default;
};
// Error, assertions and captures are marked kOmitEmpty, while status, size and passed carry no
// mark and keep their keys even at 0 or false.
constexpr auto jsonFields(std::type_identity<RunResult>) {
  return std::tuple{field("iteration", &RunResult::Iteration),
                    field("index", &RunResult::Index),
                    field("requestId", &RunResult::RequestID),
                    field("name", &RunResult::Name),
                    field("protocol", &RunResult::Protocol),
                    field("method", &RunResult::Method),
                    field("url", &RunResult::URL),
                    field("status", &RunResult::Status),
                    field("statusText", &RunResult::StatusText),
                    field("durationMs", &RunResult::DurationMs),
                    field("size", &RunResult::Size),
                    field("error", &RunResult::Error, kOmitEmpty),
                    field("assertions", &RunResult::Assertions, kOmitEmpty),
                    field("captures", &RunResult::Captures, kOmitEmpty),
                    field("passed", &RunResult::Passed)};
}

struct RunReport {
  std::string ID;
  Ref Collection;
  // Empty when the run used no environment; its key is marked kOmitEmpty below.
  std::optional<Ref> Environment;
  Time StartedAt;
  Time FinishedAt;
  double DurationMs = 0;
  int64_t Iterations = 0;
  bool Cancelled = false;
  model::Totals Totals;
  model::List<RunResult> Results;  // absent in the summaries of a listing
  bool operator==(const RunReport&) const = default;
};
// Results is marked kOmitEmpty, which goes with the listing summaries that carry no results.
constexpr auto jsonFields(std::type_identity<RunReport>) {
  return std::tuple{field("id", &RunReport::ID),
                    field("collection", &RunReport::Collection),
                    field("environment", &RunReport::Environment, kOmitEmpty),
                    field("startedAt", &RunReport::StartedAt),
                    field("finishedAt", &RunReport::FinishedAt),
                    field("durationMs", &RunReport::DurationMs),
                    field("iterations", &RunReport::Iterations),
                    field("cancelled", &RunReport::Cancelled),
                    field("totals", &RunReport::Totals),
                    field("results", &RunReport::Results, kOmitEmpty)};
}

}  // namespace quorbel::model

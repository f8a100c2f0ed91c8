// The JUnit XML form of a run report, as CI systems read it.

#include <cstdio>
#include <map>
#include <string>

#include "common/time.h"
#include "common/utf8.h"
#include "runner/runner.h"

namespace quorbel::runner {

namespace {

std::string seconds(double ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", ms / 1000.0);
  return buf;
}

std::string failureMessage(const model::AssertionResult& a) {
  std::string m = std::string(a.Subject).append(" ").append(a.Op);
  if (!a.Value.empty()) m.append(" ").append(a.Value);
  if (!a.Error.empty()) return m.append(": ").append(a.Error);
  return m.append(": actual ").append(a.Actual);
}

struct Suite {
  std::vector<const RunResult*> cases;
  int64_t failures = 0;
  int64_t errors = 0;
  double ms = 0;
};

void writeCase(std::string& out, const std::string& className, const RunResult& r) {
  std::string name = r.Name.empty() ? std::string(r.Method).append(" ").append(r.URL) : r.Name;
  out += "    <testcase name=\"" + markupEscaped(name) + "\" classname=\"" + markupEscaped(className) + "\" time=\"" +
         seconds(r.DurationMs) + "\"";
  bool failed = !r.Error.empty();
  if (r.Assertions) {
    for (const auto& a : *r.Assertions) failed = failed || !a.Passed;
  }
  if (!failed) {
    out += "/>\n";
    return;
  }
  out += ">\n";
  if (!r.Error.empty())
    out += "      <error message=\"" + markupEscaped(r.Error) + "\" type=\"error\">" + markupEscaped(r.Error) +
           "</error>\n";
  if (r.Assertions) {
    for (const auto& a : *r.Assertions) {
      if (a.Passed) continue;
      std::string m = failureMessage(a);
      out +=
          "      <failure message=\"" + markupEscaped(m) + "\" type=\"assertion\">" + markupEscaped(m) + "</failure>\n";
    }
  }
  out += "    </testcase>\n";
}

}  // namespace

std::string junitXML(const RunReport& report) {
  std::map<int64_t, Suite> suites;
  if (report.Results) {
    for (const auto& r : *report.Results) {
      Suite& s = suites[r.Iteration];
      s.cases.push_back(&r);
      s.ms += r.DurationMs;
      if (!r.Error.empty())
        ++s.errors;
      else if (!r.Passed)
        ++s.failures;
    }
  }
  const std::string& collection = report.Collection.Name.empty() ? report.Collection.ID : report.Collection.Name;
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<testsuites name=\"" + markupEscaped(collection) + "\" tests=\"" + std::to_string(report.Totals.Requests) +
         "\" failures=\"" + std::to_string(report.Totals.Failed) + "\" time=\"" + seconds(report.DurationMs) + "\">\n";
  for (const auto& [iteration, s] : suites) {
    out += "  <testsuite name=\"" + markupEscaped(collection) + " (iteration " + std::to_string(iteration) +
           ")\" tests=\"" + std::to_string(s.cases.size()) + "\" failures=\"" + std::to_string(s.failures) +
           "\" errors=\"" + std::to_string(s.errors) + "\" time=\"" + seconds(s.ms) + "\" timestamp=\"" +
           markupEscaped(formatRFC3339(report.StartedAt)) + "\">\n";
    for (const RunResult* r : s.cases) writeCase(out, collection, *r);
    out += "  </testsuite>\n";
  }
  out += "</testsuites>\n";
  return out;
}

}  // namespace quorbel::runner

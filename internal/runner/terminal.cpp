/*
 * Writes a run's progress and summary as text to a FILE. OnStarted draws a progress line that is
 * replaced in place, and only in live mode; OnFinished clears it and prints the result line with
 * each failed assertion under it; Summary prints the totals table and the verdict. paint adds ANSI
 * SGR colour codes only when colour is on.
 */
#include "runner/terminal.h"

#include <string>

namespace quorbel::runner {

namespace {

// SGR parameters that paint places between "\x1b[" and "m".
constexpr const char* kGreen = "32";
constexpr const char* kRed = "31";
constexpr const char* kDim = "2";

std::string millis(double ms) {
  char buf[32];
  // Under 10 ms one decimal is kept, 4.5 giving "4.5 ms"; from 10 on it is whole milliseconds,
  // 123.4 giving "123 ms".
  std::snprintf(buf, sizeof buf, ms < 10 ? "%.1f ms" : "%.0f ms", ms);
  return buf;
}

// Units step by 1024: 512 gives "512 B", 1536 gives "1.5 KB" and 3145728 gives "3.0 MB".
std::string bytes(int64_t n) {
  char buf[32];
  if (n < 1024)
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  else if (n < 1024 * 1024)
    std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(n) / 1024);
  else
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / (1024 * 1024));
  return buf;
}

}  // namespace

std::string TerminalReport::paint(std::string_view text, const char* code) const {
  if (!color_) return std::string(text);
  // The trailing reset keeps the colour from running into the text that follows.
  return std::string("\x1b[").append(code).append("m").append(text).append("\x1b[0m");
}

void TerminalReport::OnStarted(const RunResult& pending, int64_t position, int64_t total) {
  if (!live_) return;
  std::string name = pending.Name.empty() ? pending.URL : pending.Name;
  // The carriage return and erase-line sequence redraw the same line for each request. No newline
  // is written, hence the fflush.
  std::fprintf(out_, "\r\x1b[K[%lld/%lld] %s", static_cast<long long>(position), static_cast<long long>(total),
               name.c_str());
  std::fflush(out_);
}

void TerminalReport::OnFinished(const RunResult& r, int64_t, int64_t) {
  // Erases the progress line so the result line takes its place.
  if (live_) std::fputs("\r\x1b[K", out_);
  int64_t passed = 0, all = 0;
  if (r.Assertions) {
    for (const auto& a : *r.Assertions) {
      ++all;
      if (a.Passed) ++passed;
    }
  }
  std::string line = r.Passed ? paint("\xE2\x9C\x93", kGreen) : paint("\xE2\x9C\x97", kRed);
  // A status of 0, such as a request that got no response, is shown as "---".
  line.append(" ").append(r.Status ? std::to_string(r.Status) : std::string("---"));
  line.append("  ").append(r.Name.empty() ? std::string("(unnamed)") : r.Name);
  line.append("  ").append(paint(std::string(r.Method).append(" ").append(r.URL), kDim));
  line.append("  ").append(millis(r.DurationMs)).append("  ").append(bytes(r.Size));
  if (all > 0)
    line.append("  ").append(std::to_string(passed)).append("/").append(std::to_string(all)).append(" assertions");
  std::fprintf(out_, "%s\n", line.c_str());
  if (!r.Error.empty()) std::fprintf(out_, "    %s %s\n", paint("error:", kRed).c_str(), r.Error.c_str());
  if (!r.Assertions) return;
  for (const auto& a : *r.Assertions) {
    if (a.Passed) continue;
    std::string what = std::string(a.Subject).append(" ").append(a.Op);
    if (!a.Value.empty()) what.append(" ").append(a.Value);
    // The assertion's own error replaces the actual value when there is one, the same choice the
    // JUnit failure message makes.
    std::string detail = a.Error.empty() ? std::string("actual ").append(a.Actual) : a.Error;
    std::fprintf(out_, "    %s %s: %s\n", paint("\xE2\x9C\x97", kRed).c_str(), what.c_str(), detail.c_str());
  }
}

void TerminalReport::Summary(const RunReport& report) {
  const Totals& t = report.Totals;
  double sum = 0;
  if (report.Results) {
    for (const auto& r : *report.Results) sum += r.DurationMs;
  }
  // The average comes from the results' own durations, not from the run's wall time, which also
  // covers pauses. A run with no requests shows 0 instead of dividing by zero.
  double average = t.Requests ? sum / static_cast<double>(t.Requests) : 0;
  std::fprintf(out_, "\n%-12s %10s %10s\n", "", "executed", "failed");
  std::fprintf(out_, "%-12s %10lld %10s\n", "iterations", static_cast<long long>(report.Iterations), "");
  std::fprintf(out_, "%-12s %10lld %10lld\n", "requests", static_cast<long long>(t.Requests),
               static_cast<long long>(t.Failed));
  std::fprintf(out_, "%-12s %10lld %10lld\n", "assertions", static_cast<long long>(t.Assertions),
               static_cast<long long>(t.AssertionsFailed));
  std::fprintf(out_, "total %s, average %s per request%s\n", millis(report.DurationMs).c_str(), millis(average).c_str(),
               report.Cancelled ? " (cancelled)" : "");
  // A cancelled run is FAILED even when nothing it executed failed.
  std::string verdict = t.Failed == 0 && !report.Cancelled ? paint("PASSED", kGreen) : paint("FAILED", kRed);
  std::fprintf(out_, "%s\n", verdict.c_str());
}

}  // namespace quorbel::runner

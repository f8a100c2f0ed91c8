#pragma once
// The goal rows of the README's performance table. A benchmark program that
// measures one prints it after its runs, as
//   goal: <what>: <figure> <unit> [<= or >= <goal> <unit>] met|MISSED
// and bench/run.sh gathers these lines at the end of `make bench`.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace bench {

// Medians in microseconds, by benchmark name, for a program's summary.
inline std::map<std::string, double>& medians() {
  static std::map<std::string, double> m;
  return m;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Times each call of once (false: the benchmark fails) and keeps the median
// under name.
template <class F>
void timed(benchmark::State& state, const std::string& name, F&& once) {
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!once()) return state.SkipWithError("request failed");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  double m = median(std::move(us));
  medians()[name] = m;
  state.counters["median_us"] = m;
}

// One line of the summary: our median against the baseline's.
inline void summary(const char* what, const std::string& ours, const std::string& theirs) {
  double a = medians()[ours], b = medians()[theirs];
  if (a <= 0 || b <= 0) return;
  std::printf("%-40s %10.1f us  vs  %-20s %10.1f us   ratio %.2f\n", what, a, theirs.c_str(), b, a / b);
}

inline void goalRow(const char* what, double figure, const char* unit, bool atMost, double goal) {
  bool met = atMost ? figure <= goal : figure >= goal;
  std::printf("goal: %s: %.3g %s [%s %.3g %s] %s\n", what, figure, unit, atMost ? "<=" : ">=", goal, unit,
              met ? "met" : "MISSED");
}

// The console's report that also keeps each run's wall time per iteration,
// in seconds, by benchmark name.
class Recorder : public benchmark::ConsoleReporter {
 public:
  Recorder() : ConsoleReporter(isatty(STDOUT_FILENO) && !std::getenv("NO_COLOR") ? OO_Color : OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred && r.run_type == Run::RT_Iteration)
        seconds_[r.benchmark_name()] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }

  // The time of the benchmark registered as name (whatever options follow
  // it in the run's name); 0 when it did not run.
  double seconds(const std::string& name) const {
    for (const auto& [run, s] : seconds_)
      if (run == name || run.starts_with(name + "/")) return s;
    return 0;
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace bench

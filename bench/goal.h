#pragma once
// The goal rows of the README's performance table. A benchmark program that
// measures one prints it after its runs, as
//   goal: <what>: <figure> <unit> [<= or >= <goal> <unit>] met|MISSED
// and bench/run.sh gathers these lines at the end of `make bench`.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace bench {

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

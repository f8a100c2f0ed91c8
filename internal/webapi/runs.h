#pragma once
// Collection runs over the API: the runs in progress, so that a cancel
// reaches them, and their reports kept under "runs/" in the workspace.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "runner/runner.h"

namespace quorbel::webapi {

// How many reports are kept; a save removes the oldest beyond it.
constexpr size_t kKeptRunReports = 100;

class RunTable {
 public:
  // False when a run of this id is in progress already.
  bool add(const std::string& id, const std::shared_ptr<runner::Run>& run);
  void remove(const std::string& id);
  // Cancels the run of this id; false when none is in progress.
  bool cancel(const std::string& id);
  void cancelAll();

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<runner::Run>> running_;
};

// The reports under dir: saved atomically and owner-only, the newest
// kKeptRunReports kept.
class RunReports {
 public:
  explicit RunReports(std::string dir) : dir_(std::move(dir)) {}
  Status save(const runner::RunReport& report);
  // Summaries (without results), newest first.
  Result<std::vector<runner::RunReport>> list() const;
  Result<runner::RunReport> get(const std::string& id) const;
  // Removing an id without a report succeeds.
  Status remove(const std::string& id) const;

 private:
  Result<std::vector<runner::RunReport>> readAll() const;

  std::string dir_;
  std::mutex mu_;  // one save and prune at a time
};

}  // namespace quorbel::webapi

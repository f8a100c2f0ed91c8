#pragma once
// The reports of collection runs, kept under "runs/" in the workspace.

#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "model/run.h"

namespace quorbel::store {

// How many reports are kept; a save removes the oldest beyond it.
constexpr size_t kKeptRunReports = 100;

// The reports under dir: saved atomically and owner-only, the newest
// kKeptRunReports kept.
class RunReports {
 public:
  explicit RunReports(std::string dir) : dir_(std::move(dir)) {}
  Status save(const model::RunReport& report);
  // Summaries (without results), newest first.
  Result<std::vector<model::RunReport>> list() const;
  Result<model::RunReport> get(const std::string& id) const;
  // Removing an id without a report succeeds.
  Status remove(const std::string& id) const;

 private:
  Result<std::vector<model::RunReport>> readAll() const;

  std::string dir_;
  std::mutex mu_;  // one save and prune at a time
};

}  // namespace quorbel::store

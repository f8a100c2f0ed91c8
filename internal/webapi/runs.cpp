/*
 * Keeps the runs in progress by id under one mutex; add refuses an id already present, and
 * removing an absent id does nothing.
 */
#include "webapi/runs.h"

#include <vector>

namespace quorbel::webapi {

bool RunTable::add(const std::string& id, const std::shared_ptr<runner::Run>& run) {
  std::lock_guard lock(mu_);
  return running_.emplace(id, run).second;
}

void RunTable::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  running_.erase(id);
}

bool RunTable::cancel(const std::string& id) {
  std::shared_ptr<runner::Run> run;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(id);
    if (it == running_.end()) return false;
    // The shared_ptr copy keeps the run alive for Cancel below even if remove drops it from the
    // map meanwhile, and Cancel runs outside the lock.
    run = it->second;
  }
  run->Cancel();
  return true;
}

void RunTable::cancelAll() {
  std::vector<std::shared_ptr<runner::Run>> runs;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, run] : running_) runs.push_back(run);
  }
  for (auto& run : runs) run->Cancel();
}

}  // namespace quorbel::webapi

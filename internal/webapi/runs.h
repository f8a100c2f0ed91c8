#pragma once
// Collection runs over the API: the runs in progress, so that a cancel
// reaches them. Their reports are kept by store::RunReports.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "runner/runner.h"

namespace quorbel::webapi {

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

}  // namespace quorbel::webapi

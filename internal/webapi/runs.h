#pragma once
// Collection runs over the API: the runs in progress, so that a cancel
// reaches them. Their reports are kept by store::RunReports.

#include <memory>
#include <string>

#include "common/inflight.h"
#include "runner/runner.h"

namespace quorbel::webapi {

class RunTable {
 public:
  // False when a run of this id is in progress already.
  bool add(const std::string& id, const std::shared_ptr<runner::Run>& run) { return running_.addNew(id, run); }
  void remove(const std::string& id) { running_.remove(id); }
  // Cancels the run of this id; false when none is in progress.
  bool cancel(const std::string& id) { return running_.cancel(id); }
  void cancelAll() { running_.cancelAll(); }

 private:
  struct CancelRun {
    void operator()(runner::Run& run) const { run.Cancel(); }
  };
  InflightTable<runner::Run, CancelRun> running_;
};

}  // namespace quorbel::webapi

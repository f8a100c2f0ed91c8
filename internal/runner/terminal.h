#pragma once
// The report of a run on a terminal: a line per request as it finishes, the
// failed assertions under it, and a summary table at the end.

#include <cstdio>

#include "runner/runner.h"

namespace quorbel::runner {

class TerminalReport : public Listener {
 public:
  // color: ANSI colours; live: a "[12/40]" line while a request runs (only
  // for a terminal).
  TerminalReport(std::FILE* out, bool color, bool live) : out_(out), color_(color), live_(live) {}

  void OnStarted(const RunResult& pending, int64_t position, int64_t total) override;
  void OnFinished(const RunResult& result, int64_t position, int64_t total) override;
  void Summary(const RunReport& report);

 private:
  std::string paint(std::string_view text, const char* code) const;

  std::FILE* out_;
  bool color_;
  bool live_;
};

}  // namespace quorbel::runner

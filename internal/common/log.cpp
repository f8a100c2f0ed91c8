#include "common/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

#include "common/fs.h"

namespace quorbel {

void logLine(std::string_view msg) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char prefix[32];
  size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(n + msg.size() + 1);
  line.append(prefix, n).append(msg).push_back('\n');
  std::lock_guard lock(mu);
  // Nowhere is left to report a failed write to the log.
  (void)writeAll(STDERR_FILENO, line);
}

}  // namespace quorbel

#pragma once
// The process log: standard error, one line per message.

#include <string_view>

namespace quorbel {

// Writes one line to standard error: local "2006/01/02 15:04:05 " + msg + "\n".
void logLine(std::string_view msg);

}  // namespace quorbel

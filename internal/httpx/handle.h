#pragma once
// A libcurl handle's life in one hop: driven on the execution's multi handle
// until it ends, is cancelled or runs out of time, and cleared for the next
// hop or the pool. Internal to the package.

#include <curl/curl.h>

#include <string>

#include "httpx/transport.h"

namespace quorbel::httpx {

enum class Interrupt { none, cancelled, timedOut };

struct Performed {
  CURLcode code = CURLE_OK;
  Interrupt interrupt = Interrupt::none;
  std::string multiError;
};

// Runs the transfer until it ends, the execution is cancelled or the
// deadline passes. A cancel wakes the wait at once.
Performed drive(CURLM* multi, CURL* easy, const Execution& exec, Clock::time_point deadline);

// Clears the handle's options for the next hop or the pool. A handle keeps
// the Digest state of its last exchange only for a hop with the same origin
// and credentials (digestKey), where it saves the challenge's round trip;
// any other use starts from a full reset.
void prepareHandle(Slot& slot, const std::string& digestKey);

}  // namespace quorbel::httpx

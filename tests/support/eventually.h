#pragma once
// Waits for a condition that another thread or process brings about.

#include <chrono>
#include <thread>

namespace testing_support {

// Checks cond every step until it holds (true) or the limit has passed
// (false).
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace testing_support

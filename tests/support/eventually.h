#pragma once
// Waits for a condition that another thread or process brings about.

#include <chrono>
#include <thread>

namespace testing_support {

// Checks cond now and then until it holds (true) or the deadline passes.
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testing_support

#pragma once
// A gate that test handlers wait at until the test opens it, and that tells
// the test how many have arrived.

#include <condition_variable>
#include <mutex>

namespace testing_support {

class Gate {
 public:
  // Blocks the caller until open() was called.
  void pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Blocks until at least n callers have reached pass().
  void waitFor(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

}  // namespace testing_support

#pragma once
// Threads that run API handlers. A handler may block for as long as an
// engine call lasts, so a task never waits for a busy thread: it takes an
// idle one or gets a new one. After a burst the pool keeps only a few idle
// threads and hands the freed memory back to the system.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace quorbel::webapi {

class WorkerPool {
 public:
  struct Options {
    size_t maxIdle = 8;                            // idle threads kept beyond this end at once
    std::chrono::milliseconds idleTimeout{10000};  // and those kept end after this long unused
    size_t stackBytes = 512 * 1024;
  };

  explicit WorkerPool(Options opts);
  // Runs the tasks still queued, then waits for every thread to end.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on a thread of the pool; false (and the task is dropped) when
  // no thread is free and none could be started. A task that throws is the
  // caller's fault: it is logged and the thread goes on.
  bool post(std::function<void()> task);

  // Threads alive now, busy or idle.
  size_t threads() const;

 private:
  static void* threadMain(void* self);
  void run();
  bool startThread();

  Options opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;      // tasks arrived, or the pool stops
  std::condition_variable doneCv_;  // a thread ended
  std::deque<std::function<void()>> tasks_;
  size_t live_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point lastTrim_{};
};

}  // namespace quorbel::webapi

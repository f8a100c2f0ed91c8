#include "webapi/worker_pool.h"

#include <malloc.h>
#include <pthread.h>

#include <exception>
#include <string>

#include "common/log.h"

namespace quorbel::webapi {

namespace {

// Trimming walks every malloc arena, so while a burst drains it is done at
// most this often; the thread that ends the shrink does it once more.
constexpr std::chrono::seconds kTrimInterval{1};
// Under a sanitizer malloc is the sanitizer's: glibc's arenas hold nothing
// to trim, and trimming them from two threads at once crashed inside glibc
// in an ASan build. Its instrumented frames are also several times larger:
// a JSON body at the nesting bound, walked recursively, overflowed 512 KiB
// in a ThreadSanitizer build (about 260 bytes a level in a release build,
// over 1 KiB there).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kTrimMalloc = false;
constexpr size_t kStackScale = 4;
#else
constexpr bool kTrimMalloc = true;
constexpr size_t kStackScale = 1;
#endif

void runGuarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    logLine(std::string("api: worker task failed: ").append(e.what()));
  } catch (...) {
    logLine("api: worker task failed: unknown exception");
  }
}

}  // namespace

WorkerPool::WorkerPool(Options opts) : opts_(opts) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  doneCv_.wait(lock, [&] { return live_ == 0; });
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return live_;
}

bool WorkerPool::post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  tasks_.push_back(std::move(task));
  // Each queued task needs an idle thread of its own.
  if (tasks_.size() <= idle_) {
    cv_.notify_one();
    return true;
  }
  if (startThread()) return true;
  tasks_.pop_back();
  return false;
}

// Called with mu_ held. Threads are detached and counted, so the pool never
// has to find and join the ones that ended by themselves.
bool WorkerPool::startThread() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, opts_.stackBytes * kStackScale);
  pthread_t id;
  int err = pthread_create(&id, &attr, &WorkerPool::threadMain, this);
  pthread_attr_destroy(&attr);
  if (err != 0) return false;
  ++live_;
  return true;
}

void* WorkerPool::threadMain(void* self) {
  static_cast<WorkerPool*>(self)->run();
  return nullptr;
}

void WorkerPool::run() {
  std::unique_lock lock(mu_);
  while (true) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      runGuarded(task);
      task = nullptr;  // its captures go now, not under the lock
      lock.lock();
      continue;
    }
    if (stopping_ || idle_ >= opts_.maxIdle) break;
    ++idle_;
    bool woke = cv_.wait_for(lock, opts_.idleTimeout, [&] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (!woke) break;
  }
  --live_;
  auto now = std::chrono::steady_clock::now();
  bool trim = live_ <= opts_.maxIdle || now - lastTrim_ >= kTrimInterval;
  if (trim) lastTrim_ = now;
  doneCv_.notify_all();
  lock.unlock();
  // Nothing of the pool is touched from here on: it may be gone already.
  if (trim && kTrimMalloc) malloc_trim(0);
}

}  // namespace quorbel::webapi

/*
 * Keeps the workspace cookie jar and its file in step. jar() loads the file once; changed() marks
 * a write as pending and starts the writer thread on the first change; the writer waits out the
 * coalescing window and then flushes. flush compares the jar's change counter with the value at
 * the last write, so an unchanged jar writes nothing. mu_ guards the writer's flags, and writeMu_
 * serialises writes between the writer, explicit flushes and the destructor.
 */
#include "store/cookie_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "common/fs.h"
#include "common/log.h"
#include "store/workspace.h"

namespace quorbel::store {

namespace {

// How long a write waits for more changes to join it.
constexpr auto kCoalesce = std::chrono::milliseconds(500);

}  // namespace

Status saveCookieFile(const std::string& path, const cookies::Jar& jar) {
  return writeFileAtomic(path, jar.writeNetscape(Time::now()));
}

Status loadCookieFile(const std::string& path, cookies::Jar& jar) {
  struct stat st {};
  // Only a missing file counts as empty. Any other stat failure falls through to the read, which
  // reports its own error.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  auto text = readRegularFile(path, cookies::kMaxFileBytes);
  if (!text) return std::unexpected(text.error());
  auto read = jar.readNetscape(*text, Time::now());
  if (!read) return wrap(path, read.error());
  return {};
}

CookieFile::CookieFile(std::string path) : path_(std::move(path)) {}

CookieFile::~CookieFile() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that the writer's predicate waits see it.
    stopping_ = true;
  }
  wake_.notify_one();
  // The writer returns on stopping without writing, so the final flush here writes whatever it
  // left.
  if (writer_.joinable()) writer_.join();
  if (auto st = flush(); !st) logLine("cookies: " + st.error().message);
}

cookies::Jar& CookieFile::jar() {
  // Concurrent first callers wait for the one load.
  std::call_once(loaded_, [this] { load(); });
  return jar_;
}

void CookieFile::load() {
  auto st = loadCookieFile(path_, jar_);
  std::lock_guard lock(writeMu_);
  if (st) {
    // Recording the count after loading keeps the cookies just read from being written straight
    // back.
    written_ = jar_.changes();
    return;
  }
  auto aside = setAside(path_);
  if (!aside) {
    logLine("cookies: " + st.error().message + " (setting the file aside failed: " + aside.error().message + ")");
    return;
  }
  logLine("cookies: " + st.error().message + ": moved it to " + *aside + " and started an empty jar");
  written_ = jar_.changes();
}

void CookieFile::changed() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
    // The writer starts with the first change: a workspace that keeps no
    // cookies costs no thread.
    if (!writer_.joinable() && !stopping_) writer_ = std::thread([this] { writeLoop(); });
  }
  wake_.notify_one();
}

Status CookieFile::flush() {
  std::lock_guard lock(writeMu_);
  const uint64_t now = jar_.changes();
  if (now == written_) return {};
  if (auto st = saveCookieFile(path_, jar_); !st) return st;
  written_ = now;
  return {};
}

void CookieFile::writeLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    // The predicate also covers a change made before the writer first waits, and spurious wakeups.
    wake_.wait(lock, [this] { return pending_ || stopping_; });
    if (stopping_) return;
    // Later changes join this write.
    wake_.wait_for(lock, kCoalesce, [this] { return stopping_; });
    if (stopping_) return;
    pending_ = false;
    // Unlocked during the write so that changed() never blocks on disk I/O. A change made
    // meanwhile sets pending_ again and gets the next round.
    lock.unlock();
    if (auto st = flush(); !st) logLine("cookies: " + st.error().message);
    lock.lock();
  }
}

}  // namespace quorbel::store

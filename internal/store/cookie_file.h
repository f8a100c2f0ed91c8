#pragma once
// The workspace's cookie jar and its file, "cookies.txt" in the Netscape
// format that curl reads with -b. The file is read when the jar is first
// used and written after changes, a few at a time: a burst of responses
// that set cookies costs one write, not one each.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "common/result.h"
#include "cookies/cookies.h"

namespace quorbel::store {

inline constexpr std::string_view kCookieFileName = "cookies.txt";

// Writes the jar to a Netscape cookie file: owner-only, all or nothing.
Status saveCookieFile(const std::string& path, const cookies::Jar& jar);
// Adds the cookies of the file at path to jar; a missing file adds none.
Status loadCookieFile(const std::string& path, cookies::Jar& jar);

class CookieFile {
 public:
  explicit CookieFile(std::string path);
  // Writes what changed since the last write.
  ~CookieFile();
  CookieFile(const CookieFile&) = delete;
  CookieFile& operator=(const CookieFile&) = delete;

  // The jar, read from the file on first use. A file that cannot be read
  // as cookies is moved aside with one log line, and the jar starts empty.
  cookies::Jar& jar();
  // Asks for a write soon; many asks close together make one write.
  void changed();
  // Writes now when the jar changed since the last write.
  Status flush();

 private:
  void load();
  void writeLoop();

  const std::string path_;
  cookies::Jar jar_;
  std::once_flag loaded_;
  std::mutex mu_;  // over pending_ and stopping_; never held across a write
  std::condition_variable wake_;
  bool pending_ = false;
  bool stopping_ = false;
  std::mutex writeMu_;    // one write at a time
  uint64_t written_ = 0;  // the jar's change count at the last write; under writeMu_
  std::thread writer_;    // from the first change on; under mu_
};

}  // namespace quorbel::store

#pragma once
// Files: descriptor ownership, whole reads and writes, errno texts, and
// slash-separated paths handled lexically.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace quorbel {

// Owns a file descriptor and closes it when it goes; -1 owns nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (its close error unseen) and takes fd.
  void reset(int fd = -1);
  // Closes now: 0, or the errno of a close that failed (a write the kernel
  // had deferred can fail here).
  int close();

 private:
  int fd_ = -1;
};

// Appends the rest of fd to out: 0, or the errno of the read that failed.
int readAll(int fd, std::string& out);
// Writes all of data, across partial writes and interruptions: 0, or the
// errno of the write that failed.
int writeAll(int fd, std::string_view data);

// The most a file the user names (a certificate, a data file, a file to
// import, a .proto file) may hold, unless its reader says less.
constexpr int64_t kMaxUserFileBytes = int64_t{256} << 20;

// A regular file opened for reading, with its size and modification time.
struct RegularFile {
  UniqueFd fd;
  int64_t size = 0;
  int64_t mtimeNs = 0;
};

// Opens a file the user named, for reading. The open does not block (a FIFO
// without a writer would block it forever) and only a regular file is taken:
// a FIFO, a device or a directory yields no end or no size to trust. Fails
// with "open PATH: cause", "stat PATH: cause" or "read PATH: not a regular
// file".
Result<RegularFile> openRegularFile(const std::string& path);
// The whole of such a file, refused beyond maxBytes with fileTooLargeText;
// *mtimeNs, when given, gets its modification time.
Result<std::string> readRegularFile(const std::string& path, int64_t maxBytes = kMaxUserFileBytes,
                                    int64_t* mtimeNs = nullptr);

// "read PATH: file larger than 256 MiB" (or "… than N bytes").
std::string fileTooLargeText(std::string_view path, int64_t maxBytes);

// strerror of an errno value, in the lower-case form of our messages.
std::string errnoText(int err);
// "op path: cause", the form of every failed file operation.
std::string pathErrorText(std::string_view op, std::string_view path, int err);

// The shortest path naming the same file as p, lexically: repeated slashes
// and "." elements go, ".." removes the element before it (at the root it
// is dropped), and nothing left is ".".
std::string cleanPath(std::string_view p);
// a and b joined with a slash and cleaned; an empty part is left out, and
// two empty parts give "".
std::string joinPath(std::string_view a, std::string_view b);
// All but the last element, cleaned: "a/b" → "a", "/a" → "/", "a" → ".".
std::string dirName(std::string_view p);
// The last element after trailing slashes are removed: "a/b/" → "b"; "/"
// for the root and "." for "".
std::string baseName(std::string_view p);

}  // namespace quorbel

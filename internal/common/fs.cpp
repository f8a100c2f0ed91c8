/*
 * Wraps POSIX file calls. UniqueFd closes what it owns, and readAll and writeAll loop over short
 * and interrupted calls. readRegularFile opens through openRegularFile, refuses by the fstat size,
 * and keeps counting while it reads. Failures become texts from pathErrorText and errnoText. The
 * path functions work on text alone; joinPath and dirName both end in cleanPath.
 */
#include "common/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quorbel {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  // fd_ becomes -1 before close runs, so a second close() returns 0 instead of closing the same
  // number again.
  int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

int readAll(int fd, std::string& out) {
  struct stat st {};
  // The size only reserves room; reading still goes on until read returns 0.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(out.size() + static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

int writeAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Writing nothing to a file that takes bytes would repeat forever.
    if (n == 0) return EIO;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

namespace {

// "256 MiB" for a whole number of MiB, else "N bytes".
std::string sizeText(int64_t bytes) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  // 268435456 (256 << 20) gives "256 MiB"; 1000 and 0 give "1000 bytes" and "0 bytes".
  if (bytes > 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

std::string fileTooLargeText(std::string_view path, int64_t maxBytes) {
  return "read " + std::string(path) + ": file larger than " + sizeText(maxBytes);
}

Result<RegularFile> openRegularFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail(pathErrorText("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(pathErrorText("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail("read " + path + ": not a regular file");
  // Seconds and nanoseconds folded into one count: 5 s and 20 ns become 5000000020.
  return RegularFile{std::move(fd), static_cast<int64_t>(st.st_size),
                     int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

Result<std::string> readRegularFile(const std::string& path, int64_t maxBytes, int64_t* mtimeNs) {
  auto file = openRegularFile(path);
  if (!file) return std::unexpected(file.error());
  // Refused on the stat size, before any byte is read.
  if (file->size > maxBytes) return fail(fileTooLargeText(path, maxBytes));
  if (mtimeNs) *mtimeNs = file->mtimeNs;
  std::string out;
  out.reserve(static_cast<size_t>(file->size));
  // A file that grows after the stat is still cut at the bound.
  char buf[65536];
  while (true) {
    ssize_t n = ::read(file->fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(pathErrorText("read", path, errno));
    if (n == 0) return out;
    // Checked before the append, so out never holds more than maxBytes.
    if (static_cast<int64_t>(out.size()) + n > maxBytes) return fail(fileTooLargeText(path, maxBytes));
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string errnoText(int err) {
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof buf);
  std::string s = msg ? msg : "unknown error";
  // Only the first letter is lowered, and not when the second is upper case too. "Permission
  // denied" becomes "permission denied", while an initialism keeps its case.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string pathErrorText(std::string_view op, std::string_view path, int err) {
  std::string m(op);
  m.append(" ").append(path).append(": ").append(errnoText(err));
  return m;
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  // A rooted path drops any ".." that reaches the root. A relative one keeps it, because it climbs
  // above the start.
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      parts.push_back(part);
    } else if (!parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (!rooted) {
      parts.push_back(part);
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // A path that cancels out, as "a/.." does, gives ".".
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a).append("/").append(b);
  return cleanPath(joined);
}

std::string dirName(std::string_view p) {
  size_t k = p.rfind('/');
  if (k == std::string_view::npos) return ".";
  // The slash is kept so that "/a" cuts to "/" and cleans to the root, not to ".".
  return cleanPath(p.substr(0, k + 1));
}

std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t k = p.rfind('/');
  return std::string(k == std::string_view::npos ? p : p.substr(k + 1));
}

}  // namespace quorbel

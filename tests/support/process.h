/*
 * Starts the server binary, or runs it as a one-off command, in a child made with posix_spawn and
 * hands its output back to the test. ServerProcess takes a port from freePort and passes it and
 * the data directory through the environment. It keeps the read end of a pipe carrying the child's
 * stderr: waitForLog accumulates that text into log_, and waitExit reaps the child and drains the
 * rest. runBinary instead reads stdout and stderr together until both close or time runs out, then
 * reaps. The binary comes from QUORBEL_BIN, else build/quorbel relative to the working directory.
 */
#pragma once
// Runs the real server binary with its own data directory and port, and
// reads what it logs.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/client.h"
#include "support/eventually.h"

extern char** environ;

namespace testing_support {

// Binding to port 0 on loopback makes the kernel assign a free port, which getsockname reads back
// before the socket is closed so that the child can bind it afterwards.
inline uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class ServerProcess {
 public:
  ServerProcess(const std::string& dataDir, std::vector<std::string> extraEnv = {}) : port_(freePort()) {
    const char* bin = std::getenv("QUORBEL_BIN");
    std::string path = bin ? bin : "build/quorbel";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 leaves the child's fd 2 without close-on-exec, while both original pipe ends close at
    // exec, so only the child's stderr holds the write side.
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      // Drops every inherited QUORBEL_ variable except QUORBEL_BIN, so the test's own environment
      // cannot leak settings into the server.
      if (v.rfind("QUORBEL_", 0) != 0 || v.rfind("QUORBEL_BIN=", 0) == 0) env.push_back(v);
    }
    // The first definition of a name wins, so the caller's come first.
    for (auto& e : extraEnv) env.push_back(e);
    env.push_back("QUORBEL_DATA_DIR=" + dataDir);
    env.push_back("QUORBEL_LISTEN_ADDR=127.0.0.1:" + std::to_string(port_));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {path.data(), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The parent closes its write end so that a read on err_ sees end of file once the child and
    // whatever inherited its stderr are gone.
    err_ = fds[0];
  }
  // Skips the kill only after a successful waitExit; after a timed-out waitExit exited_ stays
  // false and the child is killed and reaped here.
  ~ServerProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) ::close(err_);
  }

  uint16_t port() const { return port_; }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Waits until GET /api/health answers.
  bool waitHealthy(int timeoutMs = 10000) {
    // Each attempt opens a new connection; a refused connection, a non-200 status or an exception
    // while sending or reading counts as not yet healthy.
    auto healthy = [this] {
      Conn c(port_);
      if (!c.ok()) return false;
      try {
        c.send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        return c.read().status == 200;
      } catch (const std::exception&) {
        return false;
      }
    };
    // A short step: the start-up benchmark measures this wait.
    return eventually(healthy, std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(1));
  }

  // Reads the log until it holds text (or the time is up).
  bool waitForLog(const std::string& text, int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The search covers all of log_ since start, so text logged before an earlier call satisfies a
    // later call at once.
    while (log_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(err_, buf, sizeof buf);
      // End of file or a read error means no more text can come, so the answer is whether the text
      // is already there.
      if (n <= 0) return log_.find(text) != std::string::npos;
      log_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string& log() const { return log_; }

  void signal(int sig) { ::kill(pid_, sig); }

  // Exit status, or -1 when the process did not exit in time.
  int waitExit(int timeoutMs = 15000) {
    int status = 0;
    if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::milliseconds(timeoutMs)))
      return -1;
    exited_ = true;
    // The text never appears, so this reads what is left in the pipe until end of file or 200 ms,
    // completing log().
    waitForLog("\x01never", 200);  // drain the rest of the log
    // A death by signal maps to 128 plus its number: SIGKILL (9) gives 137, SIGTERM (15) gives
    // 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  uint16_t port_;
  pid_t pid_ = -1;
  int err_ = -1;
  bool exited_ = false;
  std::string log_;
};

// What a finished command wrote and its exit status (-1: it did not end
// within the limit and was killed).
struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the binary (QUORBEL_BIN) with args and the environment without any
// QUORBEL_ variable but extraEnv, reading both of its outputs to the end.
inline CommandResult runBinary(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
                               int timeoutMs = 60000) {
  const char* bin = std::getenv("QUORBEL_BIN");
  std::string path = bin ? bin : "build/quorbel";
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  std::vector<std::string> env;
  // A variable of extraEnv replaces the inherited one (HOME, say).
  auto given = [&](const std::string& v) {
    // Compares names up to and including '=': for v "HOME=/root" and e "HOME=/tmp/h" both prefixes
    // are "HOME=", so the inherited HOME is dropped.
    for (const auto& e : extraEnv)
      if (v.compare(0, v.find('=') + 1, e, 0, e.find('=') + 1) == 0) return true;
    return false;
  };
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (v.rfind("QUORBEL_", 0) != 0 && v.rfind("NO_COLOR=", 0) != 0 && !given(v)) env.push_back(v);
  }
  for (const auto& e : extraEnv) env.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> words{path};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  CommandResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  // Ends when both pipes report end of file or the deadline passes; a failed spawn skips the loop
  // and leaves status -1.
  while (pid > 0 && open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (pid > 0) {
    // Pipes still open mean the deadline passed: the child is killed and reaped, and status stays
    // -1.
    if (open > 0) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (open == 0) r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ::close(out[0]);
  ::close(err[0]);
  return r;
}

}  // namespace testing_support

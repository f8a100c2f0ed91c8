#pragma once
// What the gRPC engine's tests share: a listener that records events, a
// silent peer, and request builders.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "grpcx/grpcx.h"
#include "model/model.h"

namespace testing_support {

class Recorder final : public quorbel::grpcx::Listener {
 public:
  void OnGRPCEvent(const quorbel::grpcx::StreamEvent& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }

  std::vector<quorbel::grpcx::StreamEvent> of(const std::string& execId) {
    std::lock_guard lock(mu_);
    std::vector<quorbel::grpcx::StreamEvent> out;
    for (const auto& e : events_)
      if (e.ExecID == execId) out.push_back(e);
    return out;
  }

  // "dir text" of each event of the call, in order.
  std::vector<std::string> lines(const std::string& execId) {
    std::vector<std::string> out;
    for (const auto& e : of(execId)) out.push_back(e.Dir + " " + e.Text);
    return out;
  }

  // Waits until calls with this id have emitted count events in direction dir.
  bool waitFor(const std::string& execId, const std::string& dir, int count = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      int seen = 0;
      for (const auto& e : events_)
        if (e.ExecID == execId && e.Dir == dir) ++seen;
      return seen >= count;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<quorbel::grpcx::StreamEvent> events_;
};

// Binds fd to a free port on 127.0.0.1 and listens; the port.
inline uint16_t listenOnLoopback(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A TCP port that completes connections and then says nothing.
class SilentPeer {
 public:
  SilentPeer() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) { port_ = listenOnLoopback(fd_); }
  ~SilentPeer() { ::close(fd_); }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  uint16_t port_ = 0;
};

inline quorbel::model::Request grpcRequest(const std::string& target, const std::string& service,
                                           const std::string& method, const std::string& message = "") {
  quorbel::model::Request r;
  r.ID = "req-1";
  r.GRPC.Target = target;
  r.GRPC.Service = service;
  r.GRPC.Method = method;
  r.GRPC.Plaintext = true;
  r.GRPC.Message = message;
  return r;
}

// A note as the engine renders it.
inline std::string noteJSON(const std::string& text, int n) {
  return "{\n  \"n\": " + std::to_string(n) + ",\n  \"text\": \"" + text + "\"\n}";
}

}  // namespace testing_support

#pragma once
// A server from npm (tests/peers, installed by the deps step) run by node on
// 127.0.0.1: the script is a file of tests/peers, its first argument the port.

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/process.h"

namespace testing_support {

inline std::string peersDir() { return QUORBEL_TEST_PEERS_DIR; }

// node from PATH; empty when there is none.
inline std::string nodeBinary() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// Whether the npm peers are installed (a test skips with this reason otherwise).
inline bool nodePeersInstalled() {
  return !nodeBinary().empty() && ::access((peersDir() + "/node_modules").c_str(), R_OK) == 0;
}

class NodePeer {
 public:
  // Starts `node tests/peers/SCRIPT PORT ARGS...` and waits for the port.
  NodePeer(const std::string& script, std::vector<std::string> args = {}, const std::string& logPath = "")
      : port_(freePort()) {
    std::vector<std::string> argv{nodeBinary(), peersDir() + "/" + script, std::to_string(port_)};
    for (auto& a : args) argv.push_back(std::move(a));
    peer_ = std::make_unique<ExternalPeer>(std::move(argv), logPath);
    ready_ = peer_->started() && ExternalPeer::waitForPort(port_, 20000);
  }

  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  uint16_t port_;
  std::unique_ptr<ExternalPeer> peer_;
  bool ready_ = false;
};

}  // namespace testing_support

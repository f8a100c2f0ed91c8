#pragma once
// What the kernel knows of loopback TCP connections (/proc/net/tcp), so a
// test can wait for "the client has read what the server sent" instead of
// sleeping and hoping.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace testing_support {

// True once at least one established IPv4 connection to 127.0.0.1:port
// exists and, on every such connection, the server's send queue and the
// client's receive queue are empty: the client has read every byte sent.
inline bool deliveredToClients(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // column titles
  bool any = false;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues;
    f >> slot >> local >> remote >> state >> queues;
    if (state != "01") continue;  // established
    auto portOf = [](const std::string& addr) { return static_cast<uint16_t>(std::stoul(addr.substr(addr.find(':') + 1), nullptr, 16)); };
    const bool serverSide = portOf(local) == port, clientSide = portOf(remote) == port;
    if (!serverSide && !clientSide) continue;
    any = true;
    const auto colon = queues.find(':');
    const unsigned long tx = std::stoul(queues.substr(0, colon), nullptr, 16);
    const unsigned long rx = std::stoul(queues.substr(colon + 1), nullptr, 16);
    if ((serverSide && tx != 0) || (clientSide && rx != 0)) return false;
  }
  return any;
}

inline bool waitDeliveredToClients(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (deliveredToClients(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace testing_support

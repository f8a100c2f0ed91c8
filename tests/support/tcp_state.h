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

#include "support/eventually.h"

namespace testing_support {

// Which way the bytes of a loopback connection to a server's port go.
enum class Flow { toClients, toServer };

// True once at least one established IPv4 connection to 127.0.0.1:port
// exists and, on every such connection, the sender's send queue and the
// receiver's receive queue are empty: the receiver has read every byte sent
// its way.
inline bool delivered(uint16_t port, Flow flow) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // column titles
  bool any = false;
  auto portOf = [](const std::string& addr) {
    return static_cast<uint16_t>(std::stoul(addr.substr(addr.find(':') + 1), nullptr, 16));
  };
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues;
    f >> slot >> local >> remote >> state >> queues;
    if (state != "01") continue;  // established
    const bool serverSide = portOf(local) == port, clientSide = portOf(remote) == port;
    if (!serverSide && !clientSide) continue;
    any = true;
    const auto colon = queues.find(':');
    const unsigned long tx = std::stoul(queues.substr(0, colon), nullptr, 16);
    const unsigned long rx = std::stoul(queues.substr(colon + 1), nullptr, 16);
    const bool sender = flow == Flow::toClients ? serverSide : clientSide;
    if (sender ? tx != 0 : rx != 0) return false;
  }
  return any;
}

inline bool deliveredToClients(uint16_t port) { return delivered(port, Flow::toClients); }

inline bool waitDelivered(uint16_t port, Flow flow, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return eventually([&] { return delivered(port, flow); }, limit);
}

}  // namespace testing_support

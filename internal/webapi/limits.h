#pragma once
// The limits the listener puts on every client, in one place so that the
// listener, its tests and the fuzz target of the request head agree.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quorbel::webapi {

// The request line and all header fields together; beyond it: 431.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
// A JSON request body; beyond it: 413 "request body too large".
constexpr uint64_t kMaxJSONBodyBytes = 128ull * 1024 * 1024;
// A body that makes no progress for this long is answered 408.
constexpr std::chrono::seconds kBodyIdleTimeout{30};
// Open client connections. When they are all taken, the kept-alive ones
// that wait for their next request are closed, longest waiting first, to
// make room; when none waits, a new connection takes one of the reserve.
constexpr size_t kMaxConnections = 4096;
// Connections beyond kMaxConnections that serve only the routes that must
// answer whatever the load (health, the cancels, the events WebSocket);
// anything else asked on one is answered 503. More are closed as soon as
// they are accepted.
constexpr size_t kReserveConnections = 64;

}  // namespace quorbel::webapi

#pragma once
// The transport half of a session: one Beast client stream, plain or TLS,
// whose handshake, reads, pings and writes all run on the session's strand.
// Internal to the WebSocket engine.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "common/result.h"
#include "wsx/engine_impl.h"
#include "wsx/session.h"

namespace quorbel::wsx {

// The close exchange's limit; Disconnect waits this long, plus a margin.
inline constexpr std::chrono::milliseconds kCloseWriteLimit = std::chrono::seconds(2);

// A client context for wss sessions of one kind, verifying the server or
// not; identity, when given, is presented to servers, and ca is trusted
// besides the system's store. Throws nothing: a failure comes back as the
// error to report.
Result<std::unique_ptr<boost::asio::ssl::context>> makeTLSContext(bool verify, const ClientIdentity* identity = nullptr,
                                                                  const CABundle* ca = nullptr);

// Nothing is sent before the session's handshake().
std::shared_ptr<Session> newPlainConnection(Engine::Impl& engine, std::string id, boost::asio::any_io_executor strand);
std::shared_ptr<Session> newTLSConnection(Engine::Impl& engine, std::string id, boost::asio::any_io_executor strand,
                                          boost::asio::ssl::context& tls);

}  // namespace quorbel::wsx

#pragma once
// The engine's state: its I/O threads, its TLS contexts and the registry of
// sessions by id. Internal to the WebSocket engine.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "wsx/handshake.h"
#include "wsx/wsx.h"

namespace quorbel::wsx {

inline constexpr int kIOThreads = 2;

class Session;

struct Engine::Impl {
  explicit Impl(Listener& l);

  Listener& listener;
  // Made on the first wss connect: loading the system's trust store costs
  // time and memory that a process without secure sessions never needs.
  std::once_flag tlsOnce;
  Result<std::unique_ptr<boost::asio::ssl::context>> verifyingTLS = fail("tls: not initialised");
  Result<std::unique_ptr<boost::asio::ssl::context>> trustingTLS = fail("tls: not initialised");
  // Contexts with a client identity or an extra CA, one per combination:
  // a context holds the identity, so sessions never share one across
  // identities. A connection keeps its own reference to its context.
  std::mutex customTLSMu;
  struct CustomTLS {
    std::shared_ptr<boost::asio::ssl::context> ctx;
    // Held so that the addresses in the key are never reused while cached.
    std::shared_ptr<const ClientIdentity> identity;
    std::shared_ptr<const CABundle> ca;
  };
  std::map<std::tuple<bool, const ClientIdentity*, const CABundle*>, CustomTLS> customTLS;
  Result<std::shared_ptr<boost::asio::ssl::context>> customContext(const Dial& d);
  boost::asio::io_context ioc{kIOThreads};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(ioc);
  std::mutex threadsMu;  // over threads and threadsStopped
  std::vector<std::thread> threads;
  bool threadsStopped = false;

  // An id is reserved while its handshake runs, live while the session is
  // open, and closing while the session's last events go out; only then is
  // it free again, so a new session's events never cross the old one's.
  enum class State { Handshake, Live, Closing };
  struct Entry {
    State state = State::Handshake;
    std::shared_ptr<Session> session;
  };
  mutable std::shared_mutex mu;
  std::condition_variable_any idFreed;
  std::unordered_map<std::string, Entry> sessions;
  bool stopping = false;

  Status connect(const std::string& id, const model::Request& req, cookies::Jar* jar,
                 const std::string& graphqlParams = {});
  Status failHandshake(const std::string& id, HandshakeOutcome outcome);
  Result<std::shared_ptr<Session>> makeSession(const std::string& id, const Dial& d);

  Status reserve(const std::string& id);
  void release(const std::string& id);
  bool attach(const std::string& id, const std::shared_ptr<Session>& s);
  bool commit(const std::string& id, const std::shared_ptr<Session>& s);
  std::shared_ptr<Session> get(const std::string& id) const;
  std::vector<std::shared_ptr<Session>> live() const;

  Status initGraphQL(const std::shared_ptr<Session>& s, const std::string& params, std::chrono::milliseconds limit);
  Result<std::shared_ptr<Session>> graphqlSession(const std::string& id) const;
  Result<std::string> subscribe(const std::string& id, const GraphQLOperation& op);
  Status unsubscribe(const std::string& id, const std::string& operationId);
  Status disconnect(const std::string& id);
  void closeAll();
  void teardown(const std::shared_ptr<Session>& s, std::string_view reason);
  void shutdown();
  Status startThreads();
  void runIO();
};

}  // namespace quorbel::wsx

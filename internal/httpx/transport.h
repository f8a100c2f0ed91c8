#pragma once
// The transport pool: the owners of libcurl's handles, and what executions
// with the same TLS switch and proxy share. Internal to the package.

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "tls/identity.h"

namespace quorbel::httpx {

using Clock = std::chrono::steady_clock;

// ---- owners of curl handles ------------------------------------------------------

struct EasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const noexcept { curl_multi_cleanup(h); }
};
struct ShareDeleter {
  void operator()(CURLSH* h) const noexcept { curl_share_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SharePtr = std::unique_ptr<CURLSH, ShareDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Initialises libcurl once, before the first handle.
void globalInit();

// ---- transports --------------------------------------------------------------------------------

// The TLS material a transport's connections are made with.
struct TransportTLS {
  std::shared_ptr<const ClientIdentity> identity;  // presented to servers; null: none
  std::shared_ptr<const CABundle> ca;              // trusted besides the system's store
  bool operator<(const TransportTLS& o) const {
    return std::pair(identity.get(), ca.get()) < std::pair(o.identity.get(), o.ca.get());
  }
};

// A multi handle with the connections it keeps alive, and the easy handle
// of the execution that holds it; used by one execution at a time.
struct Slot {
  // The last fatal TLS alert a peer sent on one of the connections (0:
  // none; keepPeerAlerts). It comes first so that it outlives them: libcurl
  // still reads from a connection as it closes it.
  int peerAlert = 0;
  // Where a new connection's context finds the transport's TLS material.
  const TransportTLS* tls = nullptr;
  MultiPtr multi;
  EasyPtr easy;
  Clock::time_point idleSince{};
  // The origin and credentials of the Digest exchange whose state (the
  // server's nonce and its count) the easy handle keeps; empty: none.
  std::string keptDigest;
};

// Everything executions with the same TLS switch, client identity, extra CA
// and proxy share: pooled connections, and the DNS and TLS session caches.
// libcurl does not know the identity (it is set on each connection's
// context), so only a transport of its own keeps a connection or TLS
// session made with one identity from serving another.
class Transport {
 public:
  // Connections idle longer than idleTimeout are closed.
  static Result<std::shared_ptr<Transport>> make(bool insecure, std::string proxy, TransportTLS tls,
                                                 std::chrono::milliseconds idleTimeout);

  bool insecure() const { return insecure_; }
  // CURLOPT_SSL_CTX_FUNCTION, data being the slot: puts the identity and
  // the extra CA on a new connection's context, and has it keep the alert
  // its peer may refuse the handshake with.
  static CURLcode onSSLContext(CURL*, void* sslCtx, void* slot) noexcept;
  std::chrono::milliseconds idleTimeout() const { return idleTimeout_; }
  const std::string& proxy() const { return proxy_; }
  CURLSH* share() const { return share_.get(); }

  Result<std::shared_ptr<Slot>> take();
  void give(std::shared_ptr<Slot> slot);
  // Closes the connections of every slot idle for longer than the idle
  // timeout; a transport nobody uses any more is emptied this way.
  void sweep();

 private:
  Transport(bool insecure, std::string proxy, TransportTLS tls, std::chrono::milliseconds idleTimeout)
      : insecure_(insecure), proxy_(std::move(proxy)), tls_(std::move(tls)), idleTimeout_(idleTimeout) {}

  // The idle slots past the timeout, out of the pool; poolMu_ held.
  std::vector<std::shared_ptr<Slot>> takeExpired();

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) noexcept;
  static void unlock(CURL*, curl_lock_data data, void* self) noexcept;

  bool insecure_;
  std::string proxy_;  // fixed proxy; empty: chosen from the environment
  TransportTLS tls_;
  std::chrono::milliseconds idleTimeout_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  SharePtr share_;
  std::mutex poolMu_;
  std::vector<std::shared_ptr<Slot>> idle_;  // oldest first
};

// ---- executions ------------------------------------------------------------------------------

// What Cancel reaches: a flag, and the multi handle to wake while the
// execution waits on the network.
class Execution {
 public:
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  void cancel() {
    cancelled_.store(true, std::memory_order_release);
    std::lock_guard lock(mu_);
    if (slot_) curl_multi_wakeup(slot_->multi.get());
  }

  void attach(std::shared_ptr<Slot> slot) {
    std::lock_guard lock(mu_);
    slot_ = std::move(slot);
  }

  void detach() {
    std::shared_ptr<Slot> slot;
    std::lock_guard lock(mu_);
    slot.swap(slot_);
  }

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::shared_ptr<Slot> slot_;
};

}  // namespace quorbel::httpx

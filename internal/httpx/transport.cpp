/*
 * Creates and pools the libcurl handles of one transport. make builds the transport and a share
 * handle whose lock callbacks use one mutex per kind of shared data, so threads can share DNS and
 * TLS session caches. take hands out the most recently returned idle slot or a new multi and easy
 * pair; give returns a slot, keeping at most 25. takeExpired and sweep remove the slots idle past
 * the timeout. Removed slots are destroyed outside poolMu_, so closing connections never holds up
 * other executions.
 */
#include "httpx/transport.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace quorbel::httpx {

namespace {

// Each pooled multi handle keeps a few connections: 25 × 4 idle connections
// at most per transport.
constexpr size_t kIdleSlotsPerTransport = 25;
// Set as CURLMOPT_MAXCONNECTS, this lets each multi handle keep up to 4 connections open.
constexpr long kConnectionsPerSlot = 4;

}  // namespace

void globalInit() {
  // Before any handle exists and only once; libcurl is never torn down
  // because handles may live until the process ends.
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

Result<std::shared_ptr<Transport>> Transport::make(bool insecure, std::string proxy, TransportTLS tls,
                                                   std::chrono::milliseconds idleTimeout) {
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<Transport> t(new Transport(insecure, std::move(proxy), std::move(tls), idleTimeout));
  t->share_.reset(curl_share_init());
  if (!t->share_) return fail("create transport: out of memory");
  CURLSH* s = t->share_.get();
  // The && chain stops at the first failing option. USERDATA is the transport itself, which owns
  // the share handle.
  bool ok = curl_share_setopt(s, CURLSHOPT_LOCKFUNC, &Transport::lock) == CURLSHE_OK &&
            curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, &Transport::unlock) == CURLSHE_OK &&
            curl_share_setopt(s, CURLSHOPT_USERDATA, t.get()) == CURLSHE_OK &&
            curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
            curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!ok) return fail("create transport: cannot share caches");
  return t;
}

Result<std::shared_ptr<Slot>> Transport::take() {
  std::vector<std::shared_ptr<Slot>> expired;  // closed outside the lock
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(poolMu_);
    expired = takeExpired();
    if (!idle_.empty()) {
      // The newest slot is taken from the back, so reused connections are the freshest and older
      // slots drift to the front, where expiry looks.
      slot = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (slot) return slot;
  slot = std::make_shared<Slot>();
  slot->tls = &tls_;
  slot->multi.reset(curl_multi_init());
  slot->easy.reset(curl_easy_init());
  // On failure the partly built slot is freed as the returned value goes out of scope.
  if (!slot->multi || !slot->easy) return fail("create transfer: out of memory");
  curl_multi_setopt(slot->multi.get(), CURLMOPT_MAXCONNECTS, kConnectionsPerSlot);
  return slot;
}

void Transport::give(std::shared_ptr<Slot> slot) {
  slot->idleSince = Clock::now();
  {
    std::lock_guard lock(poolMu_);
    if (idle_.size() < kIdleSlotsPerTransport) {
      idle_.push_back(std::move(slot));
      return;
    }
  }
  slot.reset();  // the pool is full: its connections close, outside the lock
}

std::vector<std::shared_ptr<Slot>> Transport::takeExpired() {
  auto cutoff = Clock::now() - idleTimeout_;
  // idle_ is ordered by idleSince, so the first fresh slot ends the expired prefix: with a 90 s
  // timeout, slots idle 120 s, 100 s and 10 s lose the first two.
  auto fresh = std::find_if(idle_.begin(), idle_.end(), [&](const auto& s) { return s->idleSince >= cutoff; });
  std::vector<std::shared_ptr<Slot>> expired(std::make_move_iterator(idle_.begin()), std::make_move_iterator(fresh));
  idle_.erase(idle_.begin(), fresh);
  return expired;
}

void Transport::sweep() {
  std::vector<std::shared_ptr<Slot>> expired;  // closed outside the lock
  // The guard is declared after expired, so it unlocks first and the slots are destroyed after the
  // lock is released.
  std::lock_guard lock(poolMu_);
  expired = takeExpired();
}

CURLcode Transport::onSSLContext(CURL*, void* sslCtx, void* slot) noexcept {
  auto* s = static_cast<Slot*>(slot);
  auto* ctx = static_cast<ssl_ctx_st*>(sslCtx);
  keepPeerAlerts(ctx, &s->peerAlert);
  const TransportTLS& tls = *s->tls;
  // A CA bundle or identity that cannot be applied fails the connection with the matching libcurl
  // error.
  if (tls.ca && !tls.ca->addTo(ctx)) return CURLE_SSL_CACERT_BADFILE;
  if (tls.identity && !tls.identity->useIn(ctx)) return CURLE_SSL_CERTPROBLEM;
  return CURLE_OK;
}

void Transport::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) noexcept {
  // Each kind of shared data has its own mutex, so DNS lookups and TLS session use never wait on
  // each other.
  static_cast<Transport*>(self)->locks_[static_cast<size_t>(data)].lock();
}
void Transport::unlock(CURL*, curl_lock_data data, void* self) noexcept {
  static_cast<Transport*>(self)->locks_[static_cast<size_t>(data)].unlock();
}

}  // namespace quorbel::httpx

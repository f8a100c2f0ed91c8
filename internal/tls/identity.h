#pragma once
// The TLS set-up the three engines share: client identities (a PEM chain
// and key, or a PKCS#12 file), extra CA bundles, host overrides ("send this
// name to that address") and the choice of a workspace-wide certificate by
// host. Identities and bundles are loaded once per distinct file set and
// kept while their files stay unchanged.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace quorbel {

// A client certificate chain with its private key, read and checked.
class ClientIdentity {
 public:
  struct Impl;
  explicit ClientIdentity(std::unique_ptr<Impl> impl);
  ~ClientIdentity();
  ClientIdentity(const ClientIdentity&) = delete;
  ClientIdentity& operator=(const ClientIdentity&) = delete;

  // The subject common name of the leaf certificate ("" when it has none).
  const std::string& commonName() const;
  // The leaf and the rest of the chain, and the key without encryption, as
  // PEM text (for gRPC, which takes no OpenSSL objects).
  const std::string& chainPem() const;
  const std::string& keyPem() const;
  // Presents this identity on every connection made with ctx.
  Status useIn(ssl_ctx_st* ctx) const;

 private:
  std::unique_ptr<Impl> impl_;
};

// CA certificates trusted besides the system's store.
class CABundle {
 public:
  struct Impl;
  explicit CABundle(std::unique_ptr<Impl> impl);
  ~CABundle();
  CABundle(const CABundle&) = delete;
  CABundle& operator=(const CABundle&) = delete;

  const std::string& pem() const;
  // Adds the certificates to ctx's trust store, which keeps what it had.
  Status addTo(ssl_ctx_st* ctx) const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Clears OpenSSL's per-thread queue of reasons when it goes: libcurl, Asio
// and grpc++ read that queue after their own calls, and ours must not
// linger there.
struct OpenSSLErrorGuard {
  OpenSSLErrorGuard() = default;
  OpenSSLErrorGuard(const OpenSSLErrorGuard&) = delete;
  OpenSSLErrorGuard& operator=(const OpenSSLErrorGuard&) = delete;
  ~OpenSSLErrorGuard();
};

// Has every connection made with ctx keep in *alert the description code
// of the last fatal alert its peer sends, so that a refused handshake can
// be named after the library has reported only a broken connection. 0
// means none (close_notify, the alert numbered 0, is never fatal). *alert
// must outlive ctx's connections and is written on their threads.
void keepPeerAlerts(ssl_ctx_st* ctx, int* alert);
// "peer refused the handshake: certificate required": the alert as OpenSSL
// names it, in lower case.
std::string peerRefusal(int alert);

// certPath holds a PEM chain (keyPath the key; empty: the key is in
// certPath too) or, named *.p12 or *.pfx, a PKCS#12 file. Errors read
// "client certificate: …".
Result<std::shared_ptr<const ClientIdentity>> loadClientIdentity(const std::string& certPath,
                                                                 const std::string& keyPath,
                                                                 const std::string& passphrase);
// Errors read "CA certificates: …".
Result<std::shared_ptr<const CABundle>> loadCABundle(const std::string& path);
// The system's trust store as PEM text ("" when it cannot be read).
const std::string& systemRootsPem();

// One "name[:port]" → "address[:port]" rule; an empty port matches any
// (host) or keeps the URL's (address).
struct HostOverride {
  std::string host;  // lower case
  std::string port;
  std::string address;  // an IP literal, without brackets
  std::string addressPort;
};
// Rules from enabled (key, value) rows; an address that is no IP literal
// fails with "host override: invalid address %q".
Result<std::vector<HostOverride>> parseHostOverrides(const std::vector<std::pair<std::string, std::string>>& rows);
// The rule for host and port: one naming the port wins over one that does
// not; null when none applies.
const HostOverride* findHostOverride(const std::vector<HostOverride>& rules, std::string_view host,
                                     std::string_view port);

// What one request's TLS settings amount to: each part empty or null when
// not asked for.
struct TLSSetup {
  std::shared_ptr<const ClientIdentity> identity;
  std::shared_ptr<const CABundle> ca;
  std::vector<HostOverride> overrides;
};
Result<TLSSetup> loadTLSSetup(const std::string& caPath, const std::string& certPath, const std::string& keyPath,
                              const std::string& passphrase,
                              const std::vector<std::pair<std::string, std::string>>& overrideRows);

// How well pattern ("name", "*.name", either with ":port") names host on
// port: -1 when it does not; otherwise higher for the more specific (an
// exact name over any wildcard, then the longer wildcard, then a pattern
// that names the port).
int hostPatternScore(std::string_view pattern, std::string_view host, std::string_view port);

}  // namespace quorbel

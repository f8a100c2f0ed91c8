/*
 * Loads TLS material from files into OpenSSL objects and into PEM text, and sets up SSL contexts
 * with it. loadClientIdentity and loadCABundle read files through readFile and parse them. Each
 * keeps its results in a static Cache keyed by paths and modification times, so an unchanged file
 * set is parsed once. The loaded objects are const and handed out through shared_ptr. loadTLSSetup
 * combines both with parsed host overrides for one request. keepPeerAlerts and peerRefusal record
 * a peer's fatal alert and name it, and hostPatternScore and findHostOverride choose the most
 * specific rule for a host and port.
 */
#include "tls/identity.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>

#include "common/ascii.h"
#include "common/fs.h"
#include "common/net.h"

namespace quorbel {

namespace {

// Certificate and key files are small; a CA bundle the size of the system's
// store is a few hundred KB.
constexpr int64_t kMaxFileBytes = int64_t{8} << 20;
// Distinct identities kept; past this the cache starts over.
constexpr size_t kMaxCached = 64;

// These deleters let unique_ptr free each OpenSSL object with its own free function, so every
// early return in the loaders releases whatever was already parsed.
struct X509Deleter {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct BioDeleter {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct P12Deleter {
  void operator()(PKCS12* p) const noexcept { PKCS12_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using P12Ptr = std::unique_ptr<PKCS12, P12Deleter>;

// Holds the file's contents together with the modification time that readRegularFile reports for
// the same read.
struct FileRead {
  std::string data;
  int64_t mtimeNs = 0;
};

// Passes kMaxFileBytes as the limit to readRegularFile and forwards its error unchanged; each
// caller adds its own prefix.
Result<FileRead> readFile(const std::string& path) {
  FileRead out;
  auto data = readRegularFile(path, kMaxFileBytes, &out.mtimeNs);
  if (!data) return std::unexpected(data.error());
  out.data = std::move(*data);
  return out;
}

// The modification time, or 0 when the file cannot be read: the load that
// follows reports why.
int64_t mtimeOf(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
  // Nanoseconds since the epoch, used only in cache keys: 12 s and 5 ns give 12000000005. An empty
  // path, such as an absent key path, gives 0.
  return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

// BIO_new_mem_buf reads the string's bytes in place without copying them, so the string must
// outlive the BIO; every caller keeps both within one scope.
BioPtr memoryBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Reads certificates one after another until PEM_read_bio_X509 returns null, either at the end of
// the text or at the first block it cannot parse. The final failed read leaves an entry on the
// error queue, which the callers' guards clear.
std::vector<X509Ptr> readCertificates(const std::string& pem) {
  std::vector<X509Ptr> out;
  BioPtr bio = memoryBio(pem);
  if (!bio) return out;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  return out;
}

// Runs write on a memory BIO and copies out what it wrote. write must return 1 on success, and any
// failure yields an empty string. The copy is taken before the BIO, which owns the buffer, is
// freed.
std::string toPem(auto write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string commonNameOf(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  // A start index of -1 searches from the first entry, so the first common name wins when the
  // subject has several.
  int at = name ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
  if (at < 0) return {};
  unsigned char* utf8 = nullptr;
  // ASN1_STRING_to_UTF8 allocates the converted text; it is copied into out and then released with
  // OPENSSL_free.
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

bool isPKCS12Path(std::string_view path) {
  // The suffix test ignores case, so cert.PFX and id.P12 both count.
  std::string lower = toLowerASCII(path);
  return lower.ends_with(".p12") || lower.ends_with(".pfx");
}

std::unexpected<Error> identityError(std::string cause) { return fail("client certificate: " + std::move(cause)); }

// A map from key to loaded object, guarded by a lock so callers on several threads can share one
// static cache. When the map already holds kMaxCached entries, the next put empties it before
// inserting, so a 65th distinct key leaves a cache of one. Objects already handed out stay alive
// through their shared_ptr. Only successful loads are stored, so a failing file set is read again
// on every call.
template <class T>
class Cache {
 public:
  std::shared_ptr<const T> find(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second;
  }
  void put(const std::string& key, std::shared_ptr<const T> value) {
    std::lock_guard lock(mu_);
    if (entries_.size() >= kMaxCached) entries_.clear();
    entries_.insert_or_assign(key, std::move(value));
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const T>> entries_;
};

// text taken apart as splitHostPort does, its port (when one is written)
// 1 to 65535 as a URL writes it: the rules match the URL's port as text,
// which never has leading zeros.
std::optional<HostPort> splitRule(std::string_view text) {
  // An empty rule yields an empty host and port without calling splitHostPort, and a rule with no
  // port returns at once. Otherwise the port must parse and be nonzero: "host:443" passes, while
  // "host:0" and "host:0443" give nullopt.
  auto hp = text.empty() ? std::optional<HostPort>(HostPort{}) : splitHostPort(text);
  if (!hp || hp->port.empty()) return hp;
  auto n = parsePort(hp->port);
  if (hp->port.starts_with('0') || !n || *n == 0) return std::nullopt;
  return hp;
}

}  // namespace

// Runs on every exit path of a scope that declares a guard, early error returns included.
OpenSSLErrorGuard::~OpenSSLErrorGuard() { ERR_clear_error(); }

// ---- client identity ------------------------------------------------------------------------------

struct ClientIdentity::Impl {
  X509Ptr leaf;
  std::vector<X509Ptr> chain;  // after the leaf
  KeyPtr key;
  std::string commonName, chainPem, keyPem;
};

ClientIdentity::ClientIdentity(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientIdentity::~ClientIdentity() = default;
const std::string& ClientIdentity::commonName() const { return impl_->commonName; }
const std::string& ClientIdentity::chainPem() const { return impl_->chainPem; }
const std::string& ClientIdentity::keyPem() const { return impl_->keyPem; }

// Sets the leaf, then replaces ctx's extra chain with this identity's chain, then sets the key.
// The key goes last because OpenSSL checks it against the certificate already set. Clearing the
// chain first keeps certificates from an identity used earlier on the same ctx from being sent.
// The && chain stops at the first call that fails.
Status ClientIdentity::useIn(ssl_ctx_st* ctx) const {
  OpenSSLErrorGuard clear;
  bool ok = SSL_CTX_use_certificate(ctx, impl_->leaf.get()) == 1 && SSL_CTX_clear_chain_certs(ctx) == 1;
  for (const auto& c : impl_->chain) ok = ok && SSL_CTX_add1_chain_cert(ctx, c.get()) == 1;
  ok = ok && SSL_CTX_use_PrivateKey(ctx, impl_->key.get()) == 1;
  if (!ok) return identityError("cannot use it for this connection");
  return {};
}

namespace {

// Parses a DER PKCS#12 file with the passphrase. A file that yields no key or no leaf certificate
// fails the same way as a wrong passphrase. On failure, every output PKCS12_parse may have set is
// freed here, since nothing owns it yet.
Status readPKCS12(const std::string& path, const std::string& passphrase, ClientIdentity::Impl& id) {
  auto file = readFile(path);
  if (!file) return identityError(file.error().message);
  BioPtr bio = memoryBio(file->data);
  P12Ptr p12(bio ? d2i_PKCS12_bio(bio.get(), nullptr) : nullptr);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  if (!p12 || PKCS12_parse(p12.get(), passphrase.c_str(), &key, &cert, &ca) != 1 || !key || !cert) {
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(ca, X509_free);
    return identityError("wrong passphrase or damaged PKCS#12 file");
  }
  id.key.reset(key);
  id.leaf.reset(cert);
  // The extra certificates keep the stack's order, and chain takes over each pointer.
  for (int i = 0; ca && i < sk_X509_num(ca); ++i) id.chain.emplace_back(sk_X509_value(ca, i));
  sk_X509_free(ca);  // the certificates now belong to chain
  return {};
}

// The first certificate in certPath is the leaf, and the rest, in file order, form the chain.
// Without keyPath, the same text is searched for the key: certs is moved into keyFile because its
// certificates are already parsed, and PEM_read_bio_PrivateKey skips the certificate blocks that
// come before the key.
Status readPEM(const std::string& certPath, const std::string& keyPath, const std::string& passphrase,
               ClientIdentity::Impl& id) {
  auto certs = readFile(certPath);
  if (!certs) return identityError(certs.error().message);
  auto all = readCertificates(certs->data);
  if (all.empty()) return identityError("no certificate in " + certPath);
  id.leaf = std::move(all.front());
  id.chain.assign(std::make_move_iterator(all.begin() + 1), std::make_move_iterator(all.end()));
  const std::string& from = keyPath.empty() ? certPath : keyPath;
  Result<FileRead> keyFile = keyPath.empty() ? std::move(certs) : readFile(keyPath);
  if (!keyFile) return identityError(keyFile.error().message);
  BioPtr bio = memoryBio(keyFile->data);
  // A passphrase is always given, so OpenSSL never asks on the terminal.
  void* pass = const_cast<char*>(passphrase.c_str());
  id.key.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, pass) : nullptr);
  if (!id.key) return identityError("wrong passphrase or damaged key in " + from);
  return {};
}

}  // namespace

Result<std::shared_ptr<const ClientIdentity>> loadClientIdentity(const std::string& certPath,
                                                                 const std::string& keyPath,
                                                                 const std::string& passphrase) {
  // One cache serves the whole process. The key joins certPath, keyPath and passphrase with NUL
  // bytes so distinct triples cannot run together, as ("ab","c") and ("a","bc") would. It ends
  // with both modification times, so editing either file misses the cache and triggers a reload.
  static Cache<ClientIdentity> cache;
  std::string key = certPath;
  key.append(1, '\0').append(keyPath).append(1, '\0').append(passphrase).append(1, '\0');
  key.append(std::to_string(mtimeOf(certPath))).append(1, ':').append(std::to_string(mtimeOf(keyPath)));
  if (auto hit = cache.find(key)) return hit;

  OpenSSLErrorGuard clear;
  auto id = std::make_unique<ClientIdentity::Impl>();
  // The PKCS#12 reader is used only for a .p12 or .pfx path with no separate key; with a key path,
  // the file is read as PEM.
  Status st = isPKCS12Path(certPath) && keyPath.empty() ? readPKCS12(certPath, passphrase, *id)
                                                        : readPEM(certPath, keyPath, passphrase, *id);
  if (!st) return std::unexpected(st.error());
  // This check runs for both formats after loading, so a mismatched pair is refused before
  // anything is cached.
  if (X509_check_private_key(id->leaf.get(), id->key.get()) != 1)
    return identityError("key does not match certificate");
  id->commonName = commonNameOf(id->leaf.get());
  // chainPem is the leaf followed by the chain in order. keyPem is written with no cipher, so it
  // is unencrypted.
  id->chainPem = toPem([&](BIO* b) { return PEM_write_bio_X509(b, id->leaf.get()); });
  for (const auto& c : id->chain) id->chainPem += toPem([&](BIO* b) { return PEM_write_bio_X509(b, c.get()); });
  id->keyPem =
      toPem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, id->key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  auto out = std::make_shared<const ClientIdentity>(std::move(id));
  cache.put(key, out);
  return out;
}

// ---- CA bundles ----------------------------------------------------------------------------------

struct CABundle::Impl {
  std::vector<X509Ptr> certs;
  std::string pem;
};

CABundle::CABundle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CABundle::~CABundle() = default;
const std::string& CABundle::pem() const { return impl_->pem; }

// Adds each certificate to ctx's existing store and stops at the first one that fails, leaving the
// earlier ones added.
Status CABundle::addTo(ssl_ctx_st* ctx) const {
  OpenSSLErrorGuard clear;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& c : impl_->certs)
    if (!store || X509_STORE_add_cert(store, c.get()) != 1) return fail("CA certificates: cannot add to the store");
  return {};
}

Result<std::shared_ptr<const CABundle>> loadCABundle(const std::string& path) {
  static Cache<CABundle> cache;
  // The key is the path and modification time joined by NUL, so a rewritten bundle is loaded
  // again.
  std::string key = path + '\0' + std::to_string(mtimeOf(path));
  if (auto hit = cache.find(key)) return hit;
  OpenSSLErrorGuard clear;
  auto file = readFile(path);
  if (!file) return fail("CA certificates: " + file.error().message);
  auto impl = std::make_unique<CABundle::Impl>();
  impl->certs = readCertificates(file->data);
  // A file with no readable certificate is an error rather than an empty bundle.
  if (impl->certs.empty()) return fail("CA certificates: no certificate in " + path);
  for (const auto& c : impl->certs) impl->pem += toPem([&](BIO* b) { return PEM_write_bio_X509(b, c.get()); });
  auto out = std::make_shared<const CABundle>(std::move(impl));
  cache.put(key, out);
  return out;
}

const std::string& systemRootsPem() {
  // Read once per process, on the first call. The source is the file named by OpenSSL's
  // certificate-file environment variable when it is set and non-empty, and OpenSSL's default file
  // otherwise. Later changes to either are not seen, and a failed first read stays "" for the life
  // of the process.
  static const std::string pem = [] {
    const char* env = std::getenv(X509_get_default_cert_file_env());
    auto file = readFile(env && *env ? env : X509_get_default_cert_file());
    return file ? std::move(file->data) : std::string();
  }();
  return pem;
}

// ---- peer alerts -----------------------------------------------------------------------------------

namespace {

// The ex-data slot of a context that points to its alert; -1 when OpenSSL
// has none to give, and then no alert is kept.
int alertIndex() {
  // The index is obtained on first use and shared by all contexts; a function-local static is
  // initialised only once, even when first calls happen concurrently.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void onInfo(const SSL* ssl, int where, int value) noexcept {
  // SSL_CB_READ_ALERT is two bits, of which an alert we send has one too.
  if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (value >> 8) != SSL3_AL_FATAL) return;
  // The int is looked up on the connection's context. The high byte of value is the alert level
  // and the low byte is the description, so a fatal alert stores only its description code.
  auto* alert = static_cast<int*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), alertIndex()));
  if (alert) *alert = value & 0xff;
}

}  // namespace

void keepPeerAlerts(ssl_ctx_st* ctx, int* alert) {
  // The callback is installed only after the slot holds alert, so onInfo never runs for this ctx
  // without a place to write. It replaces any info callback ctx already had.
  if (alertIndex() < 0 || SSL_CTX_set_ex_data(ctx, alertIndex(), alert) != 1) return;
  SSL_CTX_set_info_callback(ctx, &onInfo);
}

std::string peerRefusal(int alert) {
  std::string name = SSL_alert_desc_string_long(alert);
  // When OpenSSL's long name is "unknown", the code loads the SSL error strings and uses the
  // reason string for that alert instead. The text after "alert " in "tlsv13 alert certificate
  // required" gives "certificate required". A reason that is absent or lacks "alert " falls back
  // to "alert " followed by the code.
  if (name == "unknown") {
    // OpenSSL 3.0 names the alerts new in TLS 1.3 (certificate required)
    // only in its error reasons: "tlsv13 alert certificate required".
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
    const char* reason = ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, SSL_AD_REASON_OFFSET + alert));
    std::string_view text = reason ? reason : "";
    const size_t at = text.find("alert ");
    name = at == std::string_view::npos ? "alert " + std::to_string(alert) : std::string(text.substr(at + 6));
  }
  return "peer refused the handshake: " + toLowerASCII(name);
}

// ---- host overrides --------------------------------------------------------------------------------

Result<std::vector<HostOverride>> parseHostOverrides(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::vector<HostOverride> out;
  // Parsing stops at the first bad row. The address is checked before the host, so a row that is
  // wrong in both reports its address. Hosts are stored in lower case, and ports stay as written
  // after splitRule has checked them.
  for (const auto& [from, to] : rows) {
    auto address = splitRule(to);
    if (!address || !isIPLiteral(address->host)) return fail("host override: invalid address " + quote(to));
    // The host goes into libcurl's connect-to rule, whose fields colons
    // part: only a name or an address literal can stand there.
    auto host = splitRule(from);
    if (!host || !(isHostName(host->host) || isIPLiteral(host->host)))
      return fail("host override: invalid host " + quote(from));
    out.push_back(
        {toLowerASCII(host->host), std::move(host->port), std::move(address->host), std::move(address->port)});
  }
  return out;
}

const HostOverride* findHostOverride(const std::vector<HostOverride>& rules, std::string_view host,
                                     std::string_view port) {
  // Among rules whose host matches without regard to case and whose port is empty or equal to
  // port, the first rule that names the port wins; failing that, the first portless rule wins. For
  // example, with rules a.test and a.test:8443, port 8443 gives the second and port 443 the first.
  const HostOverride* best = nullptr;
  for (const auto& r : rules) {
    if (!equalFoldASCII(r.host, host) || (!r.port.empty() && r.port != port)) continue;
    if (!best || (best->port.empty() && !r.port.empty())) best = &r;
  }
  return best;
}

Result<TLSSetup> loadTLSSetup(const std::string& caPath, const std::string& certPath, const std::string& keyPath,
                              const std::string& passphrase,
                              const std::vector<std::pair<std::string, std::string>>& overrideRows) {
  // The parts load in the order overrides, CA bundle, identity, and the first error is returned
  // alone. A certificate without a key path is allowed because the key may sit in the certificate
  // file, but a key path alone is refused.
  TLSSetup out;
  auto overrides = parseHostOverrides(overrideRows);
  if (!overrides) return std::unexpected(overrides.error());
  out.overrides = std::move(*overrides);
  if (!caPath.empty()) {
    auto ca = loadCABundle(caPath);
    if (!ca) return std::unexpected(ca.error());
    out.ca = std::move(*ca);
  }
  if (!certPath.empty()) {
    auto id = loadClientIdentity(certPath, keyPath, passphrase);
    if (!id) return std::unexpected(id.error());
    out.identity = std::move(*id);
  } else if (!keyPath.empty()) {
    return fail("client certificate: a key without a certificate");
  }
  return out;
}

// ---- workspace-wide choice ----------------------------------------------------------------------------

int hostPatternScore(std::string_view pattern, std::string_view host, std::string_view port) {
  // The host part must be non-empty, and a pattern that names a port matches only that port.
  auto rule = splitRule(pattern);
  if (!rule || rule->host.empty()) return -1;
  std::string_view name = rule->host, wantPort = rule->port;
  if (!wantPort.empty() && wantPort != port) return -1;
  const int portBonus = wantPort.empty() ? 0 : 1;
  // An exact name scores 2^20, plus 1 when the pattern names the port. A wildcard's score stays
  // far below that, so any exact match outranks every wildcard.
  if (equalFoldASCII(name, host)) return (1 << 20) + portBonus;
  if (!name.starts_with("*.")) return -1;
  std::string_view suffix = name.substr(1);  // ".example.com"
  if (host.size() <= suffix.size() || !equalFoldASCII(host.substr(host.size() - suffix.size()), suffix)) return -1;
  // The suffix includes its dot, and the host needs at least one character before it, so
  // example.com itself does not match "*.example.com". For example, "*.example.com:443" on
  // api.example.com port 443 scores 2*12+1 = 25, and a longer suffix scores higher.
  return static_cast<int>(suffix.size()) * 2 + portBonus;
}

}  // namespace quorbel

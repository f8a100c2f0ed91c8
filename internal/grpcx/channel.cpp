#include "grpcx/channel.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpc/support/log.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/net.h"
#include "common/result.h"
#include "common/utf8.h"
#include "tls/identity.h"

namespace quorbel::grpcx {

namespace {

void discardRuntimeLog(gpr_log_func_args*) {}

// "host:port", "[v6]:port" or a host alone (port 443, gRPC's default).
HostPort splitTarget(std::string_view addr) {
  HostPort out = splitHostPort(addr).value_or(HostPort{std::string(addr), ""});
  if (out.port.empty()) out.port = "443";
  return out;
}

// Where a channel for a GRPCSpec connects, and with what TLS material.
struct Endpoint {
  std::string addr;  // the target, without a scheme or a final slash
  HostPort at;       // its host and port: the authority, SNI and the name checked
  HostPort connect;  // what is dialled: the target, or a host override's address
  bool overridden = false;
  TLSSetup tls;  // nothing asked for on a plaintext channel
};

Result<Endpoint> endpointOf(const model::Settings& settings, const model::GRPCSpec& spec) {
  std::string_view target = trimUnicodeSpace(spec.Target);
  if (target.empty()) return fail("target is empty");
  // The scheme is only dropped; it never chooses transport security.
  for (std::string_view prefix : {"grpc://", "grpcs://", "http://", "https://"})
    if (target.starts_with(prefix)) target.remove_prefix(prefix.size());
  if (target.ends_with('/')) target.remove_suffix(1);
  Endpoint out;
  out.addr = std::string(target);

  // A plaintext channel presents and checks no certificate.
  model::Settings wanted = settings;
  if (spec.Plaintext) wanted.CACertPath = wanted.ClientCertPath = wanted.ClientKeyPath = "";
  auto tls = model::tlsSetupOf(wanted);
  if (!tls) return std::unexpected(tls.error());
  out.tls = std::move(*tls);
  out.at = splitTarget(out.addr);
  out.connect = out.at;
  if (const HostOverride* o = findHostOverride(out.tls.overrides, out.at.host, out.at.port)) {
    out.connect = {o->address, o->addressPort.empty() ? out.at.port : o->addressPort};
    out.overridden = true;
  }
  return out;
}

std::shared_ptr<grpc::ChannelCredentials> unverifiedCredentials(const ClientIdentity* identity) {
  grpc::experimental::TlsChannelCredentialsOptions opts;
  opts.set_verify_server_certs(false);
  opts.set_check_call_host(false);
  opts.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  if (identity) {
    opts.set_certificate_provider(std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
        std::vector<grpc::experimental::IdentityKeyCertPair>{{identity->keyPem(), identity->chainPem()}}));
    opts.watch_identity_key_cert_pairs();
  }
  return grpc::experimental::TlsCredentials(opts);
}

std::shared_ptr<grpc::ChannelCredentials> verifiedCredentials(const TLSSetup& tls) {
  grpc::SslCredentialsOptions opts;
  // Given roots replace gRPC's own, so the system's go first.
  if (tls.ca) opts.pem_root_certs = systemRootsPem() + tls.ca->pem();
  if (tls.identity) {
    opts.pem_private_key = tls.identity->keyPem();
    opts.pem_cert_chain = tls.identity->chainPem();
  }
  return grpc::SslCredentials(opts);
}

}  // namespace

// ---- dial ----------------------------------------------------------------------------

Result<std::shared_ptr<grpc::Channel>> dial(const model::Settings& settings, const model::GRPCSpec& spec) {
  // The runtime would print its own lines (a failed handshake, say) on
  // standard error between ours; every failure reaches the caller as a
  // status instead.
  static std::once_flag quiet;
  std::call_once(quiet, [] { gpr_set_log_function(&discardRuntimeLog); });
  auto ep = endpointOf(settings, spec);
  if (!ep) return std::unexpected(ep.error());
  const std::string& addr = ep->addr;

  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (spec.Plaintext)
    creds = grpc::InsecureChannelCredentials();
  else if (settings.InsecureSkipVerify)
    creds = unverifiedCredentials(ep->tls.identity.get());
  else
    creds = verifiedCredentials(ep->tls);
  if (!creds) return fail("dial " + addr + ": cannot create transport credentials");

  grpc::ChannelArguments args;
  // A host override connects to its address; the authority, SNI and the
  // name checked stay the target's host.
  std::string connectTo = addr;
  if (ep->overridden) {
    connectTo = bracketIPv6(ep->connect.host).append(":").append(ep->connect.port);
    args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, addr);
    if (!spec.Plaintext) args.SetSslTargetNameOverride(ep->at.host);
  }
  // Channels would otherwise share connections through a process-wide pool;
  // each Describe and Invoke is meant to have its own.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(connectTo, creds, args);
  if (!channel) return fail("dial " + addr + ": cannot create channel");
  return channel;
}

// ---- refused handshakes ------------------------------------------------------------------

namespace {

constexpr auto kProbeLimit = std::chrono::seconds(2);
// One read after the handshake, into this much: a refusal is one small
// record, and a server that took the handshake answers with data.
constexpr int kProbeReadBytes = 4096;

using ProbeClock = std::chrono::steady_clock;

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const noexcept { SSL_free(s); }
};
struct AddrInfoDeleter {
  void operator()(addrinfo* a) const noexcept { freeaddrinfo(a); }
};

// OpenSSL writes with write(2), so a peer that has closed already raises
// SIGPIPE, which a process that does not ignore it dies of. It is blocked
// on this thread while the probe runs, and one raised meanwhile is taken
// back off the queue.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    wasPending_ = pending();
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~SigpipeBlock() {
    if (!blocked_) return;
    if (!wasPending_ && pending()) {
      const timespec none{};
      sigtimedwait(&pipe_, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  static bool pending() {
    sigset_t set;
    sigemptyset(&set);
    return sigpending(&set) == 0 && sigismember(&set, SIGPIPE) == 1;
  }

  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
  bool blocked_ = false;
};

// Waits until fd is ready for events; false once the deadline passes.
bool waitFor(int fd, short events, ProbeClock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - ProbeClock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// A non-blocking TCP connection to the first address of to that answers
// before the deadline; none (-1) when no address does.
UniqueFd connectWithin(const HostPort& to, ProbeClock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(to.host.c_str(), to.port.c_str(), &hints, &found) != 0) return UniqueFd();
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (fd.get() < 0) continue;
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS || !waitFor(fd.get(), POLLOUT, deadline)) continue;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return fd;
  }
  return UniqueFd();
}

// Repeats a step of the connection (SSL_connect, SSL_read) while it waits
// on the socket and the deadline allows: its last result.
template <class Step>
int untilDone(SSL* ssl, int fd, ProbeClock::time_point deadline, Step step) {
  while (true) {
    const int rc = step();
    if (rc > 0) return rc;
    const int err = SSL_get_error(ssl, rc);
    const short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0 || !waitFor(fd, events, deadline)) return rc;
  }
}

// The SSL context of a probe: the trust and identity of the channel, and
// the peer's fatal alert kept in *alert.
std::unique_ptr<SSL_CTX, SslCtxDeleter> probeContext(const TLSSetup& tls, bool verify, int* alert) {
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return nullptr;
  if (verify) {
    // A server we would not trust never gets to refuse us: the channel
    // failed on its certificate, as the probe does.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx.get());
    if (tls.ca && !tls.ca->addTo(ctx.get())) return nullptr;
  }
  if (tls.identity && !tls.identity->useIn(ctx.get())) return nullptr;
  keepPeerAlerts(ctx.get(), alert);
  return ctx;
}

// The fatal alert the peer refuses a handshake like the channel's with, if
// it refuses one before the deadline.
std::optional<int> probeAlert(const Endpoint& ep, bool verify, ProbeClock::time_point deadline) {
  OpenSSLErrorGuard clear;
  SigpipeBlock quiet;
  int alert = 0;  // before the context, which writes it until freed
  auto ctx = probeContext(ep.tls, verify, &alert);
  if (!ctx) return std::nullopt;
  UniqueFd fd = connectWithin(ep.connect, deadline);
  if (fd.get() < 0) return std::nullopt;
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) return std::nullopt;
  const bool literal = isIPLiteral(ep.at.host);
  if (!literal) SSL_set_tlsext_host_name(ssl.get(), ep.at.host.c_str());
  if (verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    if (literal)
      X509_VERIFY_PARAM_set1_ip_asc(param, ep.at.host.c_str());
    else
      X509_VERIFY_PARAM_set1_host(param, ep.at.host.c_str(), 0);
  }
  static constexpr unsigned char kH2[] = {2, 'h', '2'};
  SSL_set_alpn_protos(ssl.get(), kH2, sizeof kH2);
  if (untilDone(ssl.get(), fd.get(), deadline, [&] { return SSL_connect(ssl.get()); }) > 0) {
    // Under TLS 1.3 the server judges the client's certificate after the
    // client has finished: its refusal is the first record that follows.
    char buf[kProbeReadBytes];
    untilDone(ssl.get(), fd.get(), deadline, [&] { return SSL_read(ssl.get(), buf, sizeof buf); });
  }
  if (alert == 0) return std::nullopt;
  return alert;
}

}  // namespace

std::string withPeerRefusal(std::string text, grpc::Channel& channel, const model::Settings& settings,
                            const model::GRPCSpec& spec, std::chrono::milliseconds limit) {
  if (spec.Plaintext || limit <= std::chrono::milliseconds::zero()) return text;
  if (channel.GetState(false) != GRPC_CHANNEL_TRANSIENT_FAILURE) return text;
  auto ep = endpointOf(settings, spec);
  if (!ep) return text;
  const auto deadline = ProbeClock::now() + std::min<std::chrono::milliseconds>(limit, kProbeLimit);
  auto alert = probeAlert(*ep, !settings.InsecureSkipVerify, deadline);
  if (!alert) return text;
  return text + ": " + peerRefusal(*alert);
}

}  // namespace quorbel::grpcx

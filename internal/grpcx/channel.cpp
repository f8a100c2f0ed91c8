#include "grpcx/channel.h"

#include <grpc/support/log.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "common/net.h"
#include "common/result.h"
#include "common/tls_identity.h"
#include "common/utf8.h"

namespace quorbel::grpcx {

namespace {

void discardRuntimeLog(gpr_log_func_args*) {}

struct HostPort {
  std::string host, port;
};

// "host:port", "[v6]:port" or a host alone (port 443, gRPC's default).
HostPort splitTarget(std::string_view addr) {
  HostPort out{std::string(addr), "443"};
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return out;
    out.host = addr.substr(1, close - 1);
    if (addr.substr(close + 1).starts_with(':')) out.port = addr.substr(close + 2);
  } else if (std::count(addr.begin(), addr.end(), ':') == 1) {
    auto colon = addr.find(':');
    out.host = addr.substr(0, colon);
    out.port = addr.substr(colon + 1);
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
  std::string_view target = trimUnicodeSpace(spec.Target);
  if (target.empty()) return fail("target is empty");
  // The scheme is only dropped; it never chooses transport security.
  for (std::string_view prefix : {"grpc://", "grpcs://", "http://", "https://"})
    if (target.starts_with(prefix)) target.remove_prefix(prefix.size());
  if (target.ends_with('/')) target.remove_suffix(1);
  const std::string addr(target);

  // A plaintext channel presents and checks no certificate.
  model::Settings wanted = settings;
  if (spec.Plaintext) wanted.CACertPath = wanted.ClientCertPath = wanted.ClientKeyPath = "";
  auto tls = model::tlsSetupOf(wanted);
  if (!tls) return std::unexpected(tls.error());

  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (spec.Plaintext)
    creds = grpc::InsecureChannelCredentials();
  else if (settings.InsecureSkipVerify)
    creds = unverifiedCredentials(tls->identity.get());
  else
    creds = verifiedCredentials(*tls);
  if (!creds) return fail("dial " + addr + ": cannot create transport credentials");

  grpc::ChannelArguments args;
  // A host override connects to its address; the authority, SNI and the
  // name checked stay the target's host.
  std::string connectTo = addr;
  const HostPort at = splitTarget(addr);
  if (const HostOverride* o = findHostOverride(tls->overrides, at.host, at.port)) {
    connectTo = bracketIPv6(o->address).append(":").append(o->addressPort.empty() ? at.port : o->addressPort);
    args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, addr);
    if (!spec.Plaintext) args.SetSslTargetNameOverride(at.host);
  }
  // Channels would otherwise share connections through a process-wide pool;
  // each Describe and Invoke is meant to have its own.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(connectTo, creds, args);
  if (!channel) return fail("dial " + addr + ": cannot create channel");
  return channel;
}

}  // namespace quorbel::grpcx

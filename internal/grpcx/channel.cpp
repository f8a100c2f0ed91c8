#include "grpcx/channel.h"

#include <grpc/support/log.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "common/result.h"
#include "common/utf8.h"

namespace quorbel::grpcx {

namespace {

void discardRuntimeLog(gpr_log_func_args*) {}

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

  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (spec.Plaintext) {
    creds = grpc::InsecureChannelCredentials();
  } else if (settings.InsecureSkipVerify) {
    grpc::experimental::TlsChannelCredentialsOptions opts;
    opts.set_verify_server_certs(false);
    opts.set_check_call_host(false);
    opts.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
    creds = grpc::experimental::TlsCredentials(opts);
  } else {
    creds = grpc::SslCredentials(grpc::SslCredentialsOptions());
  }
  if (!creds) return fail("dial " + addr + ": cannot create transport credentials");

  grpc::ChannelArguments args;
  // Channels would otherwise share connections through a process-wide pool;
  // each Describe and Invoke is meant to have its own.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(addr, creds, args);
  if (!channel) return fail("dial " + addr + ": cannot create channel");
  return channel;
}

}  // namespace quorbel::grpcx

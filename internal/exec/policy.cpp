/*
 * Fills in a request's TLS settings from the workspace's: the CA bundle path when the request has
 * none, and, when it names no client certificate, the paths of the enabled entry whose host
 * pattern scores highest for the request's host and port. The host is taken from a URL or gRPC
 * target by dropping the scheme, path, query, fragment and userinfo.
 */
#include "exec/policy.h"

#include "common/ascii.h"
#include "common/net.h"
#include "tls/identity.h"

namespace quorbel::exec {

namespace {

// The host and port of a URL or a gRPC target ("host:port", a scheme
// optional); the port of the scheme when none is written.
HostPort hostPortOf(std::string_view text) {
  std::string_view scheme;
  if (auto sep = text.find("://"); sep != std::string_view::npos) {
    scheme = text.substr(0, sep);
    text.remove_prefix(sep + 3);
  }
  text = text.substr(0, text.find_first_of("/?#"));
  if (auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  HostPort out = splitHostPort(text).value_or(HostPort{std::string(text), ""});
  // A scheme of http or ws, in any case, defaults to port 80; any other scheme, and a target with
  // no scheme, defaults to 443.
  if (out.port.empty()) out.port = equalFoldASCII(scheme, "http") || equalFoldASCII(scheme, "ws") ? "80" : "443";
  return out;
}

}  // namespace

WorkspacePolicy::WorkspacePolicy(const store::AppSettings& s)
    : caCertPath_(s.CACertPath),
      clientCertificates_(s.ClientCertificates.value_or(std::vector<store::ClientCertificate>{})) {}

void WorkspacePolicy::completeTLS(model::Settings& s, std::string_view urlOrTarget) const {
  if (s.CACertPath.empty()) s.CACertPath = caCertPath_;
  if (!s.ClientCertPath.empty() || clientCertificates_.empty()) return;
  const HostPort at = hostPortOf(urlOrTarget);
  const store::ClientCertificate* best = nullptr;
  int bestScore = -1;
  for (const auto& c : clientCertificates_) {
    if (!c.Enabled) continue;
    int score = hostPatternScore(c.Host, at.host, at.port);
    // Only a score above -1 is chosen, and on a tie the earlier entry stays.
    if (score > bestScore) {
      best = &c;
      bestScore = score;
    }
  }
  if (!best) return;
  s.ClientCertPath = best->CertPath;
  s.ClientKeyPath = best->KeyPath;
  s.ClientKeyPassphrase = best->Passphrase;
}

}  // namespace quorbel::exec

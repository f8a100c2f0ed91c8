#pragma once
// What the workspace adds to every execution, whoever starts it (a single
// send, a run over the API, `quorbel run`): the CA bundle it trusts and the
// client certificate it chooses by host.

#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "store/workspace.h"

namespace quorbel::exec {

class WorkspacePolicy {
 public:
  WorkspacePolicy() = default;
  explicit WorkspacePolicy(const store::AppSettings& s);

  // Completes a request's TLS settings with the workspace's: its CA bundle,
  // and the client certificate of the most specific enabled entry for the
  // host of urlOrTarget, each only where the request names none of its own.
  void completeTLS(model::Settings& s, std::string_view urlOrTarget) const;

 private:
  std::string caCertPath_;
  std::vector<store::ClientCertificate> clientCertificates_;
};

}  // namespace quorbel::exec

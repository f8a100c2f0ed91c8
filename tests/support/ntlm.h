#pragma once
// A verifying NTLM peer on 127.0.0.1 (ntlm_peer.py beside this file, run by
// Debian's python3 with its ntlm-auth module): it demands NTLM on every
// connection and checks the NTLMv2 answer against the password it knows.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/process.h"
#include "support/servers.h"
#include "support/tempdir.h"

namespace testing_support {

class NtlmPeer {
 public:
  NtlmPeer(const std::string& user, const std::string& password, const std::string& domain) : port_(freePort()) {
    // The NT hash is MD4, which OpenSSL 3 keeps in its legacy provider.
    writeText(dir_ / "openssl.cnf",
              "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
              "[provider_sect]\ndefault = default_sect\nlegacy = legacy_sect\n"
              "[default_sect]\nactivate = 1\n[legacy_sect]\nactivate = 1\n");
    peer_ = std::make_unique<ExternalPeer>(
        std::vector<std::string>{"/usr/bin/env", "OPENSSL_CONF=" + dir_ / "openssl.cnf", "/usr/bin/python3",
                                 std::string(QUORBEL_TEST_SUPPORT_DIR) + "/ntlm_peer.py", std::to_string(port_), user,
                                 password, domain},
        dir_ / "peer.log");
    ready_ = peer_->started() && ExternalPeer::waitForPort(port_);
  }

  bool ready() const { return ready_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string log() const { return readText(dir_ / "peer.log"); }

 private:
  TempDir dir_;
  uint16_t port_;
  std::unique_ptr<ExternalPeer> peer_;
  bool ready_ = false;
};

}  // namespace testing_support

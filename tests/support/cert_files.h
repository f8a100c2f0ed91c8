#pragma once
// The files of a private PKI, made at test time: a CA, a server certificate
// for "api.test" and client certificates in each form the engines read.

#include <string>

#include "support/servers.h"
#include "support/tempdir.h"
#include "support/tls.h"

namespace testing_support {

struct CertFiles {
  static constexpr const char* kPassphrase = "s3cret";

  CertFiles()
      : ca(makeCA("Quorbel Test CA")),
        otherCA(makeCA("Stranger CA")),
        server(makeServerCert(ca, "api.test", "DNS:api.test")),
        alice(makeClientCert(ca, "alice")),
        bob(makeClientCert(ca, "bob")),
        mallory(makeClientCert(otherCA, "mallory")) {
    writeText(path("ca.pem"), ca.certPem);
    writeText(path("empty-ca.pem"), "no certificates here\n");
    writeText(path("alice.pem"), alice.certPem);
    writeText(path("alice.key"), alice.keyPem);
    writeText(path("alice-locked.key"), encryptedKeyPem(alice, kPassphrase));
    writeText(path("alice.p12"), pkcs12Of(alice, kPassphrase));
    writeText(path("bob.pem"), bob.certPem);
    writeText(path("bob.key"), bob.keyPem);
    writeText(path("mallory.pem"), mallory.certPem);
    writeText(path("mallory.key"), mallory.keyPem);
  }

  std::string path(const std::string& name) const { return dir / name; }

  TempDir dir;
  TestCert ca, otherCA, server, alice, bob, mallory;
};

}  // namespace testing_support

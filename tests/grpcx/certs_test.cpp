// Client certificates, a private CA and host overrides for gRPC calls: a
// grpc++ server that requires a certificate from the private CA and whose own
// names only "api.test", reached at 127.0.0.1 through a host override.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "grpcx/fixture.h"
#include "grpcx/grpcx.h"
#include "grpcx/lab_server.h"
#include "support/cert_files.h"

namespace quorbel::grpcx {
namespace {

using testing_support::CertFiles;
using testing_support::LabServer;

class GRPCCertsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = std::make_unique<CertFiles>();
    server_ = std::make_unique<LabServer>(
        testing_support::LabOptions{.tls = true, .cert = &files_->server, .clientCAPem = files_->ca.certPem});
  }
  static void TearDownTestSuite() {
    server_.reset();
    files_.reset();
  }

  static inline std::unique_ptr<CertFiles> files_;
  static inline std::unique_ptr<LabServer> server_;
  testing_support::Recorder events_;
  Engine engine_{events_};
};

TEST_F(GRPCCertsTest, MutualTLS) {
  const std::string port = server_->target().substr(server_->target().rfind(':') + 1);
  struct Case {
    std::string name;
    void (*change)(model::Settings&, const CertFiles&);
    // A part of it; empty: success. gRPC reports a refused client
    // certificate as a closed socket, without the alert.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"pem", [](model::Settings&, const CertFiles&) {}, ""},
      {"encrypted pem key",
       [](model::Settings& s, const CertFiles& f) {
         s.ClientKeyPath = f.path("alice-locked.key");
         s.ClientKeyPassphrase = CertFiles::kPassphrase;
       },
       ""},
      {"pkcs12",
       [](model::Settings& s, const CertFiles& f) {
         s.ClientCertPath = f.path("alice.p12");
         s.ClientKeyPath.clear();
         s.ClientKeyPassphrase = CertFiles::kPassphrase;
       },
       ""},
      {"no certificate",
       [](model::Settings& s, const CertFiles&) {
         s.ClientCertPath.clear();
         s.ClientKeyPath.clear();
       },
       "Unavailable"},
      {"certificate of another ca",
       [](model::Settings& s, const CertFiles& f) {
         s.ClientCertPath = f.path("mallory.pem");
         s.ClientKeyPath = f.path("mallory.key");
       },
       "Unavailable"},
      {"private ca missing", [](model::Settings& s, const CertFiles&) { s.CACertPath.clear(); },
       "certificate verify failed"},
      {"key of another certificate",
       [](model::Settings& s, const CertFiles& f) { s.ClientKeyPath = f.path("bob.key"); },
       "client certificate: key does not match certificate"},
      {"missing key file", [](model::Settings& s, const CertFiles& f) { s.ClientKeyPath = f.path("gone.key"); },
       "client certificate: open " + files_->path("gone.key") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Request req = testing_support::grpcRequest("api.test:" + port, "lab.Lab", "Echo", "");
    req.GRPC.Plaintext = false;
    req.Settings.CACertPath = files_->path("ca.pem");
    req.Settings.ClientCertPath = files_->path("alice.pem");
    req.Settings.ClientKeyPath = files_->path("alice.key");
    req.Settings.HostOverrides = std::vector<model::KV>{{true, "api.test", "127.0.0.1"}};
    c.change(req.Settings, *files_);
    model::Response r = engine_.Invoke("c", req);
    if (c.error.empty())
      EXPECT_EQ(r.Error, "");
    else
      EXPECT_NE(r.Error.find(c.error), std::string::npos) << r.Error;
  }
}

}  // namespace
}  // namespace quorbel::grpcx

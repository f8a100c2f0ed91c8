// Client certificates, a private CA and host overrides over wss: a peer that
// requires a certificate from the private CA and whose own certificate names
// only "api.test", reached at 127.0.0.1 through a host override.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/cert_files.h"
#include "support/ws_peer.h"
#include "wsx/recorder.h"
#include "wsx/wsx.h"

using namespace quorbel;
using testing_support::CertFiles;
using wsx_testing::contains;
using wsx_testing::errorOf;
using wsx_testing::lines;
using wsx_testing::Recorder;
using wsx_testing::WsPeer;
using wsx_testing::wsRequest;

namespace {

// Shares one set of certificate files across the suite; each test gets a fresh peer, recorder and
// engine.
class WSCertsTest : public ::testing::Test {
 protected:
  // Files are made once per suite and freed in TearDownTestSuite; they must exist before any
  // fixture is built, since peer_ reads them.
  static void SetUpTestSuite() { files_ = std::make_unique<CertFiles>(); }
  static void TearDownTestSuite() { files_.reset(); }

  static inline std::unique_ptr<CertFiles> files_;
  Recorder rec_;
  WsPeer peer_{&files_->server, files_->ca.certPem};
  // Declared after rec_, so the recorder the engine reports to is constructed first.
  wsx::Engine engine_{rec_};
};

TEST_F(WSCertsTest, MutualTLS) {
  const std::string port = std::to_string(peer_.port());
  struct Case {
    std::string name;
    void (*change)(model::Settings&, const CertFiles&);
    std::string client;  // the CN the peer saw; empty: refused
    std::string error;   // a part of the error when refused
  };
  const std::vector<Case> cases = {
      {"pem", [](model::Settings&, const CertFiles&) {}, "alice", ""},
      {"pkcs12",
       [](model::Settings& s, const CertFiles& f) {
         s.ClientCertPath = f.path("alice.p12");
         s.ClientKeyPath.clear();
         s.ClientKeyPassphrase = CertFiles::kPassphrase;
       },
       "alice", ""},
      {"bob after alice",
       [](model::Settings& s, const CertFiles& f) {
         s.ClientCertPath = f.path("bob.pem");
         s.ClientKeyPath = f.path("bob.key");
       },
       "bob", ""},
      {"no certificate",
       [](model::Settings& s, const CertFiles&) {
         s.ClientCertPath.clear();
         s.ClientKeyPath.clear();
       },
       "", "alert"},
      {"certificate of another ca",
       [](model::Settings& s, const CertFiles& f) {
         s.ClientCertPath = f.path("mallory.pem");
         s.ClientKeyPath = f.path("mallory.key");
       },
       "", "alert"},
      {"private ca missing", [](model::Settings& s, const CertFiles&) { s.CACertPath.clear(); }, "",
       "tls: certificate verify failed"},
      {"wrong passphrase",
       [](model::Settings& s, const CertFiles& f) {
         s.ClientCertPath = f.path("alice.p12");
         s.ClientKeyPath.clear();
         s.ClientKeyPassphrase = "wrong";
       },
       "", "client certificate: wrong passphrase or damaged PKCS#12 file"},
      {"override to no address", [](model::Settings& s, const CertFiles&) { (*s.HostOverrides)[0].Value = "api.test"; },
       "", R"(host override: invalid address "api.test")"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A distinct id per case keeps one case's recorded messages apart from the next.
    const std::string id = "c" + std::to_string(n++);
    auto req = wsRequest("wss://api.test:" + port + "/headers");
    req.Settings.CACertPath = files_->path("ca.pem");
    req.Settings.ClientCertPath = files_->path("alice.pem");
    req.Settings.ClientKeyPath = files_->path("alice.key");
    req.Settings.HostOverrides = std::vector<model::KV>{{true, "api.test", "127.0.0.1"}};
    c.change(req.Settings, *files_);
    // errorOf gives the connect error as text, empty on success.
    std::string err = errorOf(engine_.Connect(id, req));
    if (c.client.empty()) {
      // A refused case only needs its fragment in the error; "alert" covers a handshake the peer
      // refused.
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
      continue;
    }
    ASSERT_EQ(err, "");
    auto first = rec_.waitMessage(id, "in");
    ASSERT_TRUE(first);
    auto got = lines(first->Text);
    EXPECT_TRUE(contains(got, "client=" + c.client)) << first->Text;
    EXPECT_TRUE(contains(got, "sni=api.test")) << first->Text;
    EXPECT_TRUE(contains(got, "Host: api.test:" + port)) << first->Text;
    // Disconnecting ends the session before the next case connects with other settings.
    ASSERT_TRUE(engine_.Disconnect(id));
  }
}

}  // namespace

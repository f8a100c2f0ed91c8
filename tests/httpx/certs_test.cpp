// Client certificates, a private CA and host overrides against peers that
// require a certificate from that CA: the test HTTPS server (HTTP/1.1) and
// nginx (HTTP/2). The server's certificate names only "api.test", which
// reaches 127.0.0.1 through a host override alone.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "httpx/httpx.h"
#include "support/beast_server.h"
#include "support/cert_files.h"
#include "support/servers.h"

namespace quorbel::httpx {
namespace {

using testing_support::CertFiles;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class CertsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = std::make_unique<CertFiles>();
    beast_ = std::make_unique<testing::BeastServer>(files_->server.certPem, files_->server.keyPem, files_->ca.certPem);
    beast12_ =
        std::make_unique<testing::BeastServer>(files_->server.certPem, files_->server.keyPem, files_->ca.certPem, true);
    nginx_ = std::make_unique<testing_support::Nginx>(&files_->server, files_->ca.certPem);
  }
  static void TearDownTestSuite() {
    nginx_.reset();
    beast12_.reset();
    beast_.reset();
    files_.reset();
  }
  void SetUp() override { ASSERT_TRUE(nginx_->ready()) << nginx_->log(); }

  // A request to api.test on the port given, sent to 127.0.0.1, trusting
  // the private CA and presenting alice's certificate.
  static model::Request request(uint16_t port, const std::string& path) {
    model::Request r;
    r.URL = "https://api.test:" + std::to_string(port) + path;
    r.Settings.CACertPath = files_->path("ca.pem");
    r.Settings.ClientCertPath = files_->path("alice.pem");
    r.Settings.ClientKeyPath = files_->path("alice.key");
    r.Settings.HostOverrides = std::vector<model::KV>{{true, "api.test", "127.0.0.1"}};
    return r;
  }

  static inline std::unique_ptr<CertFiles> files_;
  static inline std::unique_ptr<testing::BeastServer> beast_;
  static inline std::unique_ptr<testing::BeastServer> beast12_;  // TLS 1.2 at most
  static inline std::unique_ptr<testing_support::Nginx> nginx_;
  Engine engine_;
};

TEST_F(CertsTest, MutualTLSAcrossPeers) {
  struct Case {
    std::string name;
    void (*change)(model::Settings&, const CertFiles&);
    std::string presented;  // the CN on success; empty: the server refuses
  };
  const std::vector<Case> cases = {
      {"pem chain and key", [](model::Settings&, const CertFiles&) {}, "alice"},
      {"encrypted pem key",
       [](model::Settings& s, const CertFiles& f) {
         s.ClientKeyPath = f.path("alice-locked.key");
         s.ClientKeyPassphrase = CertFiles::kPassphrase;
       },
       "alice"},
      {"pkcs12",
       [](model::Settings& s, const CertFiles& f) {
         s.ClientCertPath = f.path("alice.p12");
         s.ClientKeyPath.clear();
         s.ClientKeyPassphrase = CertFiles::kPassphrase;
       },
       "alice"},
      {"no certificate",
       [](model::Settings& s, const CertFiles&) {
         s.ClientCertPath.clear();
         s.ClientKeyPath.clear();
       },
       ""},
      {"certificate of another ca",
       [](model::Settings& s, const CertFiles& f) {
         s.ClientCertPath = f.path("mallory.pem");
         s.ClientKeyPath = f.path("mallory.key");
       },
       ""},
  };
  for (bool h2 : {false, true}) {
    const uint16_t port = h2 ? nginx_->port() : beast_->port();
    for (const auto& c : cases) {
      SCOPED_TRACE((h2 ? "nginx: " : "beast: ") + c.name);
      model::Request req = request(port, h2 ? "/whoami" : "/echo");
      c.change(req.Settings, *files_);
      model::Response resp = engine_.Do("e", req);
      if (!c.presented.empty()) {
        ASSERT_EQ(resp.Error, "");
        EXPECT_EQ(resp.Status, 200);
        ASSERT_TRUE(resp.TLS);
        EXPECT_EQ(resp.TLS->ClientCertificate, c.presented);
        if (h2) {
          EXPECT_EQ(resp.BodyText, "CN=" + c.presented);
        }
      } else if (h2) {
        // nginx answers the missing or foreign certificate with a page, not an alert.
        EXPECT_EQ(resp.Status, 400);
      } else {
        EXPECT_TRUE(contains(resp.Error, "peer refused the handshake")) << resp.Error;
        EXPECT_EQ(resp.Status, 0);
      }
    }
  }
}

// A server that refuses the client's certificate is named with the alert it
// sent. Under TLS 1.3 the refusal follows the handshake, and libcurl then
// reports whatever broke first (a failed read, a connection already gone),
// so each case runs a few times.
TEST_F(CertsTest, RefusalsNameThePeersAlert) {
  struct Case {
    std::string name;
    bool tls12;
    const char* cert;  // the client's; null: none
    std::string alert;
  };
  const std::vector<Case> cases = {
      {"TLS 1.3, no certificate", false, nullptr, "certificate required"},
      {"TLS 1.3, certificate of another ca", false, "mallory", "unknown ca"},
      {"TLS 1.2, no certificate", true, nullptr, "handshake failure"},
      {"TLS 1.2, certificate of another ca", true, "mallory", "unknown ca"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Request req = request((c.tls12 ? beast12_ : beast_)->port(), "/echo");
    req.Settings.ClientCertPath = c.cert ? files_->path(std::string(c.cert) + ".pem") : "";
    req.Settings.ClientKeyPath = c.cert ? files_->path(std::string(c.cert) + ".key") : "";
    for (int i = 0; i < 5; ++i) {
      model::Response resp = engine_.Do("e", req);
      EXPECT_EQ(resp.Status, 0);
      const std::string suffix = ": peer refused the handshake: " + c.alert;
      ASSERT_TRUE(resp.Error.ends_with(suffix)) << resp.Error;
      EXPECT_GT(resp.Error.size(), suffix.size()) << "libcurl's own text comes first";
    }
  }
  // A server that takes the handshake has nothing to name.
  model::Response resp = engine_.Do("e", request(beast12_->port(), "/echo"));
  EXPECT_EQ(resp.Error, "");
  EXPECT_EQ(resp.Status, 200);
}

TEST_F(CertsTest, PrivateCAAndHostOverride) {
  struct Case {
    std::string name;
    std::string host;  // of the URL
    void (*change)(model::Settings&, uint16_t);
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"override naming the port", "api.test",
       [](model::Settings& s, uint16_t port) {
         auto pt = std::to_string(port);
         s.HostOverrides = std::vector<model::KV>{{true, "api.test:" + pt, "127.0.0.1:" + pt}};
       },
       ""},
      {"private ca missing", "api.test", [](model::Settings& s, uint16_t) { s.CACertPath.clear(); }, "certificate"},
      {"a name the certificate lacks", "other.test",
       [](model::Settings& s, uint16_t) { (*s.HostOverrides)[0].Key = "other.test"; }, "other.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Request req = request(beast_->port(), "/echo");
    req.URL = "https://" + c.host + ":" + std::to_string(beast_->port()) + "/echo";
    c.change(req.Settings, beast_->port());
    model::Response resp = engine_.Do("e", req);
    if (c.error.empty()) {
      EXPECT_EQ(resp.Error, "");
      EXPECT_EQ(resp.Status, 200);
      auto echo = testing::parseEcho(resp.BodyText);
      ASSERT_EQ(echo.values("Host").size(), 1u);
      EXPECT_EQ(echo.values("Host")[0], "api.test:" + std::to_string(beast_->port()));
    } else {
      EXPECT_TRUE(contains(resp.Error, c.error)) << resp.Error;
      EXPECT_FALSE(contains(resp.Error, "peer refused")) << "our own refusal is no peer's: " << resp.Error;
    }
  }
}

TEST_F(CertsTest, BadIdentityFilesFailInTheResponse) {
  const std::string missing = files_->path("missing.pem");
  // A FIFO without a writer: opening it to read would block the send for good.
  const std::string fifo = files_->path("fifo.pem");
  ::mkfifo(fifo.c_str(), 0600);
  struct Case {
    std::string name;
    void (*change)(model::Settings&, const CertFiles&);
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing certificate file",
       [](model::Settings& s, const CertFiles& f) { s.ClientCertPath = f.path("missing.pem"); },
       "client certificate: open " + missing + ": no such file or directory"},
      {"key of another certificate",
       [](model::Settings& s, const CertFiles& f) { s.ClientKeyPath = f.path("mallory.key"); },
       "client certificate: key does not match certificate"},
      {"wrong pkcs12 passphrase",
       [](model::Settings& s, const CertFiles& f) {
         s.ClientCertPath = f.path("alice.p12");
         s.ClientKeyPath.clear();
         s.ClientKeyPassphrase = "wrong";
       },
       "client certificate: wrong passphrase or damaged PKCS#12 file"},
      {"certificate file that is a FIFO",
       [](model::Settings& s, const CertFiles& f) { s.ClientCertPath = f.path("fifo.pem"); },
       "client certificate: read " + fifo + ": not a regular file"},
      {"key file that is a FIFO", [](model::Settings& s, const CertFiles& f) { s.ClientKeyPath = f.path("fifo.pem"); },
       "client certificate: read " + fifo + ": not a regular file"},
      {"ca file that is a FIFO", [](model::Settings& s, const CertFiles& f) { s.CACertPath = f.path("fifo.pem"); },
       "CA certificates: read " + fifo + ": not a regular file"},
      {"ca file without certificates",
       [](model::Settings& s, const CertFiles& f) { s.CACertPath = f.path("empty-ca.pem"); },
       "CA certificates: no certificate in " + files_->path("empty-ca.pem")},
      {"override to no address",
       [](model::Settings& s, const CertFiles&) { (*s.HostOverrides)[0].Value = "not an \"ip\""; },
       R"(host override: invalid address "not an \"ip\"")"},
      // Colons would part libcurl's connect-to rule elsewhere than the user meant.
      {"override of no host name",
       [](model::Settings& s, const CertFiles&) { (*s.HostOverrides)[0].Key = "api.test:443:10.0.0.1"; },
       R"(host override: invalid host "api.test:443:10.0.0.1")"},
  };
  const int before = beast_->connections();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Request req = request(beast_->port(), "/echo");
    c.change(req.Settings, *files_);
    model::Response resp = engine_.Do("e", req);
    EXPECT_EQ(resp.Error, c.error);
    EXPECT_EQ(resp.Status, 0);
  }
  // Never a silent fallback to a connection without the certificate.
  EXPECT_EQ(beast_->connections(), before);
}

// Kept-alive connections and TLS sessions belong to one identity: after
// alice's request, bob's and an anonymous one make their own, and the
// server sees who each of them is.
TEST_F(CertsTest, ConnectionsAreNotSharedAcrossIdentities) {
  auto as = [&](const char* who) {
    model::Request req = request(nginx_->port(), "/whoami");
    if (std::string(who).empty()) {
      req.Settings.ClientCertPath.clear();
      req.Settings.ClientKeyPath.clear();
    } else {
      req.Settings.ClientCertPath = files_->path(std::string(who) + ".pem");
      req.Settings.ClientKeyPath = files_->path(std::string(who) + ".key");
    }
    return engine_.Do("e", req);
  };
  EXPECT_EQ(as("alice").BodyText, "CN=alice");
  EXPECT_EQ(as("bob").BodyText, "CN=bob");
  EXPECT_EQ(as("").Status, 400);
  EXPECT_EQ(as("alice").BodyText, "CN=alice");
}

}  // namespace
}  // namespace quorbel::httpx

// The workspace's CA bundle and client certificates, named only in
// settings.json, serve every way a request is executed: a single send, a run
// over the API and `quorbel run`, for each protocol. Each peer trusts only
// the private CA, requires a client certificate from it, and names only
// "api.test" in its own certificate (reached at 127.0.0.1 by an override).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "support/beast_server.h"
#include "support/cert_files.h"
#include "support/lab_server.h"
#include "support/process.h"
#include "support/servers.h"
#include "support/tempdir.h"
#include "support/ws_peer.h"

using namespace quorbel;
using namespace testing_support;

namespace {

// The TLS peers and certificates are shared by the whole suite, while each test writes a fresh
// workspace into its own TempDir.
class WorkspaceTLSTest : public ::testing::Test {
 protected:
  // The certificate files are made first because every peer takes its PEMs from them. Each peer
  // gets the CA as its client CA, so it demands a client certificate signed by that CA.
  static void SetUpTestSuite() {
    files_ = std::make_unique<CertFiles>();
    https_ = std::make_unique<httpx::testing::BeastServer>(files_->server.certPem, files_->server.keyPem,
                                                           files_->ca.certPem);
    wss_ = std::make_unique<wsx_testing::WsPeer>(&files_->server, files_->ca.certPem);
    grpcs_ = std::make_unique<LabServer>(
        LabOptions{.tls = true, .cert = &files_->server, .clientCAPem = files_->ca.certPem});
  }
  // Teardown runs in reverse order of creation. WsPeer and LabServer hold pointers into
  // files_->server, so files_ must outlive them.
  static void TearDownTestSuite() {
    grpcs_.reset();
    wss_.reset();
    https_.reset();
    files_.reset();
  }

  // The parent directory is created before collections. Only settings.json names the CA and the
  // client certificate, which applies to any "*.test" host.
  void SetUp() override {
    ::mkdir((tmp_ / "ws").c_str(), 0700);
    ::mkdir((tmp_ / "ws/collections").c_str(), 0700);
    writeText(tmp_ / "ws/settings.json",
              R"({"activeEnvId":"","theme":"dark","historyLimit":5000,"caCertPath":")" + files_->path("ca.pem") +
                  R"(","clientCertificates":[{"enabled":true,"host":"*.test","certPath":")" +
                  files_->path("alice.pem") + R"(","keyPath":")" + files_->path("alice.key") + R"("}]})");
    writeText(tmp_ / "ws/collections/tls.json", R"({"id":"tls","name":"TLS","requests":[)" + requestOf("https") + "," +
                                                    requestOf("ws") + "," + requestOf("grpc") + "]}");
  }

  // A request that names no certificate of its own, only the override.
  static std::string requestOf(const std::string& protocol) {
    // The override keeps the host name api.test, which matches both the peer's certificate and the
    // "*.test" client certificate rule, while connecting to 127.0.0.1.
    const std::string settings =
        R"("settings":{"hostOverrides":[{"enabled":true,"key":"api.test","value":"127.0.0.1"}]})";
    if (protocol == "https")
      return R"({"id":"https","name":"https","method":"GET","url":"https://api.test:)" +
             std::to_string(https_->port()) + R"(/echo",)" + settings + "}";
    if (protocol == "ws")
      return R"({"id":"ws","name":"ws","protocol":"ws","url":"wss://api.test:)" + std::to_string(wss_->port()) +
             R"(/",)" + settings + "}";
    const std::string& target = grpcs_->target();
    return R"({"id":"grpc","name":"grpc","protocol":"grpc","grpc":{"target":"api.test:)" +
           target.substr(target.rfind(':') + 1) + R"(","service":"lab.Lab","method":"Echo","message":"{}"},)" +
           settings + "}";
  }

  // These are static inline so every test and the static requestOf can reach the suite-level
  // peers.
  static inline std::unique_ptr<CertFiles> files_;
  static inline std::unique_ptr<httpx::testing::BeastServer> https_;
  static inline std::unique_ptr<wsx_testing::WsPeer> wss_;
  static inline std::unique_ptr<LabServer> grpcs_;
  // This is a per-test member, so each test gets a new workspace directory.
  TempDir tmp_;
};

// Returns true when part occurs anywhere in text.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST_F(WorkspaceTLSTest, EveryProtocolEveryWayOfExecuting) {
  ServerProcess p(tmp_ / "ws");
  ASSERT_TRUE(p.waitHealthy());

  // The empty success marker for ws always matches, because find("") returns 0. For that row only
  // the status and the absence of "error" are checked.
  struct Send {
    std::string protocol, endpoint, body, success;
  } sends[] = {
      {"https", "/api/http/send", R"({"execId":"h1","request":)" + requestOf("https") + "}", R"("status":200)"},
      {"ws", "/api/ws/connect", R"({"sessionId":"w1","request":)" + requestOf("ws") + "}", ""},
      {"grpc", "/api/grpc/invoke", R"({"execId":"g1","request":)" + requestOf("grpc") + "}", R"("status":0)"},
  };
  for (const auto& s : sends) {
    SCOPED_TRACE("single send, " + s.protocol);
    auto r = request(p.port(), "POST", s.endpoint, s.body);
    EXPECT_LT(r.status, 300) << r.body;
    EXPECT_TRUE(has(r.body, s.success)) << r.body;
    EXPECT_FALSE(has(r.body, R"("error")")) << r.body;
  }
  // Closes the session that the single ws send opened; the reply is not checked.
  request(p.port(), "POST", "/api/ws/disconnect", R"({"sessionId":"w1"})");

  {
    SCOPED_TRACE("run over the API");
    auto r = request(p.port(), "POST", "/api/runs", R"({"collectionId":"tls"})");
    ASSERT_EQ(r.status, 200) << r.body;
    // The run reports all three requests with no failures, and the handshake appears as method
    // "WS".
    EXPECT_TRUE(has(r.body, R"("requests":3,"failed":0)")) << r.body;
    EXPECT_TRUE(has(r.body, R"("method":"WS")")) << r.body;
  }
  {
    SCOPED_TRACE("quorbel run");
    // The check reads r.out, so with `--json -` the report is expected on standard output.
    auto r = runBinary({"run", "tls", "--workspace", tmp_ / "ws", "--json", "-", "-q"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, R"("failed": 0)")) << r.out;
  }
}

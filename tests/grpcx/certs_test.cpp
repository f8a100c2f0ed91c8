// Client certificates, a private CA and host overrides for gRPC calls: a
// grpc++ server that requires a certificate from the private CA and whose own
// names only "api.test", reached at 127.0.0.1 through a host override.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "grpcx/fixture.h"
#include "grpcx/grpcx.h"
#include "support/cert_files.h"
#include "support/lab_server.h"

namespace quorbel::grpcx {
namespace {

using testing_support::CertFiles;
using testing_support::LabServer;

// A TLS server on 127.0.0.1 for "api.test" that requires a client
// certificate from the private CA and refuses any other with an alert, as
// a TLS library that writes its alerts to the socket does (grpc++ 1.51's
// own server closes the connection without one). It speaks no HTTP/2: a
// handshake it takes is closed at once.
class RefusingPeer {
 public:
  RefusingPeer(const CertFiles& files, bool upToTLS12) : ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
    if (upToTLS12) SSL_CTX_set_max_proto_version(ctx_.get(), TLS1_2_VERSION);
    auto cert = readPem(files.server.certPem, PEM_read_bio_X509, X509_free);
    auto key = readPem(files.server.keyPem, PEM_read_bio_PrivateKey, EVP_PKEY_free);
    auto ca = readPem(files.ca.certPem, PEM_read_bio_X509, X509_free);
    SSL_CTX_use_certificate(ctx_.get(), cert.get());
    SSL_CTX_use_PrivateKey(ctx_.get(), key.get());
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_.get()), ca.get());
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_alpn_select_cb(ctx_.get(), &selectH2, nullptr);
    port_ = testing_support::listenOnLoopback(fd_);
    thread_ = std::thread([this] { serve(); });
  }
  ~RefusingPeer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    thread_.join();
    ::close(fd_);
  }
  RefusingPeer(const RefusingPeer&) = delete;
  RefusingPeer& operator=(const RefusingPeer&) = delete;

  std::string port() const { return std::to_string(port_); }

 private:
  template <class T, class Read>
  static std::unique_ptr<T, void (*)(T*)> readPem(const std::string& pem, Read read, void (*free)(T*)) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return {read(bio.get(), nullptr, nullptr, nullptr), free};
  }

  static int selectH2(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
                      unsigned int inLen, void*) {
    static const unsigned char kH2[] = {2, 'h', '2'};
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outLen, kH2, sizeof kH2, in, inLen) != OPENSSL_NPN_NEGOTIATED)
      return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }

  void serve() {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      timeval limit{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), SSL_free);
      SSL_set_fd(ssl.get(), c);
      SSL_accept(ssl.get());  // a refusal sends its alert here
      ssl.reset();
      ::close(c);
    }
  }

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  int fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port_ = 0;
  std::thread thread_;
};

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

  // A call of Echo on api.test at port, as alice; the method comes from
  // server reflection or, with protoPath, from that file.
  static model::Request echo(const std::string& port, const std::string& protoPath = "") {
    model::Request req = testing_support::grpcRequest("api.test:" + port, "lab.Lab", "Echo", "");
    req.GRPC.Plaintext = false;
    if (!protoPath.empty()) {
      req.GRPC.DescriptorSource = "proto";
      req.GRPC.ProtoFiles = std::vector<std::string>{protoPath};
    }
    req.Settings.CACertPath = files_->path("ca.pem");
    req.Settings.ClientCertPath = files_->path("alice.pem");
    req.Settings.ClientKeyPath = files_->path("alice.key");
    req.Settings.HostOverrides = std::vector<model::KV>{{true, "api.test", "127.0.0.1"}};
    return req;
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
    // A part of it; empty: success.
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
    model::Request req = echo(port);
    c.change(req.Settings, *files_);
    model::Response r = engine_.Invoke("c", req);
    if (c.error.empty())
      EXPECT_EQ(r.Error, "");
    else
      EXPECT_NE(r.Error.find(c.error), std::string::npos) << r.Error;
    // This server sends no alert, and our own refusal is no peer's.
    EXPECT_EQ(r.Error.find("peer refused"), std::string::npos) << r.Error;
  }
}

// A server that refuses the client's certificate is named with the alert it
// sent, which grpc++ leaves out of its "failed to connect": when the method
// is looked up by reflection, and when the call itself fails.
TEST_F(GRPCCertsTest, RefusalsNameThePeersAlert) {
  RefusingPeer tls13(*files_, false), tls12(*files_, true);
  testing_support::TempDir dir;
  const std::string protoPath = dir / "lab.proto";
  std::ofstream(protoPath) << lab::Note::descriptor()->file()->DebugString();
  struct Case {
    std::string name;
    const RefusingPeer& peer;
    const char* cert;  // the client's; null: none
    std::string alert;
  };
  const std::vector<Case> cases = {
      {"TLS 1.3, no certificate", tls13, nullptr, "certificate required"},
      {"TLS 1.3, certificate of another ca", tls13, "mallory", "unknown ca"},
      {"TLS 1.2, no certificate", tls12, nullptr, "handshake failure"},
      {"TLS 1.2, certificate of another ca", tls12, "mallory", "unknown ca"},
  };
  for (const auto& c : cases) {
    for (const std::string& source : {std::string(), protoPath}) {
      SCOPED_TRACE(c.name + (source.empty() ? ", reflection" : ", proto file"));
      model::Request req = echo(c.peer.port(), source);
      req.Settings.ClientCertPath = c.cert ? files_->path(std::string(c.cert) + ".pem") : "";
      req.Settings.ClientKeyPath = c.cert ? files_->path(std::string(c.cert) + ".key") : "";
      model::Response r = engine_.Invoke("c", req);
      const std::string suffix = ": peer refused the handshake: " + c.alert;
      EXPECT_TRUE(r.Error.ends_with(suffix)) << r.Error;
      EXPECT_GT(r.Error.size(), suffix.size()) << "grpc++'s own text comes first";
      if (!source.empty()) continue;
      auto described = engine_.Describe(req.GRPC, req.Settings);
      ASSERT_FALSE(described.has_value());
      EXPECT_NE(described.error().message.find(suffix + "\n\n"), std::string::npos) << described.error().message;
    }
  }
}

}  // namespace
}  // namespace quorbel::grpcx

/*
 * Starts tinyproxy and nginx as test peers, each writing its configuration into its own TempDir
 * before ExternalPeer launches the program in the foreground with output to a log file there. Each
 * constructor takes a port from freePort, writes it into the configuration, and sets ready only
 * when the process started and the port accepts connections, so a test checks ready() before use.
 * log() reads the files back with readText.
 */
#pragma once
// Debian's own servers as test peers on 127.0.0.1, each with its
// configuration in a temporary directory: tinyproxy (optionally demanding
// Basic credentials) and nginx serving HTTP/2 over TLS.

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/tls.h"

namespace testing_support {

// A file that cannot be opened yields an empty string, so log() can be called before a peer has
// written anything.
inline std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before the peer starts.
inline void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// tinyproxy on a free port; with credentials it answers 407 to requests
// without them.
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::string& user = "", const std::string& pass = "") : port_(freePort()) {
    std::string conf =
        "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 32\nLogLevel Connect\n";
    // Credentials are added only for a non-empty user; an empty user leaves the proxy open, while
    // the password may be empty.
    if (!user.empty()) conf += "BasicAuth " + user + " " + pass + "\n";
    writeText(dir_ / "tinyproxy.conf", conf);
    peer_ = std::make_unique<ExternalPeer>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", dir_ / "tinyproxy.conf"}, dir_ / "tinyproxy.log");
    ready_ = peer_->started() && ExternalPeer::waitForPort(port_);
  }

  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return readText(dir_ / "tinyproxy.log"); }

 private:
  TempDir dir_;
  uint16_t port_;
  std::unique_ptr<ExternalPeer> peer_;
  bool ready_ = false;
};

// nginx with a self-signed certificate, TLS 1.2 and HTTP/2 on a free port:
// "/" answers "hello over h2" with two X-Multi fields, "/teapot" a 418.
class Nginx {
 public:
  // With a certificate of its own, made here when cert is null; with
  // clientCAPem, a client certificate issued by it is required.
  explicit Nginx(const TestCert* cert = nullptr, const std::string& clientCAPem = "") : port_(freePort()) {
    TestCert own = cert ? *cert : makeSelfSignedCert();
    writeText(dir_ / "cert.pem", own.certPem);
    writeText(dir_ / "key.pem", own.keyPem);
    std::string verifyClient;
    if (!clientCAPem.empty()) {
      writeText(dir_ / "client-ca.pem", clientCAPem);
      // Client verification enters the server block only when a CA was given; otherwise clients
      // are served with or without a certificate.
      verifyClient = "    ssl_client_certificate " + dir_ / "client-ca.pem" + ";\n    ssl_verify_client on;\n";
    }
    const std::string d = dir_.path();
    // Every pid, log and temporary path points into the directory, so nginx needs no system
    // locations; master_process off keeps one process serving.
    writeText(dir_ / "nginx.conf",
              "master_process off;\n"
              "pid " +
                  d +
                  "/nginx.pid;\n"
                  "error_log " +
                  d +
                  "/error.log;\n"
                  "events { worker_connections 64; }\n"
                  "http {\n"
                  "  access_log off;\n"
                  "  client_body_temp_path " +
                  d +
                  "/body;\n"
                  "  proxy_temp_path " +
                  d +
                  "/proxy;\n"
                  "  fastcgi_temp_path " +
                  d +
                  "/fastcgi;\n"
                  "  uwsgi_temp_path " +
                  d +
                  "/uwsgi;\n"
                  "  scgi_temp_path " +
                  d +
                  "/scgi;\n"
                  "  server {\n"
                  "    listen 127.0.0.1:" +
                  std::to_string(port_) +
                  " ssl http2;\n"
                  "    ssl_certificate " +
                  d +
                  "/cert.pem;\n"
                  "    ssl_certificate_key " +
                  d +
                  "/key.pem;\n"
                  "    ssl_protocols TLSv1.2;\n" +
                  verifyClient +
                  "    location = /teapot { return 418 \"short and stout\"; }\n"
                  "    location = /whoami { return 200 \"$ssl_client_s_dn\"; }\n"
                  "    location / {\n"
                  "      add_header X-Multi one;\n"
                  "      add_header X-Multi two;\n"
                  "      return 200 \"hello over h2\";\n"
                  "    }\n"
                  "  }\n"
                  "}\n");
    // -p sets the prefix, -e the error log before the configuration is read, and -g "daemon off;"
    // keeps nginx as the spawned child so ExternalPeer can stop it.
    peer_ = std::make_unique<ExternalPeer>(std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf",
                                                                    "-e", d + "/error.log", "-g", "daemon off;"},
                                           d + "/nginx.out");
    ready_ = peer_->started() && ExternalPeer::waitForPort(port_);
  }

  bool ready() const { return ready_; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  uint16_t port() const { return port_; }
  // What nginx printed to its standard streams, followed by its error log.
  std::string log() const { return readText(dir_ / "nginx.out") + readText(dir_ / "error.log"); }

 private:
  TempDir dir_;
  uint16_t port_;
  std::unique_ptr<ExternalPeer> peer_;
  bool ready_ = false;
};

}  // namespace testing_support

#pragma once
// Debian's Apache httpd as a test peer on 127.0.0.1, run in the foreground
// with its configuration, logs and password file in a temporary directory:
// Digest authentication (mod_auth_digest), or Negotiate (mod_auth_gssapi),
// in front of a small text file.

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/process.h"
#include "support/servers.h"
#include "support/tempdir.h"

namespace testing_support {

inline std::string md5Hex(const std::string& text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), out, &n, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex.append({kHex[out[i] >> 4], kHex[out[i] & 15]});
  return hex;
}

// The start of an Apache configuration that runs from directory d: its
// ports on 127.0.0.1, its modules, and d/docs as the document root.
inline std::string apacheHead(const std::string& d, const std::vector<uint16_t>& ports,
                              const std::vector<std::string>& modules) {
  std::string conf = "ServerRoot " + d + "\nServerName 127.0.0.1\n";
  for (uint16_t port : ports) conf += "Listen 127.0.0.1:" + std::to_string(port) + "\n";
  conf += "PidFile " + d + "/httpd.pid\nErrorLog " + d + "/error.log\nLogLevel info\n";
  conf += "Mutex file:" + d + " default\nDefaultRuntimeDir " + d + "\nUser nobody\nGroup nogroup\n";
  for (const auto& m : modules) conf += "LoadModule " + m + "_module /usr/lib/apache2/modules/mod_" + m + ".so\n";
  conf += "DocumentRoot " + d + "/docs\n";
  return conf;
}

// Apache with one Digest user in realm "lab" on two ports (two origins of
// the same server). Every protected location serves "hello digest\n" from
// index.txt:
//   /md5/        Digest, MD5, qop auth
//   /stale/      the same with nonces that live one second
//   /near        a redirect to /md5/index.txt on the same origin
//   /away        a redirect to /md5/index.txt on the other port
class Apache {
 public:
  Apache(const std::string& user, const std::string& password) : port_(freePort()), otherPort_(freePort()) {
    namespace fs = std::filesystem;
    const std::string d = dir_.path();
    // The workers run as nobody when started by root: they read from here.
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
    for (const char* sub : {"docs", "docs/md5", "docs/stale"}) fs::create_directory(dir_ / sub);
    for (const char* sub : {"docs/md5", "docs/stale"})
      writeText(dir_ / (std::string(sub) + "/index.txt"), "hello digest\n");
    writeText(dir_ / "htdigest", user + ":lab:" + md5Hex(user + ":lab:" + password) + "\n");
    std::string conf =
        apacheHead(d, {port_, otherPort_},
                   {"mpm_event", "authn_core", "authz_core", "authn_file", "authz_user", "auth_digest", "alias"});
    conf += "CustomLog " + d + "/access.log \"%>s %U%q\"\n";
    conf += "Redirect /near /md5/index.txt\n";
    conf += "Redirect /away http://127.0.0.1:" + std::to_string(otherPort_) + "/md5/index.txt\n";
    conf += location("/md5/", "", d);
    conf += location("/stale/", "  AuthDigestNonceLifetime 1\n", d);
    writeText(dir_ / "httpd.conf", conf);
    peer_ = std::make_unique<ExternalPeer>(
        std::vector<std::string>{"/usr/sbin/apache2", "-DFOREGROUND", "-f", d + "/httpd.conf"}, d + "/httpd.out");
    ready_ = peer_->started() && ExternalPeer::waitForPort(port_) && ExternalPeer::waitForPort(otherPort_);
  }

  bool ready() const { return ready_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // One line per request: "status path?query".
  std::string accessLog() const { return readText(dir_ / "access.log"); }
  std::string log() const { return readText(dir_ / "httpd.out") + readText(dir_ / "error.log"); }

 private:
  static std::string location(const std::string& path, const std::string& extra, const std::string& d) {
    return "<Location \"" + path + "\">\n  AuthType Digest\n  AuthName \"lab\"\n  AuthDigestProvider file\n" +
           "  AuthUserFile " + d + "/htdigest\n" + extra + "  Require valid-user\n</Location>\n";
  }

  TempDir dir_;
  uint16_t port_;
  uint16_t otherPort_;
  std::unique_ptr<ExternalPeer> peer_;
  bool ready_ = false;
};

// Apache with mod_auth_gssapi: Negotiate (SPNEGO with Kerberos) for the
// service whose key is in serviceKeytab, in front of "hello kerberos\n":
//   /krb/index.txt    every request authenticates
//   /bound/index.txt  the first request authenticates its connection, as
//                     Windows servers do; later ones on it are that user's
// The access log names the user each request was made as.
class NegotiateApache {
 public:
  explicit NegotiateApache(const std::string& serviceKeytab) : port_(freePort()) {
    namespace fs = std::filesystem;
    const std::string d = dir_.path();
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
    for (const char* sub : {"docs/krb", "docs/bound"}) {
      fs::create_directories(dir_ / sub);
      writeText(dir_ / (std::string(sub) + "/index.txt"), "hello kerberos\n");
    }
    std::string conf = apacheHead(d, {port_}, {"mpm_event", "authn_core", "authz_core", "authz_user", "auth_gssapi"});
    conf += "CustomLog " + d + "/access.log \"%>s %u %U%q\"\n";
    conf += location("/krb/", serviceKeytab, "");
    conf += location("/bound/", serviceKeytab, "  GssapiConnectionBound On\n");
    writeText(dir_ / "httpd.conf", conf);
    peer_ = std::make_unique<ExternalPeer>(
        std::vector<std::string>{"/usr/sbin/apache2", "-DFOREGROUND", "-f", d + "/httpd.conf"}, d + "/httpd.out");
    ready_ = peer_->started() && ExternalPeer::waitForPort(port_);
  }

  bool ready() const { return ready_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // One line per request: "status user path?query".
  std::string accessLog() const { return readText(dir_ / "access.log"); }
  std::string log() const { return readText(dir_ / "httpd.out") + readText(dir_ / "error.log"); }

 private:
  static std::string location(const std::string& path, const std::string& keytab, const std::string& extra) {
    return "<Location \"" + path + "\">\n  AuthType GSSAPI\n  AuthName \"lab\"\n  GssapiCredStore keytab:" + keytab +
           "\n  GssapiAllowedMech krb5\n" + extra + "  Require valid-user\n</Location>\n";
  }

  TempDir dir_;
  uint16_t port_;
  std::unique_ptr<ExternalPeer> peer_;
  bool ready_ = false;
};

}  // namespace testing_support

#pragma once
// Debian's squid as a test proxy on 127.0.0.1, run in the foreground with
// its configuration, logs and password files in a temporary directory and
// no disk cache. Every request needs proxy credentials of one user, offered
// as Basic (basic_ncsa_auth) and Digest (digest_file_auth, MD5, qop auth)
// in two Proxy-Authenticate fields, Basic first. CONNECT goes to any port.
// The name lab.test reaches 127.0.0.1 through it (a target the environment's
// proxy variables do not skip, as they skip loopback names).

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/peer.h"
#include "support/process.h"
#include "support/servers.h"
#include "support/tempdir.h"

namespace testing_support {

class Squid {
 public:
  // The password may hold no single quote (it passes through a shell).
  Squid(const std::string& user, const std::string& password) : port_(freePort()) {
    namespace fs = std::filesystem;
    const std::string d = dir_.path();
    // Tests run as root; squid then drops to nobody, which must write its
    // logs and pid file here.
    fs::permissions(d, fs::perms::all);
    std::string hash = apr1(password);
    if (hash.empty()) return;
    writeText(dir_ / "basic.passwd", user + ":" + hash + "\n");
    writeText(dir_ / "digest.passwd", user + ":" + password + "\n");
    std::string conf = "http_port 127.0.0.1:" + std::to_string(port_) + "\n";
    conf += "pid_filename " + d + "/squid.pid\ncoredump_dir " + d + "\n";
    conf += "access_log stdio:" + d + "/access.log\ncache_log " + d + "/cache.log\ncache_store_log none\n";
    conf += "cache_effective_user nobody\ncache deny all\ncache_mem 1 MB\nshutdown_lifetime 0 seconds\n";
    // Names resolve from a file of their own: localhost and lab.test are
    // 127.0.0.1.
    writeText(dir_ / "hosts", "127.0.0.1 localhost lab.test\n");
    conf += "dns_nameservers 127.0.0.1\nhosts_file " + d + "/hosts\n";
    conf += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + d + "/basic.passwd\n";
    conf += "auth_param basic children 1 startup=1\nauth_param basic realm lab\n";
    conf += "auth_param digest program /usr/lib/squid/digest_file_auth " + d + "/digest.passwd\n";
    conf += "auth_param digest children 1 startup=1\nauth_param digest realm lab\n";
    conf += "acl users proxy_auth REQUIRED\nhttp_access allow users\nhttp_access deny all\n";
    writeText(dir_ / "squid.conf", conf);
    peer_ = std::make_unique<ExternalPeer>(std::vector<std::string>{"/usr/sbin/squid", "-N", "-f", d + "/squid.conf"},
                                           d + "/squid.out");
    ready_ = peer_->started() && ExternalPeer::waitForPort(port_);
  }

  static bool installed() { return std::filesystem::exists("/usr/sbin/squid"); }

  bool ready() const { return ready_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // One line per request, the user name in the eighth column ("-" when none).
  std::string accessLog() const { return readText(dir_ / "access.log"); }
  std::string log() const { return readText(dir_ / "squid.out") + readText(dir_ / "cache.log"); }

 private:
  // basic_ncsa_auth reads Apache's MD5 ("$apr1$") hashes.
  static std::string apr1(const std::string& password) {
    std::string cmd = "/usr/bin/openssl passwd -apr1 '" + password + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  TempDir dir_;
  uint16_t port_;
  std::unique_ptr<ExternalPeer> peer_;
  bool ready_ = false;
};

}  // namespace testing_support

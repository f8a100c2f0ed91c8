#pragma once
// A throw-away MIT Kerberos realm for tests: its own KDC (krb5kdc, run
// unprivileged on a free port of 127.0.0.1, TCP only) with its database,
// configuration and keytabs in a temporary directory. The process's
// KRB5_CONFIG points at this realm for as long as the object lives, since
// the engine runs GSS-API in-process.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/peer.h"
#include "support/process.h"
#include "support/servers.h"
#include "support/tempdir.h"

extern char** environ;

namespace testing_support {

// One environment variable set for a scope and put back afterwards (unset
// when it was not set).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Realm QUORBEL.TEST with:
//   alice          a password, logged in by kinit into ticketCache()
//   bob            a random key in clientKeytab()
//   HTTP/127.0.0.1 the service, its key in serviceKeytab()
class Kdc {
 public:
  static constexpr const char* kRealm = "QUORBEL.TEST";

  explicit Kdc(const std::string& alicePassword) : port_(freePort()) {
    const std::string d = dir_.path();
    ::chmod(d.c_str(), 0755);  // the web server's workers read the service keytab from here
    const std::string at = "127.0.0.1:" + std::to_string(port_);
    // No name lookups: the service's host stays the address it was given.
    writeText(d + "/krb5.conf", std::string("[libdefaults]\n  default_realm = ") + kRealm +
                                    "\n  dns_lookup_kdc = false\n  dns_lookup_realm = false\n  rdns = false\n"
                                    "  dns_canonicalize_hostname = false\n  udp_preference_limit = 1\n"
                                    "[realms]\n  " +
                                    kRealm + " = {\n    kdc = " + at + "\n  }\n");
    writeText(d + "/kdc.conf", std::string("[kdcdefaults]\n  kdc_listen = ") + at + "\n  kdc_tcp_listen = " + at +
                                   "\n[realms]\n  " + kRealm + " = {\n    database_name = " + d +
                                   "/principal\n    key_stash_file = " + d + "/stash\n    acl_file = " + d +
                                   "/kadm5.acl\n  }\n[logging]\n  kdc = FILE:" + d + "/kdc.log\n");
    writeText(d + "/alice.pw", alicePassword + "\n");
    ready_ = run({"/usr/sbin/kdb5_util", "create", "-s", "-P", "master-pass", "-r", kRealm}) &&
             admin("addprinc -pw " + alicePassword + " alice") && admin("addprinc -randkey bob") &&
             admin("addprinc -randkey HTTP/127.0.0.1") && admin("ktadd -k " + serviceKeytab() + " HTTP/127.0.0.1") &&
             admin("ktadd -k " + clientKeytab() + " bob");
    if (!ready_) return;
    // The web server's workers run as nobody.
    ::chmod(serviceKeytab().c_str(), 0644);
    kdc_ = std::make_unique<ExternalPeer>(std::vector<std::string>{"/usr/sbin/krb5kdc", "-n", "-r", kRealm},
                                          d + "/krb5kdc.out");
    ready_ = kdc_->started() && ExternalPeer::waitForPort(port_) &&
             run({"/usr/bin/kinit", "-c", "FILE:" + ticketCache(), "alice"}, d + "/alice.pw");
  }

  ~Kdc() { kdc_.reset(); }
  Kdc(const Kdc&) = delete;
  Kdc& operator=(const Kdc&) = delete;

  bool ready() const { return ready_; }
  std::string ticketCache() const { return dir_ / "alice.ccache"; }
  std::string clientKeytab() const { return dir_ / "bob.keytab"; }
  std::string serviceKeytab() const { return dir_ / "http.keytab"; }
  std::string dir() const { return dir_.path(); }
  std::string log() const {
    return readText(dir_ / "tools.log") + readText(dir_ / "krb5kdc.out") + readText(dir_ / "kdc.log");
  }

 private:
  bool admin(const std::string& query) { return run({"/usr/sbin/kadmin.local", "-r", kRealm, "-q", query}); }

  // Runs a tool to its end (30 s at most), its output into tools.log and
  // its input from inputPath; whether it exited with 0.
  bool run(std::vector<std::string> argv, const std::string& inputPath = "/dev/null") const {
    const std::string out = dir_ / "tools.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, inputPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    const bool spawned = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    if (!spawned) return false;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  TempDir dir_;
  ScopedEnv config_{"KRB5_CONFIG", dir_ / "krb5.conf"};
  ScopedEnv profile_{"KRB5_KDC_PROFILE", dir_ / "kdc.conf"};
  // No replay cache files outside the directory, for the server either.
  ScopedEnv replayCache_{"KRB5RCACHETYPE", "none"};
  uint16_t port_;
  std::unique_ptr<ExternalPeer> kdc_;
  bool ready_ = false;
};

}  // namespace testing_support

// Challenge kinds against real servers: Digest answered by Apache's
// mod_auth_digest, NTLM by a small peer that verifies the NTLMv2 answer
// with the password it knows.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "httpx/httpx.h"
#include "support/apache.h"
#include "support/eventually.h"
#include "support/ntlm.h"
#include "support/raw_server.h"

namespace quorbel::httpx {
namespace {

model::Request digestGet(std::string url, std::string user, std::string password) {
  model::Request r;
  r.URL = std::move(url);
  r.Auth.Type = "digest";
  r.Auth.Username = std::move(user);
  r.Auth.Password = std::move(password);
  return r;
}

// ---- Digest: Apache ----------------------------------------------------------------------

class DigestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { apache_ = std::make_unique<testing_support::Apache>("alice", "s3cret"); }
  static void TearDownTestSuite() { apache_.reset(); }
  void SetUp() override { ASSERT_TRUE(apache_->ready()) << apache_->log(); }

  static std::string url(const std::string& path) { return apache_->url(path); }

  static inline std::unique_ptr<testing_support::Apache> apache_;
  Engine engine_;
};

TEST_F(DigestTest, AnswersTheChallenge) {
  struct Case {
    std::string name;
    std::string path;
    std::string password;
    int64_t status;
    size_t redirects = 0;
    std::string authScheme = "digest";  // what the final request was answered with
  };
  const std::vector<Case> cases = {
      {"md5 with qop auth", "/md5/index.txt", "s3cret", 200},
      // A wrong password is the server's answer, not a failure to send.
      {"wrong password", "/md5/index.txt", "wrong", 401},
      {"redirect on the same origin", "/near", "s3cret", 200, 1},
      // The credentials were written for the first origin only.
      {"redirect to another origin", "/away", "s3cret", 401, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = digestGet(url(c.path), "alice", c.password);
    req.Settings.FollowRedirects = true;
    auto resp = engine_.Do("digest", req);
    ASSERT_EQ(resp.Error, "") << apache_->log();
    EXPECT_EQ(resp.Status, c.status) << apache_->log();
    EXPECT_EQ(resp.Redirects.value_or(std::vector<std::string>{}).size(), c.redirects);
    EXPECT_EQ(resp.AuthScheme, c.authScheme);
    if (c.status == 200) {
      EXPECT_EQ(resp.BodyText, "hello digest\n");
    }
  }
}

// A nonce that has expired by the next request is refused as stale; the
// engine then answers the fresh challenge.
TEST_F(DigestTest, OutlivesItsNonce) {
  auto first = engine_.Do("stale-1", digestGet(url("/stale/index.txt?first"), "alice", "s3cret"));
  ASSERT_EQ(first.Error, "");
  EXPECT_EQ(first.Status, 200) << apache_->log();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto second = engine_.Do("stale-2", digestGet(url("/stale/index.txt?late"), "alice", "s3cret"));
  ASSERT_EQ(second.Error, "");
  EXPECT_EQ(second.Status, 200) << apache_->log();
  EXPECT_EQ(second.BodyText, "hello digest\n");
  // The kept nonce was tried, refused as stale, and replaced.
  EXPECT_TRUE(testing_support::eventually([&] {
    return apache_->accessLog().find("401 /stale/index.txt?late") != std::string::npos;
  })) << apache_->accessLog();
}

// The handle keeps the server's nonce: after the first challenge each
// request is one round trip, until the credentials change.
TEST_F(DigestTest, ReusesTheNonce) {
  auto count401 = [](const std::string& log, const std::string& tag) {
    size_t n = 0;
    for (size_t at = log.find("401 /md5/index.txt?" + tag); at != std::string::npos;
         at = log.find("401 /md5/index.txt?" + tag, at + 1))
      ++n;
    return n;
  };
  for (int i = 0; i < 3; ++i) {
    auto resp = engine_.Do("again", digestGet(url("/md5/index.txt?again"), "alice", "s3cret"));
    ASSERT_EQ(resp.Error, "");
    ASSERT_EQ(resp.Status, 200);
    // Without a challenge, too, once the nonce is kept.
    EXPECT_EQ(resp.AuthScheme, "digest");
  }
  EXPECT_EQ(count401(apache_->accessLog(), "again"), 1u) << apache_->accessLog();
  // Other credentials start over, and are refused on their own merit.
  auto wrong = engine_.Do("other", digestGet(url("/md5/index.txt?other"), "alice", "wrong"));
  ASSERT_EQ(wrong.Error, "");
  EXPECT_EQ(wrong.Status, 401);
  // Apache logs the last answer after sending it.
  EXPECT_TRUE(testing_support::eventually([&] { return count401(apache_->accessLog(), "other") >= 2; }));
  EXPECT_EQ(count401(apache_->accessLog(), "other"), 2u) << apache_->accessLog();
}

// Without a username there is nothing to answer with: the challenge is the answer.
TEST_F(DigestTest, NoUsernameNoAnswer) {
  auto resp = engine_.Do("anon", digestGet(url("/md5/index.txt"), "", "s3cret"));
  ASSERT_EQ(resp.Error, "");
  EXPECT_EQ(resp.Status, 401);
  EXPECT_EQ(resp.AuthScheme, "");
}

// ---- the challenge's own response --------------------------------------------------------------

class ProgressLog final : public Listener {
 public:
  void OnHTTPEvent(const StreamEvent&) override {}
  void OnHTTPEnd(const StreamEnd&) override {}
  void OnHTTPProgress(const Progress& p) override {
    std::lock_guard lock(mu_);
    all_.push_back(p);
  }
  std::vector<Progress> all() const {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Progress> all_;
};

// libcurl hands over the head of the 401 it answers before the head of the
// final response, in one transfer: nothing of the first may describe the
// second. Here the challenge has a length and the answer has none.
TEST(ChallengeResponseTest, FinalHeadAloneDescribesTheBody) {
  const std::string body(2 << 20, 'x');
  std::atomic<int> requests{0};
  cookies_testing::RawServer server([&](const cookies_testing::Seen&) -> std::string {
    if (requests++ == 0)
      return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"lab\", nonce=\"n1\", qop=\"auth\"\r\n"
             "Content-Length: 5\r\n\r\nnope!";
    return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
  });
  ProgressLog log;
  Engine engine(log);
  auto resp = engine.Do("final", digestGet("http://127.0.0.1:" + std::to_string(server.port()) + "/", "alice", "pw"));
  ASSERT_EQ(resp.Error, "");
  EXPECT_EQ(resp.Status, 200);
  EXPECT_EQ(resp.Size, static_cast<int64_t>(body.size()));
  auto progress = log.all();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().Total, -1);
  EXPECT_EQ(progress.back().Bytes, static_cast<int64_t>(body.size()));
}

// Both heads gzip-encoded: the decoder starts over for the answer rather
// than being set up twice (which the address-sanitizer build reports as a
// leak).
TEST(ChallengeResponseTest, GzipAfterGzippedChallenge) {
  static constexpr char kGzip[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\x57\x48\xaf\xca\x2c\x00\x00\x19\x6a\xd2"
      "\xdf\x0a\x00\x00\x00";
  const std::string gzipped(kGzip, sizeof kGzip - 1);  // "hello gzip"
  std::atomic<int> requests{0};
  cookies_testing::RawServer server([&](const cookies_testing::Seen&) -> std::string {
    const std::string head =
        requests++ == 0 ? "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"lab\", nonce=\"n1\"\r\n"
                        : "HTTP/1.1 200 OK\r\n";
    return head + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gzipped.size()) + "\r\n\r\n" + gzipped;
  });
  Engine engine;
  auto resp = engine.Do("gzip", digestGet("http://127.0.0.1:" + std::to_string(server.port()) + "/", "alice", "pw"));
  ASSERT_EQ(resp.Error, "");
  EXPECT_EQ(resp.Status, 200);
  EXPECT_EQ(resp.BodyText, "hello gzip");
}

// ---- NTLM: a verifying peer ------------------------------------------------------------------

class NtlmTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = std::make_unique<testing_support::NtlmPeer>("alice", "s3cret", "LAB"); }
  static void TearDownTestSuite() { peer_.reset(); }
  void SetUp() override { ASSERT_TRUE(peer_->ready()) << peer_->log(); }

  static inline std::unique_ptr<testing_support::NtlmPeer> peer_;
  Engine engine_;
};

// One engine, in this order: NTLM authenticates a connection, not a
// request, so what matters is which later requests may use it.
TEST_F(NtlmTest, AuthenticatesTheConnection) {
  struct Step {
    std::string name;
    std::string type;
    std::string domain;
    std::string password;
    std::string ownAuthorization;  // a header the user wrote as well
    int64_t status;
    std::string body;
    // The scheme of the Authorization the request carried: none on a
    // connection that NTLM already authenticated.
    std::string authScheme;
  };
  const std::vector<Step> steps = {
      {"domain and password", "ntlm", "LAB", "s3cret", "", 200, "hello LAB\\alice #1", "ntlm"},
      // The authenticated connection serves the next request at once.
      {"kept connection", "ntlm", "LAB", "s3cret", "", 200, "hello LAB\\alice #2", ""},
      // A request without these credentials never rides on it.
      {"no auth", "", "", "", "", 401, "", ""},
      {"wrong password", "ntlm", "LAB", "wrong", "", 401, "refused", "ntlm"},
      {"wrong domain", "ntlm", "ELSEWHERE", "s3cret", "", 401, "refused", "ntlm"},
      // The peer refuses a second Authorization field beside libcurl's.
      {"own authorization header", "ntlm", "LAB", "s3cret", "Basic YWxpY2U6czNjcmV0", 200, "", ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    model::Request req;
    req.URL = peer_->url("/");
    req.Auth.Type = s.type;
    req.Auth.Username = "alice";
    req.Auth.Password = s.password;
    req.Auth.Domain = s.domain;
    if (!s.ownAuthorization.empty()) req.Headers = {{model::KV{true, "Authorization", s.ownAuthorization}}};
    auto resp = engine_.Do("ntlm", req);
    ASSERT_EQ(resp.Error, "") << peer_->log();
    EXPECT_EQ(resp.Status, s.status) << resp.BodyText;
    EXPECT_EQ(resp.Proto, "HTTP/1.1");
    EXPECT_EQ(resp.AuthScheme, s.authScheme);
    if (!s.body.empty()) {
      EXPECT_EQ(resp.BodyText, s.body);
    }
  }
}

}  // namespace
}  // namespace quorbel::httpx

// quorbel run, as CI runs it: the real binary against a real server.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "json/value.h"
#include "support/beast_server.h"
#include "support/client.h"
#include "support/json.h"
#include "support/lab_server.h"
#include "support/node_peer.h"
#include "support/process.h"
#include "support/raw_server.h"
#include "support/servers.h"
#include "support/tempdir.h"

using namespace quorbel;
using testing_support::LabServer;
using testing_support::parsed;
using testing_support::runBinary;
using testing_support::TempDir;
using testing_support::writeText;

namespace {

class RunCommandTest : public ::testing::Test {
 protected:
  // Builds a workspace holding the dev environment, whose base points at the test server, then the
  // three-request collection and a CSV of three data rows.
  void SetUp() override {
    ::mkdir((tmp_ / "ws").c_str(), 0700);
    ::mkdir((tmp_ / "ws/environments").c_str(), 0700);
    ::mkdir((tmp_ / "ws/collections").c_str(), 0700);
    writeText(
        tmp_ / "ws/environments/dev.json",
        R"({"id":"dev","name":"Dev","vars":[{"enabled":true,"key":"base","value":")" + server_.url("") + R"("}]})");
    // A login whose token the next request sends, then an echo of each
    // data row's user; the last request fails when wantStatus is wrong.
    writeText(tmp_ / "flow.json", R"({"id":"flow","name":"Flow <CI>","requests":[
      {"id":"login","name":"Log in","method":"POST","url":"{{base}}/login",
       "captures":[{"enabled":true,"variable":"token","subject":"json:$.token"}]},
      {"id":"me","name":"Who am I","method":"GET","url":"{{base}}/me",
       "auth":{"type":"bearer","bearerToken":"{{token}}"},
       "assertions":[{"enabled":true,"subject":"json:$.ok","op":"eq","value":"true"}]},
      {"id":"echo","name":"Echo & check","method":"POST","url":"{{base}}/echo","body":{"mode":"raw","raw":"user={{user}}"},
       "assertions":[{"enabled":true,"subject":"body","op":"endsWith","value":"user={{user}}"},
                     {"enabled":true,"subject":"status","op":"eq","value":"{{wantStatus}}"}]}]})");
    // The CSV uses CRLF line ends and a quoted field containing a comma. The third row wants 418,
    // so only that row's last request fails.
    writeText(tmp_ / "users.csv", "user,wantStatus\r\nada,200\r\n\"bob, jr\",200\r\ncy,418\r\n");
  }

  // The shared arguments: run flow.json with the Dev environment and the workspace, followed by
  // whatever a case adds.
  std::vector<std::string> base(std::vector<std::string> more) {
    std::vector<std::string> args = {"run", tmp_ / "flow.json", "-e", "Dev", "--workspace", tmp_ / "ws"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  httpx::testing::BeastServer server_{false};
  TempDir tmp_;
};

}  // namespace

TEST_F(RunCommandTest, AFailingAssertionFailsTheRunWithReportsCIReads) {
  // 3 rows times 3 requests gives the 9 requests counted below.
  auto r = runBinary(base({"-d", tmp_ / "users.csv", "--junit", tmp_ / "junit.xml", "--json", tmp_ / "run.json"}));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "");
  // One line per request, the failed assertion under its request, a summary.
  EXPECT_NE(r.out.find("\xE2\x9C\x97 200  Echo & check  POST " + server_.url("/echo")), std::string::npos) << r.out;
  // cy's row wants 418, but the server answers 200.
  EXPECT_NE(r.out.find("    \xE2\x9C\x97 status eq 418: actual 200\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("requests              9          1\n"), std::string::npos) << r.out;
  // Output goes to a pipe here, not a terminal, so it must hold no escape sequences.
  EXPECT_EQ(r.out.find("\x1b["), std::string::npos) << "no colour off a terminal";

  // xmllint (which must be installed) checks that the JUnit file is well-formed XML.
  EXPECT_EQ(std::system(("xmllint --noout " + tmp_ / "junit.xml").c_str()), 0);
  std::string junit = testing_support::readText(tmp_ / "junit.xml");
  // The name is XML-escaped, and each iteration has its own testsuite; iteration 3 is cy's row.
  EXPECT_NE(junit.find("<testsuite name=\"Flow &lt;CI&gt; (iteration 3)\" tests=\"3\" failures=\"1\""),
            std::string::npos)
      << junit;
  EXPECT_NE(junit.find("<failure message=\"status eq 418: actual 200\" type=\"assertion\">"), std::string::npos);

  auto report = parsed(testing_support::readText(tmp_ / "run.json"));
  // Each row has one assertion on me and two on echo, so 3 rows give 9 assertions, of which cy's
  // status check fails.
  EXPECT_EQ(json::writeSorted(*report.find("totals"), false),
            R"({"assertions":9,"assertionsFailed":1,"failed":1,"requests":9})");
  EXPECT_EQ(report.find("iterations")->number(), 3);
  EXPECT_EQ(json::writeSorted(*report.find("environment"), false), R"({"id":"dev","name":"Dev"})");
  const auto& results = report.find("results")->items();
  ASSERT_EQ(results.size(), 9u);
  // The second row's quoted field, substituted into the body and the
  // expected value alike.
  json::Value second = results[5];
  const json::Value& check = second.find("assertions")->items()[0];
  EXPECT_EQ(json::writeSorted(check, false).find(R"("passed":true,"subject":"body","value":"user=bob, jr"})") ==
                std::string::npos,
            false)
      << json::writeSorted(check, false);
}

TEST_F(RunCommandTest, OptionsShapeTheRun) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    int64_t requests;
  };
  // ada's row wants 418, so the first iteration already fails.
  writeText(tmp_ / "first-fails.csv", "user,wantStatus\nada,418\nbob,200\n");
  const std::vector<Case> cases = {
      {"every request passes", {"--var", "wantStatus=200", "--var", "user=zed"}, 0, 3},
      {"-n takes the first rows", {"-d", tmp_ / "users.csv", "-n", "2"}, 0, 6},
      {"--only", {"--only", "me,login"}, 0, 2},
      {"--bail stops at the first failure", {"-d", tmp_ / "first-fails.csv", "--bail", "--delay-ms", "1"}, 1, 3},
      {"without --bail the run goes on", {"-d", tmp_ / "first-fails.csv"}, 1, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = base(c.args);
    // --json - writes the report to stdout, which is parsed below.
    args.insert(args.end(), {"-q", "--json", "-"});
    auto r = runBinary(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, "") << "-q leaves no terminal report";
    auto report = parsed(r.out);
    EXPECT_EQ(report.find("totals")->find("requests")->number(), c.requests) << r.out;
  }
}

TEST_F(RunCommandTest, UsageAndInputErrorsExitTwoWithOneLine) {
  writeText(tmp_ / "broken.json", "{\"id\":");
  // Row 1 holds one field where the header has two.
  writeText(tmp_ / "bad.csv", "a,b\n1\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"run"}, "quorbel run: missing COLLECTION\n"},
      {{"run", "flow", "--frob"}, "quorbel run: unknown flag --frob\n"},
      {{"run", "flow", "-n", "x"}, "quorbel run: -n wants a number of 0 or more, got \"x\"\n"},
      {{"run", tmp_ / "broken.json"}, "quorbel run: read collection " + tmp_ / "broken.json" + ": unexpected EOF\n"},
      {{"run", "Nope", "--workspace", tmp_ / "ws"},
       "quorbel run: collection \"Nope\" not found (no such file, and no such id or name in " + tmp_ / "ws" + ")\n"},
      {{"run", tmp_ / "flow.json", "-d", tmp_ / "bad.csv"},
       "quorbel run: data: " + tmp_ / "bad.csv" + ": csv row 1: 1 fields, the header has 2\n"},
      {{"run", tmp_ / "flow.json", "--only", "ghost"}, "quorbel run: no request with id \"ghost\" in the collection\n"},
      {{"frobnicate"}, "quorbel: unknown command frobnicate (see quorbel --help)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    // QUORBEL_DATA_DIR names the workspace for cases that give no --workspace.
    auto r = runBinary(c.args, {"QUORBEL_DATA_DIR=" + tmp_ / "ws"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
  }
}

TEST(RunCommand, HelpAndVersion) {
  auto v = runBinary({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(v.out.starts_with("quorbel ")) << v.out;
  auto h = runBinary({"--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("quorbel run COLLECTION"), std::string::npos);
}

// gRPC requests run through the gRPC engine: the code is the status, the
// reply's JSON the body, and a captured field feeds the next call.
TEST(RunCommandGRPC, StatusCodesAndRepliesAreChecked) {
  LabServer lab;
  TempDir tmp;
  // Builds one gRPC request object. message is JSON written as an escaped string, and checks is
  // spliced in as the object's last members.
  auto call = [&](const std::string& id, const std::string& method, const std::string& message,
                  const std::string& checks) {
    return R"({"id":")" + id + R"(","name":")" + id + R"(","protocol":"grpc","grpc":{"target":")" + lab.target() +
           R"(","service":"lab.Lab","method":")" + method + R"(","plaintext":true,"message":")" + message + R"("},)" +
           checks + "}";
  };
  writeText(tmp / "grpc.json",
            R"({"id":"g","name":"gRPC","requests":[)" +
                call("echo", "Echo", R"({\"text\":\"hi\",\"count\":2})",
                     R"("assertions":[{"enabled":true,"subject":"status","op":"eq","value":"0"},)"
                     R"({"enabled":true,"subject":"json:$.count","op":"eq","value":"2"}],)"
                     R"("captures":[{"enabled":true,"variable":"said","subject":"json:$.text"}])") +
                "," +
                call("fail", "Fail", R"({\"text\":\"{{said}}\"})",
                     R"("assertions":[{"enabled":true,"subject":"status","op":"eq","value":"3"},)"
                     R"({"enabled":true,"subject":"statusText","op":"eq","value":"InvalidArgument"}])") +
                "]}");
  auto r = runBinary({"run", tmp / "grpc.json", "-q", "--json", "-", "--workspace", tmp.path()});
  auto report = json::parseValue(r.out);
  ASSERT_TRUE(report.has_value()) << r.out << r.err;
  // All 4 assertions hold, yet one request fails: the Fail call counts through its error.
  EXPECT_EQ(json::writeSorted(*report->find("totals"), false),
            R"({"assertions":4,"assertionsFailed":0,"failed":1,"requests":2})")
      << r.out;
  // The failed call is a failure of its own (its error), though every
  // assertion on it holds.
  EXPECT_EQ(r.status, 1);
  auto results = report->find("results")->items();
  ASSERT_EQ(results.size(), 2u);
  // The capture is recorded under key said with the value hi.
  EXPECT_EQ(json::writeSorted(*results[0].find("captures"), false), R"([{"enabled":true,"key":"said","value":"hi"}])");
  EXPECT_FALSE(results[1].find("error")->text().empty());
}

// The run's cookies start from the file and go back to it: a cookie the file
// holds is sent, one the run is given is written, and the file stays one
// that curl reads.
TEST(RunCookieJar, ReadAtTheStartWrittenBackAtTheEnd) {
  using cookies_testing::RawServer;
  // Only /login sets a cookie, sid with a 600-second Max-Age; every other path gets a bare 200.
  RawServer site([](const cookies_testing::Seen& seen) {
    if (seen.target == "/login") return RawServer::answer("HTTP/1.1 200 OK", {"Set-Cookie: sid=new; Max-Age=600"});
    return RawServer::answer("HTTP/1.1 200 OK", {});
  });
  TempDir tmp;
  const std::string base = "http://127.0.0.1:" + std::to_string(site.port());
  writeText(tmp / "c.json", R"({"id":"c","name":"c","requests":[)"
                            R"({"id":"me","name":"me","method":"GET","url":")" +
                                base + R"(/me"},{"id":"login","name":"login","method":"GET","url":")" + base +
                                R"(/login"},{"id":"again","name":"again","method":"GET","url":")" + base +
                                R"(/again"}]})");
  writeText(tmp / "jar.txt", "127.0.0.1\tFALSE\t/\tFALSE\t4102444800\told\t1\n");
  ::mkdir((tmp / "ws").c_str(), 0700);
  auto r = runBinary({"run", tmp / "c.json", "--workspace", tmp / "ws", "-q", "--cookie-jar", tmp / "jar.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto seen = site.seen();
  ASSERT_EQ(seen.size(), 3u);
  // The first request sends only the cookie read from the file. The third also sends sid, which
  // /login set in between.
  EXPECT_EQ(seen[0].cookies, std::vector<std::string>{"old=1"});
  EXPECT_EQ(seen[2].cookies, std::vector<std::string>{"old=1; sid=new"});
  std::string written = testing_support::readText(tmp / "jar.txt");
  EXPECT_NE(written.find("\told\t1\n"), std::string::npos) << written;
  // Written back at the end, the file holds both the old cookie and the new sid.
  EXPECT_NE(written.find("\tsid\tnew\n"), std::string::npos) << written;

  // Without the option the run starts empty; a damaged file is an input error.
  site.forget();
  r = runBinary({"run", tmp / "c.json", "--workspace", tmp / "ws", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Without --cookie-jar nothing carries over, not even the sid of the previous run.
  EXPECT_TRUE(site.seen()[0].cookies.empty());
  // 100 control bytes and a line that is no cookie make the file damaged.
  writeText(tmp / "bad.txt", std::string(100, '\x01') + "\nnot a cookie line\n");
  r = runBinary({"run", tmp / "c.json", "--workspace", tmp / "ws", "-q", "--cookie-jar", tmp / "bad.txt"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("quorbel run: cookie jar: "), std::string::npos) << r.err;
}

// A run fetches its OAuth 2.0 token once and keeps it in the cache file
// (owner-only), so the next run with the file asks for none; without the
// file a run starts empty.
TEST(RunOAuthCache, TheTokenOutlivesTheRunInTheFile) {
  // The test is skipped, not failed, when the node test peers are absent.
  if (!testing_support::nodePeersInstalled()) GTEST_SKIP() << "npm test peers are not installed";
  testing_support::NodePeer peer("oidc.mjs");
  ASSERT_TRUE(peer.ready());
  // Reads the peer's token counter as the number after the first colon of /count's body, or -1 if
  // there is no colon.
  auto tokenRequests = [&] {
    auto r = testing_support::request(peer.port(), "GET", "/count");
    auto at = r.body.find(':');
    return at == std::string::npos ? -1 : std::stoi(r.body.substr(at + 1));
  };
  TempDir tmp;
  ::mkdir((tmp / "ws").c_str(), 0700);
  writeText(tmp / "c.json",
            R"({"id":"c","name":"c","requests":[{"id":"r","name":"r","method":"GET","url":")" + peer.base() +
                R"(/resource","auth":{"type":"oauth2","grant":"client_credentials","tokenUrl":")" + peer.base() +
                R"(/token","clientId":"post","clientSecret":"post-secret","clientAuth":"body"},
      "assertions":[{"enabled":true,"subject":"status","op":"eq","value":"200"}]}]})");
  const std::vector<std::string> run = {"run", tmp / "c.json", "--workspace", tmp / "ws", "-q"};
  auto withCache = run;
  withCache.insert(withCache.end(), {"--oauth-cache", tmp / "tokens.json"});

  // Counts are compared against this starting value, not against zero.
  const int start = tokenRequests();
  auto r = runBinary(withCache);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tokenRequests(), start + 1);
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "tokens.json").c_str(), &st), 0);
  // The cache file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(testing_support::readText(tmp / "tokens.json").find("\"accessToken\""), std::string::npos);

  // The second run takes the token from the file and asks for none.
  r = runBinary(withCache);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tokenRequests(), start + 1);
  // Without the cache file the run fetches a token again, which makes start + 2.
  r = runBinary(run);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tokenRequests(), start + 2);

  // A cache file that is not one is an input error, and is left as it was.
  writeText(tmp / "bad.json", "{not json");
  auto bad = run;
  bad.insert(bad.end(), {"--oauth-cache", tmp / "bad.json"});
  r = runBinary(bad);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("quorbel run: oauth cache: "), std::string::npos) << r.err;
  // The failed run leaves the bad file byte for byte as it was.
  EXPECT_EQ(testing_support::readText(tmp / "bad.json"), "{not json");
}

// The http-state parser cases, run through the real HTTP engine with a jar:
// a local server answers /cookie-parser?NAME with the case's header lines
// (and a redirect to the result URL when they name none), the engine
// follows it, and the Cookie line the result request carried must be the
// case's expected one. The cases are read from the shared test data at run
// time.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cookies/cookies.h"
#include "httpx/httpx.h"
#include "model/model.h"
#include "support/raw_server.h"

namespace {

namespace fs = std::filesystem;
using namespace quorbel;
using cookies_testing::RawServer;
using cookies_testing::Seen;

const fs::path kCases = fs::path(QUORBEL_SHARED_TESTDATA) / "http-state";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

// The cases where RFC 6265bis, which the jar follows, answers otherwise
// than the 2011 data, with the answer it gives and why.
struct Differs {
  std::string bis;  // the Cookie line under RFC 6265bis
  std::string why;
};
const std::map<std::string, Differs>& differing() {
  static const std::string kNameless =
      "a line without \"=\" (or with nothing before it) is a cookie with an empty name, sent as its value alone "
      "(6265bis 5.6 step 3, 5.8.3)";
  static const std::map<std::string, Differs> cases = {
      {"0028",
       {"Cookie: foo",
        "its expected file holds the case's own lines, not a Cookie line; \"foo\" alone is a cookie with an empty "
        "name"}},
      {"0002", {"", "its Expires date (2019) has passed since the case was written"}},
      {"comma0006", {"", "its Expires date (2019) has passed since the case was written"}},
      {"comma0007", {"", "its Expires date (2019) has passed since the case was written"}},
      {"attribute0004",
       {"", "\"Secure=\" makes the cookie secure, which an http response may not set (6265bis 5.7 step 8)"}},
      {"0004", {"Cookie: foo", kNameless}},
      {"0023", {"Cookie: foo", kNameless}},
      {"0026", {"Cookie: foo", kNameless}},
      {"chromium0009", {"Cookie: BLAHHH", kNameless}},
      {"0024", {"Cookie: foo", kNameless}},
      {"0025", {"Cookie: foo", kNameless}},
      {"0027", {"Cookie: bar", kNameless}},
      {"0021", {"Cookie: a=b; x; c=d", kNameless}},
      {"chromium0010", {"Cookie: \"BLA\\\"HHH\"", kNameless}},
      {"chromium0012", {"Cookie: ABC", kNameless}},
      {"mozilla0012", {"Cookie: test=\"fubar! = foo; five", kNameless}},
      {"mozilla0014", {"Cookie: six", kNameless}},
      {"mozilla0015", {"Cookie: seven", kNameless}},
      {"mozilla0016", {"Cookie: eight", kNameless}},
      {"mozilla0017", {"Cookie: eight; test=six", kNameless}},
      {"name0017", {"Cookie: a=bar", kNameless}},
      {"name0023", {"Cookie: foo", kNameless}},
      {"name0025", {"Cookie: ==a=bar", kNameless}},
      {"name0028", {"Cookie: a", kNameless}},
      {"name0031", {"Cookie: \"foo", kNameless}},
      {"name0032", {"Cookie: \"foo\\\"bar", kNameless}},
      {"name0033", {"Cookie: aaa", kNameless}},
  };
  return cases;
}

// The case names of the directory, without the disabled ones (browsers
// disagree on them).
std::vector<std::string> caseNames() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(kCases)) {
    std::string file = e.path().filename().string();
    if (!file.ends_with("-test") || file.starts_with("disabled-")) continue;
    names.push_back(file.substr(0, file.size() - 5));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string caseAnswer(const Seen& seen) {
  const std::string prefix = "/cookie-parser?";
  if (!seen.target.starts_with(prefix)) return RawServer::answer("HTTP/1.1 200 OK", {});
  const std::string name = seen.target.substr(prefix.size());
  std::vector<std::string> lines = linesOf(readFile(kCases / (name + "-test")));
  const bool names = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.size() >= 9 && std::equal(l.begin(), l.begin() + 9, "location:", [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  });
  if (!names) lines.push_back("Location: http://home.example.org:8888/cookie-parser-result?" + name);
  return RawServer::answer("HTTP/1.1 302 Found", lines);
}

// The Cookie line the result request carried ("" when none).
std::string cookieLineOf(const std::vector<Seen>& seen) {
  for (const Seen& s : seen) {
    if (s.target.find("cookie-parser-result") == std::string::npos) continue;
    std::string line;
    for (const auto& v : s.cookies) line += (line.empty() ? "Cookie: " : "; ") + v;
    return line;
  }
  return "(no result request)";
}

model::Request caseRequest(const std::string& name, uint16_t port) {
  model::Request req;
  req.Method = "GET";
  req.URL = "http://home.example.org:8888/cookie-parser?" + name;
  req.Settings.FollowRedirects = true;
  const std::string to = "127.0.0.1:" + std::to_string(port);
  std::vector<model::KV> overrides;
  for (const char* host : {"home.example.org", "subdomain.home.example.org", "sibling.home.example.org",
                           "sibling.example.org", "example.org"})
    overrides.push_back({true, std::string(host) + ":8888", to});
  req.Settings.HostOverrides = overrides;
  return req;
}

TEST(HTTPState, EveryCaseThroughTheEngine) {
  if (!fs::is_directory(kCases)) GTEST_SKIP() << "the http-state cases are not at " << kCases;
  RawServer server(caseAnswer);
  httpx::Engine engine;
  for (const std::string& name : caseNames()) {
    SCOPED_TRACE(name);
    server.forget();
    cookies::Jar jar;
    auto resp = engine.Do("case", caseRequest(name, server.port()), &jar);
    ASSERT_EQ(resp.Error, "");
    std::string expected = readFile(kCases / (name + "-expected"));
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.pop_back();
    if (auto d = differing().find(name); d != differing().end()) {
      SCOPED_TRACE(d->second.why);
      expected = d->second.bis;
    }
    EXPECT_EQ(cookieLineOf(server.seen()), expected);
  }
}

}  // namespace

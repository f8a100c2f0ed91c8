// The signer against the public signing cases (read at run time from the
// shared test data) and against the faults a signer is known to have.

#include "auth/sigv4.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "json/json.h"

namespace quorbel::auth::sigv4 {
namespace {

namespace fs = std::filesystem;

const fs::path kCases = fs::path(QUORBEL_SHARED_TESTDATA) / "aws-sigv4";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct CaseCredentials {
  std::string access_key_id, secret_access_key, token;
};
struct CaseContext {
  CaseCredentials credentials;
  int64_t expiration_in_seconds = 0;
  bool normalize = true;
  std::string region, service, timestamp;
  bool sign_body = false;
  bool omit_session_token = false;
};

}  // namespace
}  // namespace quorbel::auth::sigv4

namespace quorbel::auth::sigv4 {
namespace {
constexpr auto jsonFields(std::type_identity<CaseCredentials>) {
  using json::field;
  return std::tuple{field("access_key_id", &CaseCredentials::access_key_id),
                    field("secret_access_key", &CaseCredentials::secret_access_key),
                    field("token", &CaseCredentials::token)};
}
constexpr auto jsonFields(std::type_identity<CaseContext>) {
  using json::field;
  return std::tuple{field("credentials", &CaseContext::credentials),
                    field("expiration_in_seconds", &CaseContext::expiration_in_seconds),
                    field("normalize", &CaseContext::normalize),
                    field("region", &CaseContext::region),
                    field("service", &CaseContext::service),
                    field("timestamp", &CaseContext::timestamp),
                    field("sign_body", &CaseContext::sign_body),
                    field("omit_session_token", &CaseContext::omit_session_token)};
}

// request.txt: a request line, "Name:value" lines (a line that starts with
// white space continues the one before), a blank line and the body.
struct RawRequest {
  std::string method, target;
  HeaderList headers;
  std::string body;
};

RawRequest parseRequest(std::string_view text) {
  RawRequest r;
  std::string_view head = text;
  if (auto blank = text.find("\n\n"); blank != std::string_view::npos) {
    head = text.substr(0, blank);
    r.body = std::string(text.substr(blank + 2));
  } else if (head.ends_with('\n')) {
    head.remove_suffix(1);
  }
  size_t eol = std::min(head.find('\n'), head.size());
  std::string_view line = head.substr(0, eol);
  r.method = std::string(line.substr(0, line.find(' ')));
  r.target = std::string(line.substr(r.method.size() + 1, line.rfind(' ') - r.method.size() - 1));
  while (eol < head.size()) {
    size_t start = eol + 1;
    eol = std::min(head.find('\n', start), head.size());
    line = head.substr(start, eol - start);
    if (!r.headers.empty() && (line.starts_with(' ') || line.starts_with('\t'))) {
      r.headers.back().second.append("\n").append(line);
      continue;
    }
    size_t colon = line.find(':');
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }
  return r;
}

std::string requestText(std::string_view method, std::string_view target, const HeaderList& headers,
                        std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\n");
  for (const auto& [n, v] : headers) out.append(n).append(":").append(v).append("\n");
  return out.append("\n").append(body);
}

TEST(SigV4, PublicSigningCases) {
  if (!fs::is_directory(kCases)) GTEST_SKIP() << "no shared test data at " << kCases;
  int cases = 0;
  for (const auto& dir : fs::directory_iterator(kCases)) {
    if (!dir.is_directory()) continue;
    const fs::path d = dir.path();
    CaseContext ctx;
    ASSERT_TRUE(json::decode(readFile(d / "context.json"), ctx)) << d;
    auto at = parseRFC3339(ctx.timestamp);
    ASSERT_TRUE(at) << d;
    const RawRequest req = parseRequest(readFile(d / "request.txt"));
    const std::string payload = sha256Hex(req.body);
    for (bool query : {false, true}) {
      const std::string mode = query ? "query-" : "header-";
      SCOPED_TRACE(d.filename().string() + " " + mode);
      Config c = configFor(ctx.service);
      c.accessKey = ctx.credentials.access_key_id;
      c.secretKey = ctx.credentials.secret_access_key;
      c.sessionToken = ctx.credentials.token;
      c.region = ctx.region;
      c.inQuery = query;
      c.expires = ctx.expiration_in_seconds;
      c.normalizePath = ctx.normalize;
      c.signSessionToken = !ctx.omit_session_token;
      c.contentHashHeader = ctx.sign_body;
      auto s = sign(c, {req.method, req.target, &req.headers, payload}, *at);
      ASSERT_TRUE(s) << s.error().message;
      EXPECT_EQ(s->canonicalRequest, readFile(d / (mode + "canonical-request.txt")));
      EXPECT_EQ(s->stringToSign, readFile(d / (mode + "string-to-sign.txt")));
      EXPECT_EQ(s->signature, readFile(d / (mode + "signature.txt")));
      HeaderList sent = req.headers;
      sent.insert(sent.end(), s->headers.begin(), s->headers.end());
      EXPECT_EQ(requestText(req.method, s->url, sent, req.body), readFile(d / (mode + "signed-request.txt")));
    }
    ++cases;
  }
  EXPECT_GE(cases, 30);
}

// The faults a hand-written signer is known for, each shown by the part of
// the canonical request it spoils.
TEST(SigV4, KnownFaults) {
  const Time at = *parseRFC3339("2015-08-30T12:36:00Z");
  struct Case {
    std::string name;
    std::string service;
    std::string url;
    HeaderList headers;
    std::string token;
    std::string want;  // a line (or lines) the canonical request must hold
  };
  const std::vector<Case> cases = {
      {"query sorted by encoded key", "service", "/?b=1&%41=2&a=3&_=4", {}, "", "\nA=2&_=4&a=3&b=1\n"},
      {"query pairs of one key sorted by value", "service", "/?k=b&k=a&k=", {}, "", "\nk=&k=a&k=b\n"},
      {"pairs sorted by name before value", "service", "/?a-b=1&a=2", {}, "", "\na=2&a-b=1\n"},
      {"value-less key", "service", "/?flag&x=1", {}, "", "\nflag=&x=1\n"},
      {"'=' inside a value encoded", "service", "/?k=a=b", {}, "", "\nk=a%3Db\n"},
      {"query escapes normalised", "service", "/?k=%7e%2a%20+", {}, "", "\nk=~%2A%20%2B\n"},
      {"path encoded twice", "service", "/a%20b/c%2Fd", {}, "", "\n/a%2520b/c%252Fd\n"},
      {"s3 path encoded once, not normalised", "s3", "/bucket//a%20b/./c%2fd~", {}, "", "\n/bucket//a%20b/./c%2Fd~\n"},
      {"header values trimmed and folded", "service", "/", {{"X-A", "  a \t  b  "}, {"x-a", "c"}}, "", "\nx-a:a b,c\n"},
      {"content hash signed",
       "service",
       "/",
       {},
       "",
       "\nx-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"},
      {"session token signed",
       "service",
       "/",
       {},
       "tok",
       "x-amz-security-token:tok\n\nhost;x-amz-content-sha256;x-amz-date;x-amz-security-token\n"},
      {"user agent not signed", "service", "/", {{"User-Agent", "x"}}, "", "\nhost;x-amz-content-sha256;x-amz-date\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = configFor(tc.service);
    c.accessKey = "AK";
    c.secretKey = "SK";
    c.region = "us-east-1";
    c.sessionToken = tc.token;
    HeaderList headers = tc.headers;
    headers.emplace_back("Host", "h.example");
    auto s = sign(c, {"GET", "http://h.example" + tc.url, &headers, sha256Hex("")}, at);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_NE(s->canonicalRequest.find(tc.want), std::string::npos) << s->canonicalRequest;
  }
}

TEST(SigV4, PresignedURLKeepsFragmentAndRefusesBadExpiry) {
  const Time at = *parseRFC3339("2015-08-30T12:36:00Z");
  Config c = configFor("service");
  c.accessKey = "AK";
  c.secretKey = "SK";
  c.region = "r";
  c.inQuery = true;
  auto s = sign(c, {"GET", "http://h/p?a=1#frag", nullptr, kUnsignedPayload}, at);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_TRUE(s->url.starts_with("http://h/p?a=1&X-Amz-Algorithm=AWS4-HMAC-SHA256&")) << s->url;
  EXPECT_TRUE(s->url.ends_with("&X-Amz-Signature=" + s->signature + "#frag")) << s->url;
  EXPECT_NE(s->canonicalRequest.find("\nhost:h\n"), std::string::npos);
  EXPECT_TRUE(s->headers.empty());
  for (int64_t bad : {int64_t{0}, kMaxExpires + 1}) {
    c.expires = bad;
    EXPECT_FALSE(sign(c, {"GET", "http://h/", nullptr, kUnsignedPayload}, at));
  }
}

TEST(SigV4, CanonicalPathIsAlwaysAbsolute) {
  for (bool s3 : {false, true}) {
    SCOPED_TRACE(s3 ? "s3" : "other");
    EXPECT_EQ(canonicalPath("", !s3, !s3), "/");
    EXPECT_EQ(canonicalPath("a b", !s3, !s3), "/a%20b");
  }
}

TEST(SigV4, StreamedHashEqualsOneShot) {
  PayloadHash h;
  h.update("Param1=");
  h.update("value1");
  EXPECT_EQ(h.finish(), sha256Hex("Param1=value1"));
  EXPECT_EQ(sha256Hex("Param1=value1"), "9095672bbd1f56dfc5b65f3e153adc8731a4a654192329106275f4c7b24d0b6e");
}

}  // namespace
}  // namespace quorbel::auth::sigv4

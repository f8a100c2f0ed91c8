// The engine signs each request as it goes on the wire; botocore, an
// independent signer, computes the signature again from the request the
// server received and must agree.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "common/base64.h"
#include "cookies/cookies.h"
#include "httpx/httpx.h"
#include "json/json.h"
#include "model/model.h"
#include "support/beast_server.h"
#include "support/tempdir.h"
#include "vars/vars.h"

namespace {

using namespace quorbel;
using httpx::testing::BeastServer;
using testing_support::TempDir;

// Debian's interpreter, the one botocore is installed for.
constexpr const char* kPython = "/usr/bin/python3";

// Reads the request as received from check.json and prints "ok" when
// botocore's signature over its signed headers equals the one it carries.
constexpr const char* kCheck = R"PY(
import base64, hashlib, json, sys
from urllib.parse import urlsplit
import botocore.auth as A, botocore.awsrequest as R, botocore.credentials as C

d = json.load(open(sys.argv[1]))
body = base64.b64decode(d["body"])
hdrs = [(h["key"], h["value"]) for h in d["headers"]]
url, s3 = d["url"], d["service"] == "s3"
creds = C.Credentials(d["accessKey"], d["secretKey"], d["sessionToken"] or None)
def one(name):
    return next((v for n, v in hdrs if n.lower() == name), None)
if d["query"]:
    parts = urlsplit(url)
    pairs = parts.query.split("&")
    params = dict(p.partition("=")[::2] for p in pairs)
    sig, stamp = params["X-Amz-Signature"], params["X-Amz-Date"]
    signed = params["X-Amz-SignedHeaders"].replace("%3B", ";").split(";")
    url = parts._replace(query="&".join(p for p in pairs if not p.startswith("X-Amz-Signature="))).geturl()
    auth = (A.S3SigV4QueryAuth if s3 else A.SigV4QueryAuth)(creds, d["service"], d["region"])
else:
    fields = dict(f.strip().split("=", 1) for f in one("authorization").split(" ", 1)[1].split(","))
    sig, stamp, signed = fields["Signature"], one("x-amz-date"), fields["SignedHeaders"].split(";")
    sha = one("x-amz-content-sha256")
    if sha != "UNSIGNED-PAYLOAD" and sha != hashlib.sha256(body).hexdigest():
        sys.exit("x-amz-content-sha256 is not the hash of the body received")
    auth = (A.S3SigV4Auth if s3 else A.SigV4Auth)(creds, d["service"], d["region"])
req = R.AWSRequest(method=d["method"], url=url, data=body)
for n, v in hdrs:
    if n.lower() in signed:
        req.headers[n] = v
req.context["timestamp"] = stamp
cr = auth.canonical_request(req)
want = auth.signature(auth.string_to_sign(req, cr), req)
print("ok" if want == sig else "signature differs; botocore's canonical request:\n" + cr)
)PY";

struct CheckInput {
  std::string method, url, body, accessKey, secretKey, sessionToken, region, service;
  bool query = false;
  model::List<model::KV> headers;
};
constexpr auto jsonFields(std::type_identity<CheckInput>) {
  using json::field;
  return std::tuple{field("method", &CheckInput::method),       field("url", &CheckInput::url),
                    field("body", &CheckInput::body),           field("accessKey", &CheckInput::accessKey),
                    field("secretKey", &CheckInput::secretKey), field("sessionToken", &CheckInput::sessionToken),
                    field("region", &CheckInput::region),       field("service", &CheckInput::service),
                    field("query", &CheckInput::query),         field("headers", &CheckInput::headers)};
}

bool botocoreInstalled() {
  std::string cmd = std::string(kPython) + " -c 'import botocore.auth' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// botocore's verdict on the request the server echoed: "ok" or why not.
std::string botocoreVerdict(const httpx::testing::Echo& echo, const model::Auth& a, const BeastServer& server) {
  TempDir dir;
  CheckInput in{
      echo.method, server.url(echo.target), base64Encode(echo.body), a.AccessKey, a.SecretKey, a.SessionToken, a.Region,
      a.Service,   a.AWSMode == "query",    std::vector<model::KV>{}};
  for (const auto& [n, v] : echo.headers) in.headers->push_back({true, n, v});
  std::ofstream(dir / "check.json") << json::encode(in);
  std::ofstream(dir / "check.py") << kCheck;
  std::string cmd =
      std::string(kPython) + " " + (dir / "check.py") + " " + (dir / "check.json") + " >" + (dir / "out.txt") + " 2>&1";
  int rc = std::system(cmd.c_str());
  std::string out = readFile(dir / "out.txt");
  if (rc != 0) return "botocore check failed: " + out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A raw text, a file's path, or (form) one text field.
model::Body bodyOf(std::string mode, std::string text) {
  model::Body b;
  b.Mode = std::move(mode);
  if (b.Mode == "binary")
    b.BinaryPath = std::move(text);
  else if (b.Mode == "form")
    b.Form = std::vector<model::FormField>{{true, "a", "b", "text"}};
  else
    b.Raw = std::move(text);
  return b;
}

model::Auth awsAuth(std::string service, std::string mode, std::string token) {
  model::Auth a;
  a.Type = "awsv4";
  a.AccessKey = "AKIDEXAMPLE";
  a.SecretKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  a.SessionToken = std::move(token);
  a.Region = "eu-west-3";
  a.Service = std::move(service);
  a.AWSMode = std::move(mode);
  return a;
}

TEST(EngineSigV4, BotocoreAgreesWithWhatTheServerReceived) {
  if (!botocoreInstalled()) GTEST_SKIP() << "no botocore for " << kPython;
  BeastServer server(false);
  TempDir dir;
  const std::string file = dir / "payload.bin";
  std::ofstream(file, std::ios::binary) << std::string(200 * 1024, 'f') << "end";

  struct Case {
    std::string name;
    std::string method;
    std::string path;
    model::Body body;
    std::vector<model::KV> headers;
    model::Auth auth;
    bool follow = false;
  };
  const std::vector<Case> cases = {
      {"raw body, query, folded header, session token",
       "POST",
       "/echo?b=2&a=1&k=a%20b&flag",
       bodyOf("raw", "{\"hello\":1}"),
       {{true, "X-Custom", "  one   two "}, {true, "X-Amz-Date", "stale"}, {true, "Authorization", "Bearer old"}},
       awsAuth("execute-api", "", "tok/en+="),
       false},
      {"file body hashed by streaming it",
       "PUT",
       "/echo",
       bodyOf("binary", file),
       {},
       awsAuth("service", "header", ""),
       false},
      {"multipart body hashed as generated",
       "POST",
       "/echo",
       bodyOf("form", ""),
       {},
       awsAuth("service", "", ""),
       false},
      {"a redirect is signed again for its own URL",
       "POST",
       "/redirect?n=1&code=307",
       bodyOf("raw", "kept"),
       {},
       awsAuth("service", "", ""),
       true},
      {"s3 with an unsigned payload",
       "PUT",
       "/echo",
       bodyOf("raw", "object"),
       {},
       [] {
         auto a = awsAuth("s3", "", "");
         a.UnsignedPayload = true;
         return a;
       }(),
       false},
      {"presigned URL", "GET", "/echo?x=1", model::Body{}, {}, awsAuth("service", "query", "tok"), false},
      {"presigned S3 URL", "GET", "/echo", model::Body{}, {}, awsAuth("s3", "query", ""), false},
  };
  httpx::Engine engine;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    model::Request req;
    req.Method = tc.method;
    req.URL = server.url(tc.path);
    req.Body = tc.body;
    req.Headers = tc.headers;
    req.Auth = tc.auth;
    req.Settings.FollowRedirects = tc.follow;
    auto resp = engine.Do("x", req);
    ASSERT_EQ(resp.Error, "");
    ASSERT_EQ(resp.Status, 200);
    const auto echo = httpx::testing::parseEcho(resp.BodyText);
    EXPECT_EQ(botocoreVerdict(echo, tc.auth, server), "ok");
    if (tc.auth.AWSMode == "query") {
      EXPECT_NE(echo.target.find("X-Amz-Signature="), std::string::npos) << echo.target;
      EXPECT_TRUE(echo.values("Authorization").empty());
      // The response names the URL as written, not the signed one.
      EXPECT_EQ(resp.URL.find("X-Amz-"), std::string::npos) << resp.URL;
      continue;
    }
    // The signature's own headers go out once, replacing the request's.
    EXPECT_EQ(echo.values("Authorization").size(), 1u);
    EXPECT_EQ(echo.values("X-Amz-Date").size(), 1u);
    EXPECT_EQ(echo.values("X-Amz-Security-Token").size(), tc.auth.SessionToken.empty() ? 0u : 1u);
  }
}

TEST(EngineSigV4, AnUnusableRecordFailsTheSendWithItsReason) {
  BeastServer server(false);
  httpx::Engine engine;
  struct Case {
    std::string name;
    model::Auth auth;
    std::string error;
  };
  auto noRegion = awsAuth("service", "", "");
  noRegion.Region = "";
  auto badMode = awsAuth("service", "url", "");
  auto longLived = awsAuth("service", "query", "");
  longLived.Expires = 8 * 24 * 3600;
  const std::vector<Case> cases = {
      {"no region", noRegion, "aws signature: region and service are required"},
      {"unknown mode", badMode, "aws signature: awsMode must be \"header\" or \"query\", not \"url\""},
      {"expiry past a week", longLived, "aws signature: expires must be 1 to 604800 seconds"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    model::Request req;
    req.URL = server.url("/echo");
    req.Auth = tc.auth;
    auto resp = engine.Do("x", req);
    EXPECT_EQ(resp.Error, tc.error);
  }
  EXPECT_EQ(server.requests(), 0);
}

// The jar's cookies are on the request before it is signed.
TEST(EngineSigV4, TheJarsCookiesAreSigned) {
  if (!botocoreInstalled()) GTEST_SKIP() << "no botocore for " << kPython;
  BeastServer server(false);
  httpx::Engine engine;
  cookies::Jar jar;
  const std::vector<std::string> lines = {"sid=jar-value; Path=/"};
  ASSERT_EQ(jar.store(server.url("/"), lines, Time::now()).size(), 1u);
  model::Request req;
  req.URL = server.url("/echo");
  req.Headers = std::vector<model::KV>{{true, "Cookie", "own=1"}};
  req.Auth = awsAuth("service", "", "");
  auto resp = engine.Do("x", req, &jar);
  ASSERT_EQ(resp.Error, "");
  const auto echo = httpx::testing::parseEcho(resp.BodyText);
  ASSERT_EQ(echo.values("Cookie"), std::vector<std::string>{"sid=jar-value; own=1"});
  EXPECT_NE(echo.values("Authorization").front().find("SignedHeaders=accept-encoding;cookie;host;"), std::string::npos);
  EXPECT_EQ(botocoreVerdict(echo, req.Auth, server), "ok");
}

// What a send answers shows the signature's scope and signed headers but
// never the signature nor the keys: the Response names the URL as written,
// and a presigned URL leaves no Authorization to show.
TEST(EngineSigV4, TheResponseShowsTheAuthorizationWithoutSecrets) {
  BeastServer server(false);
  httpx::Engine engine;
  for (const char* mode : {"header", "query"}) {
    SCOPED_TRACE(mode);
    model::Request req;
    req.URL = server.url("/empty?x=1");
    req.Auth = awsAuth("service", mode, "session-tok");
    auto resp = engine.Do("x", req);
    ASSERT_EQ(resp.Error, "");
    if (std::string_view(mode) == "header")
      EXPECT_TRUE(std::regex_match(
          resp.Authorization, std::regex("AWS4-HMAC-SHA256 Credential=\u2026/[0-9]{8}/eu-west-3/service/aws4_request, "
                                         "SignedHeaders=accept-encoding;host;x-amz-content-sha256;x-amz-date;"
                                         "x-amz-security-token, Signature=\u2026")))
          << resp.Authorization;
    else
      EXPECT_EQ(resp.Authorization, "");
    const std::string text = json::encode(resp);
    for (const char* secret : {"X-Amz-", "session-tok", "wJalrXUtnFEMI", "AKIDEXAMPLE"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    EXPECT_FALSE(std::regex_search(text, std::regex("[0-9a-f]{64}"))) << text;
  }
}

// Basic and bearer headers are shown only when the settings ask, so that a
// send without the setting answers as it always has; a header that a
// redirect to another origin dropped is not shown.
TEST(EngineAuthorization, TheFinalHeaderIsShownRedactedWhereAsked) {
  BeastServer server(false);
  httpx::Engine engine;
  model::Auth basic;
  basic.Type = "basic";
  basic.BasicUser = "ann";
  basic.BasicPass = "s3cret";
  model::Auth bearer;
  bearer.Type = "bearer";
  bearer.BearerToken = "tok-42";
  model::Auth key;
  key.Type = "apikey";
  key.APIKeyName = "X-Api-Key";
  key.APIKeyValue = "k-1";
  const std::string away = "/to?code=302&location=" + server.url("/echo", "localhost");
  struct Case {
    const char* name;
    model::Auth auth;
    bool show;
    std::string path;
    const char* typed;  // an Authorization header written by hand
    std::string shown;
  } cases[] = {
      {"basic, not asked", basic, false, "/empty", nullptr, ""},
      {"basic", basic, true, "/empty", nullptr, "Basic \u2026"},
      {"bearer", bearer, true, "/empty", nullptr, "Bearer \u2026"},
      {"api key in another header", key, true, "/empty", nullptr, ""},
      {"typed by hand", {}, true, "/empty", "Token abc", "Token \u2026"},
      {"same-origin redirect", basic, true, "/redirect?n=1&code=302", nullptr, "Basic \u2026"},
      {"redirect to another origin", basic, true, away, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Request req;
    req.URL = server.url(c.path);
    req.Auth = c.auth;
    req.Settings.FollowRedirects = true;
    req.Settings.ShowAuthorization = c.show;
    if (c.typed) req.Headers = std::vector<model::KV>{{true, "Authorization", c.typed}};
    auto resp = engine.Do("x", req);
    ASSERT_EQ(resp.Error, "");
    EXPECT_EQ(resp.Authorization, c.shown);
    EXPECT_EQ(json::encode(resp).find("\"authorization\"") != std::string::npos, !c.shown.empty());
  }
}

TEST(EngineAuthorization, RedactedFormsOfTheHeader) {
  const std::pair<const char*, const char*> cases[] = {
      {"Basic YW5uOnMzY3JldA==", "Basic \u2026"},
      {"Bearer a.b.c", "Bearer \u2026"},
      {"opaque", "\u2026"},
      {"AWS4-HMAC-SHA256 Credential=AKID/20150830/us-east-1/iam/aws4_request,SignedHeaders=host;x-amz-date,"
       "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7",
       "AWS4-HMAC-SHA256 Credential=\u2026/20150830/us-east-1/iam/aws4_request, SignedHeaders=host;x-amz-date, "
       "Signature=\u2026"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(auth::redactedAuthorization(in), out) << in;
}

// Keys, token, region and service take variables; the mode is a word.
TEST(EngineSigV4, TheRecordsTextTakesVariablesButNotItsMode) {
  vars::Resolver r;
  r.Set("v", "x");
  model::Request req;
  req.Auth.Type = "awsv4";
  for (std::string* f : {&req.Auth.AccessKey, &req.Auth.SecretKey, &req.Auth.SessionToken, &req.Auth.Region,
                         &req.Auth.Service, &req.Auth.AWSMode})
    *f = "{{v}}";
  const model::Auth got = r.Request(req).Auth;
  for (const std::string& f : {got.AccessKey, got.SecretKey, got.SessionToken, got.Region, got.Service})
    EXPECT_EQ(f, "x");
  EXPECT_EQ(got.AWSMode, "{{v}}");
}

}  // namespace

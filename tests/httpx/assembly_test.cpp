// Assembly of the outgoing request: URL, body, headers, authentication and
// the proxy taken from the environment. What reaches the wire is checked in
// engine_test.cpp.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/form.h"
#include "common/fs.h"
#include "common/httptext.h"
#include "httpx/body.h"
#include "httpx/httpx.h"
#include "httpx/proxy_env.h"
#include "support/tempdir.h"

namespace quorbel::httpx {
namespace {

using model::KV;

std::string readAll(BodyStream& s) {
  std::string out;
  char buf[7];  // small, so that reads are split
  while (true) {
    auto n = s.read(buf, sizeof buf);
    if (!n) {
      ADD_FAILURE() << n.error().message;
      return out;
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

void writeFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

model::Body bodyOf(std::string mode, std::string raw = "", std::string lang = "") {
  model::Body b;
  b.Mode = std::move(mode);
  b.Raw = std::move(raw);
  b.RawLang = std::move(lang);
  return b;
}

model::Body binaryOf(std::string path) {
  model::Body b = bodyOf("binary");
  b.BinaryPath = std::move(path);
  return b;
}

model::Auth authOf(std::string type, std::string first = "", std::string second = "", std::string in = "") {
  model::Auth a;
  a.Type = type;
  if (type == "apikey") {
    a.APIKeyName = std::move(first);
    a.APIKeyValue = std::move(second);
    a.APIKeyIn = std::move(in);
  } else if (type == "bearer") {
    a.BearerToken = std::move(first);
  } else {
    a.BasicUser = std::move(first);
    a.BasicPass = std::move(second);
  }
  return a;
}

TEST(BuildURL, Cases) {
  struct Case {
    std::string name;
    std::string url;
    model::List<KV> query;
    std::string want;  // the URL, or the error when wantError
    bool wantError = false;
  };
  const std::vector<Case> cases = {
      {"blanks only", " \t ", std::nullopt, "URL is empty", true},
      {"host, port and path get a scheme", "example.com:8080/p", std::nullopt, "http://example.com:8080/p"},
      {"surrounding blanks go", "  http://h/p\n", std::nullopt, "http://h/p"},
      {"scheme is lower-cased", "HTTP://Host/P", std::nullopt, "http://Host/P"},
      {"URL in the query makes the host a scheme", "localhost:8080/cb?next=http://x", std::nullopt,
       "invalid URL: no host in \"localhost:8080/cb?next=http://x\"", true},
      {"empty host quotes the URL as given", " http:///p", std::nullopt, "invalid URL: no host in \" http:///p\"",
       true},
      {"space in path", "http://h/a b", std::nullopt,
       "invalid URL: parse \"http://h/a b\": invalid character \" \" in URL", true},
      {"port that is not a number", "http://h:8o/", std::nullopt,
       "invalid URL: parse \"http://h:8o/\": invalid port after host", true},
      {"no list keeps the query as typed", "http://h/p?b=2&a=1", std::nullopt, "http://h/p?b=2&a=1"},
      {"empty list keeps the query as typed", "http://h/p?b=2&a=1", std::vector<KV>{}, "http://h/p?b=2&a=1"},
      {"a disabled entry still re-encodes", "http://h/p?b=2&a=1", std::vector<KV>{{false, "c", "3"}},
       "http://h/p?a=1&b=2"},
      {"a key in URL and list is sent twice", "http://h/p?a=1", std::vector<KV>{{true, "a", "2"}},
       "http://h/p?a=1&a=2"},
      {"form escaping", "http://h/p", std::vector<KV>{{true, "q", "a b&c/\xC3\xA9~"}},
       "http://h/p?q=a+b%26c%2F%C3%A9~"},
      {"empty key is not applied", "http://h/p", std::vector<KV>{{true, "", "x"}}, "http://h/p"},
      {"a pair with a semicolon is dropped", "http://h/p?x=1;y=2&ok=%41+b&&", std::vector<KV>{{true, "k", "v"}},
       "http://h/p?k=v&ok=A+b"},
      {"bad escape in the path", "http://h/a%zz?q=%", std::nullopt,
       "invalid URL: parse \"http://h/a%zz?q=%\": invalid URL escape \"%zz\"", true},
      {"bad escape in the query stays as typed", "http://h/p?q=100%&a=%zz&b=%41#f", std::nullopt,
       "http://h/p?q=100%&a=%zz&b=%41#f"},
      {"bad escape with an empty list stays as typed", "HTTP://h/p?a=%zz&b=1", std::vector<KV>{},
       "http://h/p?a=%zz&b=1"},
      {"a merge drops only the pairs with a bad escape", "http://h/p?q=100%&a=%zz&b=1",
       std::vector<KV>{{false, "c", "3"}}, "http://h/p?b=1"},
      {"other faults are still reported", "http://h:8o/?q=%", std::nullopt,
       "invalid URL: parse \"http://h:8o/?q=%\": invalid port after host", true},
      {"fragment stays", "http://h/p?b=1#frag", std::vector<KV>{{true, "a", "1"}}, "http://h/p?a=1&b=1#frag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Request req;
    req.URL = c.url;
    req.Query = c.query;
    auto got = buildURL(req);
    if (c.wantError) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message, c.want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(BuildBody, Modes) {
  struct Case {
    std::string name;
    model::Body body;
    std::optional<std::string> want;  // nullopt: no stream
    std::string contentType;
    std::string error;
  };
  model::Body urlencoded = bodyOf("urlencoded");
  urlencoded.URLEncoded =
      std::vector<KV>{{true, "b", "2"}, {true, "a", "1 x"}, {false, "c", "3"}, {true, "", "4"}, {true, "b", "&"}};
  const std::vector<Case> cases = {
      {"empty mode", bodyOf(""), std::nullopt, "", ""},
      {"none", bodyOf("none", "ignored"), std::nullopt, "", ""},
      {"raw without text keeps its type", bodyOf("raw", "", "json"), std::nullopt, "application/json", ""},
      {"raw xml", bodyOf("raw", "<a/>", "xml"), "<a/>", "application/xml", ""},
      {"raw language is case-sensitive", bodyOf("raw", "{}", "JSON"), "{}", "text/plain", ""},
      {"mode is case-sensitive", bodyOf("RAW", "x"), std::nullopt, "", "unknown body mode \"RAW\""},
      {"urlencoded", urlencoded, "a=1+x&b=2&b=%26", "application/x-www-form-urlencoded", ""},
      {"urlencoded without fields", bodyOf("urlencoded"), "", "application/x-www-form-urlencoded", ""},
      {"binary without a file", bodyOf("binary"), std::nullopt, "", "binary body: no file selected"},
      {"binary of a missing file", binaryOf("/nonexistent/f"), std::nullopt, "",
       "binary body: stat /nonexistent/f: no such file or directory"},
      {"binary of a directory", binaryOf("/"), std::nullopt, "", "binary body: \"/\" is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = buildBody(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->ContentType, c.contentType);
    ASSERT_EQ(got->Reader != nullptr, c.want.has_value());
    if (!c.want) {
      EXPECT_EQ(got->Length, 0);
      continue;
    }
    EXPECT_EQ(got->Length, static_cast<int64_t>(c.want->size()));
    EXPECT_EQ(readAll(*got->Reader), *c.want);
  }
}

TEST(BuildBody, BinaryStreamsTheOpenFileAndRewinds) {
  testing_support::TempDir dir;
  const std::string bytes("\x00\x01\xFFpayload", 10);
  writeFile(dir / "f.bin", bytes);
  auto got = buildBody(binaryOf(dir / "f.bin"));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->ContentType, "application/octet-stream");
  EXPECT_EQ(got->Length, 10);
  // The file is read while sending, not now.
  std::filesystem::remove(dir / "f.bin");
  EXPECT_EQ(readAll(*got->Reader), bytes);
  ASSERT_TRUE(got->Reader->seek(0).has_value());
  EXPECT_EQ(readAll(*got->Reader), bytes);
}

TEST(BuildGraphQL, Variables) {
  struct Case {
    std::string name;
    std::string query;
    std::string variables;
    std::string want;  // the body, or the error's start when wantError
    bool wantError = false;
  };
  const std::vector<Case> cases = {
      {"blank variables are left out", "{ a }", " \n\t ", R"({"query":"{ a }"})"},
      {"empty query", "", "", R"({"query":""})"},
      {"null is kept", "q", "null", R"({"query":"q","variables":null})"},
      {"sorted, compact, HTML-escaped", "query <Q> & more", R"( { "b" : [1.50, 2e0, -0], "a": {"z":true,"<&>":"x"} } )",
       R"({"query":"query \u003cQ\u003e \u0026 more","variables":{"a":{"\u003c\u0026\u003e":"x","z":true},"b":[1.5,2,-0]}})"},
      {"integers beyond 2^53 pass through a double", "q", "9007199254740993",
       R"({"query":"q","variables":9007199254740992})"},
      {"small and large numbers", "q", "[1e-7, 1e21, 0.000001]", R"({"query":"q","variables":[1e-7,1e+21,0.000001]})"},
      {"a repeated key keeps the later value", "q", R"({"a":1,"a":2})", R"({"query":"q","variables":{"a":2}})"},
      {"line separators are escaped", "q", "\"\xE2\x80\xA8\"", R"({"query":"q","variables":"\u2028"})"},
      {"not JSON", "q", "{a:1}", "graphql variables are not valid JSON: ", true},
      {"two values", "q", "1 2", "graphql variables are not valid JSON: invalid character '2' after top-level value",
       true},
      {"a number out of range", "q", "1e400", "graphql variables are not valid JSON: number 1e400 is out of range",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Body body = bodyOf("graphql", c.query);
    body.GraphQLVariables = c.variables;
    auto got = buildBody(body);
    if (c.wantError) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().message.starts_with(c.want)) << got.error().message;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->ContentType, "application/json");
    EXPECT_EQ(readAll(*got->Reader), c.want);
  }
}

TEST(BuildMultipart, PartLayout) {
  testing_support::TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  writeFile(dir / "sub/report.bin", std::string("\x00\xFF\r\n", 4));
  model::List<model::FormField> form = std::vector<model::FormField>{
      {true, "text", "hello", ""},
      {false, "off", "x", ""},
      {true, "", "no key", ""},
      {true, "path", "/etc/passwd", "File"},  // not exactly "file": a text field
      {true, "up\"lo\\ad", dir / "sub/report.bin", "file"},
  };
  auto got = buildMultipart(form);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_TRUE(got->ContentType.starts_with(prefix));
  const std::string b = got->ContentType.substr(prefix.size());
  EXPECT_EQ(b.size(), 60u);
  EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string want = "--" + b + "\r\nContent-Disposition: form-data; name=\"text\"\r\n\r\nhello" + "\r\n--" + b +
                           "\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n/etc/passwd" + "\r\n--" + b +
                           "\r\nContent-Disposition: form-data; name=\"up\\\"lo\\\\ad\"; filename=\"report.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n" +
                           std::string("\x00\xFF\r\n", 4) + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(readAll(*got->Reader), want);
  EXPECT_EQ(got->Length, static_cast<int64_t>(want.size()));

  auto other = buildMultipart(form);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->ContentType, got->ContentType) << "the boundary is random";
}

TEST(BuildMultipart, MissingFileNamesTheField) {
  auto got = buildMultipart(std::vector<model::FormField>{{true, "doc", "/nonexistent/a.txt", "file"}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "form field \"doc\": open /nonexistent/a.txt: no such file or directory");
}

TEST(BuildMultipart, OnlyRegularFilesAndTheyAreStreamed) {
  testing_support::TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Neither opening a FIFO without a writer nor reading /dev/zero ends.
  for (const std::string& path : {fifo, std::string("/dev/zero"), dir.path()}) {
    SCOPED_TRACE(path);
    auto form = buildMultipart(std::vector<model::FormField>{{true, "f", path, "file"}});
    ASSERT_FALSE(form.has_value());
    EXPECT_EQ(form.error().message, "form field \"f\": " + quote(path) + " is not a regular file");
    auto binary = buildBody(binaryOf(path));
    ASSERT_FALSE(binary.has_value());
    EXPECT_EQ(binary.error().message, "binary body: " + quote(path) + " is not a regular file");
  }

  // The file is read while sending, from the descriptor opened when building.
  writeFile(dir / "a.txt", "before");
  auto got = buildMultipart(std::vector<model::FormField>{{true, "a", dir / "a.txt", "file"}, {true, "t", "x", ""}});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  writeFile(dir / "a.txt", "after!");
  const std::string body = readAll(*got->Reader);
  EXPECT_NE(body.find("\r\n\r\nafter!\r\n--"), std::string::npos) << body;
  EXPECT_EQ(got->Length, static_cast<int64_t>(body.size()));
  // A redirect that keeps the body reads it again from the start.
  ASSERT_TRUE(got->Reader->seek(0).has_value());
  EXPECT_EQ(readAll(*got->Reader), body);
}

TEST(ApplyHeaders, Cases) {
  struct Case {
    std::string name;
    std::vector<KV> headers;
    std::string defaultContentType;
    FormValues want;
    std::string host;
  };
  const std::vector<KV> none;
  const std::vector<Case> cases = {
      {"defaults",
       none,
       "application/json",
       {{"Content-Type", {"application/json"}}, {"User-Agent", {"quorbel/1.0"}}},
       ""},
      {"host in any case is the override",
       {{true, "HoSt", "a.test"}, {true, "host", "b.test"}},
       "",
       {{"User-Agent", {"quorbel/1.0"}}},
       "b.test"},
      {"names kept as written",
       {{true, "x-a", "1"}, {true, "X-A", "2"}, {true, "x-a", "3"}},
       "",
       {{"X-A", {"2"}}, {"User-Agent", {"quorbel/1.0"}}, {"x-a", {"1", "3"}}},
       ""},
      {"disabled rows and empty keys are skipped",
       {{false, "X-Off", "1"}, {true, "", "2"}},
       "",
       {{"User-Agent", {"quorbel/1.0"}}},
       ""},
      {"a content type in any case wins",
       {{true, "content-TYPE", "text/csv"}},
       "application/json",
       {{"User-Agent", {"quorbel/1.0"}}, {"content-TYPE", {"text/csv"}}},
       ""},
      {"lower-case user-agent keeps the default",
       {{true, "user-agent", "probe"}},
       "",
       {{"User-Agent", {"quorbel/1.0"}}, {"user-agent", {"probe"}}},
       ""},
      {"empty User-Agent is replaced",
       {{true, "User-Agent", ""}, {true, "User-Agent", "second"}},
       "",
       {{"User-Agent", {"quorbel/1.0"}}},
       ""},
      {"User-Agent given", {{true, "User-Agent", "mine"}}, "", {{"User-Agent", {"mine"}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Request req;
    req.Headers = c.headers;
    Outgoing out;
    applyHeaders(out, req, c.defaultContentType);
    EXPECT_EQ(out.Header, c.want);
    EXPECT_EQ(out.Host, c.host);
  }
}

TEST(ApplyAuth, Cases) {
  struct Case {
    std::string name;
    model::Auth auth;
    FormValues want;
    std::string url = "http://h/p?x-api-key=old&b=1&x-api-key=older";
    std::string from = "http://h/p?x-api-key=old&b=1&x-api-key=older";
  };
  const FormValues user = {{"Authorization", {"mine"}}, {"authorization", {"lower"}}, {"X-Api-Key", {"user"}}};
  auto with = [&](FormValues extra) {
    FormValues v = user;
    for (auto& [k, vs] : extra) v[k] = vs;
    return v;
  };
  const std::vector<Case> cases = {
      {"basic with nothing", authOf("basic"), with({{"Authorization", {"Basic Og=="}}})},
      {"basic", authOf("basic", "Aladdin", "open sesame"),
       with({{"Authorization", {"Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="}}})},
      {"bearer", authOf("bearer", "t0k"), with({{"Authorization", {"Bearer t0k"}}})},
      {"bearer without token", authOf("bearer"), user},
      {"type is case-sensitive", authOf("Basic", "u"), user},
      {"api key header in canonical form", authOf("apikey", "x-api-KEY", "k"), with({{"X-Api-Key", {"k"}}})},
      {"api key named nothing", authOf("apikey", "", "k", "query"), user},
      {"api key in the query", authOf("apikey", "x-api-key", "new k", "query"), user, "http://h/p?b=1&x-api-key=new+k"},
      {"api key in a query with a bad escape", authOf("apikey", "k", "v", "query"), user, "http://h/p?b=1&k=v",
       "http://h/p?a=%zz&b=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outgoing out{"GET", c.from, "", user};
    applyAuth(out, c.auth);
    EXPECT_EQ(out.Header, c.want);
    EXPECT_EQ(out.URL, c.url);
  }
}

TEST(CanonicalHeaderKey, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"content-type", "Content-Type"},
      {"X-API-KEY", "X-Api-Key"},
      {"www-authenticate", "Www-Authenticate"},
      {"-x--y", "-X--Y"},
      {"bad name", "bad name"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonicalHeaderKey(in), want) << in;
}

TEST(ProxyFromEnvironment, Cases) {
  struct Case {
    std::string name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string url;
    std::string want;  // the proxy, or the error when wantError
    bool wantError = false;
  };
  const std::pair<const char*, std::string> http = {"HTTP_PROXY", "http://proxy.test:3128"};
  const std::pair<const char*, std::string> https = {"HTTPS_PROXY", "http://secure.test:3129"};
  const std::vector<Case> cases = {
      {"none set", {}, "http://api.test/", ""},
      {"http", {http, https}, "http://api.test/", "http://proxy.test:3128"},
      {"https has its own", {http, https}, "https://api.test/", "http://secure.test:3129"},
      {"https without its own", {http}, "https://api.test/", ""},
      {"lower-case name", {{"http_proxy", "http://low.test:1"}}, "http://api.test/", "http://low.test:1"},
      {"bare host and port", {{"HTTP_PROXY", "proxy.test:3128"}}, "http://api.test/", "http://proxy.test:3128"},
      {"localhost never", {http}, "http://localhost:8080/", ""},
      {"loopback never", {http}, "http://127.0.0.2/", ""},
      {"IPv6 loopback never", {http}, "http://[::1]:80/", ""},
      {"no_proxy domain covers subdomains", {http, {"NO_PROXY", "example.com"}}, "http://api.example.com/", ""},
      {"no_proxy domain covers itself", {http, {"NO_PROXY", "x.test, example.com"}}, "http://example.com/", ""},
      {"no_proxy domain is not a suffix of words",
       {http, {"NO_PROXY", "example.com"}},
       "http://notexample.com/",
       "http://proxy.test:3128"},
      {"no_proxy leading dot skips the domain itself",
       {http, {"NO_PROXY", ".example.com"}},
       "http://example.com/",
       "http://proxy.test:3128"},
      {"no_proxy port", {http, {"NO_PROXY", "api.test:8080"}}, "http://api.test:8080/", ""},
      {"no_proxy other port", {http, {"NO_PROXY", "api.test:8080"}}, "http://api.test/", "http://proxy.test:3128"},
      {"no_proxy network", {http, {"no_proxy", "10.0.0.0/8"}}, "http://10.1.2.3/", ""},
      {"no_proxy network without a length",
       {http, {"NO_PROXY", "10.0.0.0/"}},
       "http://10.1.2.3/",
       "http://proxy.test:3128"},
      {"no_proxy network with a bad length",
       {http, {"NO_PROXY", "10.0.0.0/8x,10.0.0.0/33"}},
       "http://10.1.2.3/",
       "http://proxy.test:3128"},
      {"no_proxy star", {http, {"NO_PROXY", "*"}}, "http://api.test/", ""},
      {"unparseable proxy",
       {{"HTTP_PROXY", "http://[bad"}},
       "http://api.test/",
       "invalid proxy URL \"http://[bad\": parse \"http://[bad\": not a valid URL",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProxyEnv env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    auto got = proxyFromEnvironment(c.url);
    if (c.wantError) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message, c.want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace quorbel::httpx

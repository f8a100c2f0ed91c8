// The engine against a real Beast server on 127.0.0.1, plain and over TLS:
// what reaches the wire, redirects, deadlines, cancellation, body capture,
// gzip, connection reuse and TLS.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/form.h"
#include "common/time.h"
#include "httpx/body.h"
#include "httpx/httpx.h"
#include "support/beast_server.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace quorbel::httpx {
namespace {

using model::KV;
using testing::BeastServer;
using testing::Echo;
using Strings = std::vector<std::string>;

// Takes the vector by value and sorts the copy, so checks on repeated headers hold whatever order
// the echo lists them in.
Strings sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Both servers are static and live for the whole suite, so their request and connection counters
// keep growing across tests; each test reads a `before` value and compares differences. gtest
// builds a new fixture for every test, so each test gets a fresh Engine.
class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The constructor flag picks plain HTTP (false) or TLS (true).
    plain_ = std::make_unique<BeastServer>(false);
    tls_ = std::make_unique<BeastServer>(true);
  }
  static void TearDownTestSuite() {
    plain_.reset();
    tls_.reset();
  }

  // Sets the request ID to "request-1", which the tests expect back as resp.RequestID, apart from
  // the execution ID given to Do.
  static model::Request get(std::string url) {
    model::Request r;
    r.ID = "request-1";
    r.URL = std::move(url);
    return r;
  }
  // The server does not answer /silent within these tests, so the result comes from the deadline
  // given here or from cancellation. A value of 0 sets no per-request deadline.
  static model::Request silent(int64_t timeoutMs) {
    model::Request r = get(plain_->url("/silent"));
    r.Settings.TimeoutMs = timeoutMs;
    return r;
  }
  // The default execution ID "exec-1" is what WhatReachesTheWire expects in resp.ID.
  model::Response run(const model::Request& r, const std::string& id = "exec-1") { return engine_.Do(id, r); }
  // From the Base64 form, which holds bodies that are not text too.
  static Echo echoOf(const model::Response& r) { return testing::parseEcho(base64Decode(r.BodyBase64).value()); }

  // What every failure before a response leaves: no status, headers,
  // redirects, TLS or phase times.
  static void expectFailureShape(const model::Response& r) {
    // Taken together, these checks show that nothing of a response was recorded: no status, no
    // head, no TLS details, no time to first byte and no body bytes.
    EXPECT_EQ(r.Status, 0);
    EXPECT_FALSE(r.Headers.has_value());
    EXPECT_FALSE(r.Redirects.has_value());
    EXPECT_FALSE(r.TLS.has_value());
    EXPECT_EQ(r.Timings.TTFBMs, 0);
    EXPECT_EQ(r.Size, 0);
  }

  // Returns the first header whose key matches exactly, with case counted. The "<absent>" marker
  // tells a missing header apart from one whose value is empty.
  static std::string header(const model::Response& r, const std::string& key) {
    for (const auto& kv : r.Headers.value_or(std::vector<KV>{}))
      if (kv.Key == key) return kv.Value;
    return "<absent>";
  }

  static inline std::unique_ptr<BeastServer> plain_;
  static inline std::unique_ptr<BeastServer> tls_;
  Engine engine_;
};

TEST_F(EngineTest, WhatReachesTheWire) {
  testing_support::TempDir dir;
  // The length 8 is given explicitly because the literal begins with a NUL byte. Built from the
  // literal alone, the string would stop at that NUL and be empty. Here 4 raw bytes plus "file"
  // make 8.
  const std::string fileBytes(
      "\x00\x01\xFE\xFF"
      "file",
      8);
  // Written in binary mode so that the 0x00 and 0xFF bytes reach the file unchanged for the form
  // and binary uploads.
  std::ofstream(dir / "upload.bin", std::ios::binary) << fileBytes;
  struct Case {
    std::string name;
    std::function<void(model::Request&)> prepare;
    std::function<void(const model::Response&, const Echo&)> check;
  };
  const std::vector<Case> cases = {
      {"engine defaults", [](model::Request&) {},
       [](const model::Response& r, const Echo& e) {
         EXPECT_EQ(e.method, "GET");
         EXPECT_EQ(r.Method, "GET");
         EXPECT_EQ(e.values("User-Agent"), Strings{"quorbel/1.0"});
         EXPECT_EQ(e.values("Accept-Encoding"), Strings{"gzip"});
         // The Host header carries the port because the server is not on port 80.
         EXPECT_EQ(e.values("Host"), Strings{"127.0.0.1:" + std::to_string(plain_->port())});
         // The engine adds only User-Agent and Accept-Encoding by itself; it sends no Accept, no
         // Expect and no Content-Length when there is no body.
         EXPECT_TRUE(e.values("Accept").empty()) << "no default Accept";
         EXPECT_TRUE(e.values("Expect").empty());
         EXPECT_TRUE(e.values("Content-Length").empty());
       }},
      {"a query with bad escapes goes out as typed",
       [](model::Request& r) { r.URL = plain_->url("/echo?q=100%&a=%zz"); },
       [](const model::Response& r, const Echo& e) {
         // Malformed percent escapes are neither rejected nor rewritten, on the wire or in the
         // reported URL.
         EXPECT_EQ(e.target, "/echo?q=100%&a=%zz");
         EXPECT_EQ(r.URL, plain_->url("/echo?q=100%&a=%zz"));
       }},
      {"blank method is GET", [](model::Request& r) { r.Method = " \t"; },
       [](const model::Response& r, const Echo& e) {
         EXPECT_EQ(r.Method, "GET");
         EXPECT_EQ(e.method, "GET");
       }},
      {"GET carries a body, method upper-cased",
       [](model::Request& r) {
         r.Method = "get";
         r.Body.Mode = "raw";
         r.Body.Raw = "{\"a\":1}";
         r.Body.RawLang = "json";
       },
       [](const model::Response&, const Echo& e) {
         // The method is sent in upper case, and the body is sent even with GET. RawLang "json"
         // selects the Content-Type, and Content-Length 7 matches the seven bytes of {"a":1}.
         EXPECT_EQ(e.method, "GET");
         EXPECT_EQ(e.body, "{\"a\":1}");
         EXPECT_EQ(e.values("Content-Type"), Strings{"application/json"});
         EXPECT_EQ(e.values("Content-Length"), Strings{"7"});
       }},
      {"user headers as written",
       [](model::Request& r) {
         // Two names that differ only in case are both sent. The user's user-agent is sent beside
         // the default one. HOST and Accept take the place of the engine's values, and the user's
         // Content-Length is dropped.
         r.Headers = std::vector<KV>{{true, "x-a", "1"},
                                     {true, "X-A", "2"},
                                     {true, "user-agent", "probe"},
                                     {true, "X-Empty", ""},
                                     {true, "HOST", "example.test"},
                                     {true, "Accept", "text/csv"},
                                     {true, "Content-Length", "99"}};
       },
       [](const model::Response&, const Echo& e) {
         EXPECT_EQ(sorted(e.names("x-a")), (Strings{"X-A", "x-a"}));
         EXPECT_EQ(sorted(e.values("x-a")), (Strings{"1", "2"}));
         EXPECT_EQ(sorted(e.values("User-Agent")), (Strings{"probe", "quorbel/1.0"}));
         EXPECT_EQ(e.values("X-Empty"), Strings{""});
         EXPECT_EQ(e.values("Host"), Strings{"example.test"});
         EXPECT_EQ(e.values("Accept"), Strings{"text/csv"});
         EXPECT_TRUE(e.values("Content-Length").empty()) << "framing is the client's";
       }},
      {"API key in the query is sent but not shown",
       [](model::Request& r) {
         // The key is form-encoded and appended after the existing query: "s e" becomes token=s+e.
         // The reported URL leaves the key out.
         r.URL = plain_->url("/echo?k=1");
         r.Auth.Type = "apikey";
         r.Auth.APIKeyName = "token";
         r.Auth.APIKeyValue = "s e";
         r.Auth.APIKeyIn = "query";
       },
       [](const model::Response& r, const Echo& e) {
         EXPECT_EQ(e.target, "/echo?k=1&token=s+e");
         EXPECT_EQ(r.URL, plain_->url("/echo?k=1"));
       }},
      {"multipart form",
       [&](model::Request& r) {
         r.Method = "POST";
         r.Body.Mode = "form";
         // The second field is of type "file", so its value is read as a path. The part then
         // carries the file's bytes, the file name upload.bin and an octet-stream type.
         r.Body.Form = std::vector<model::FormField>{{true, "f", "v", ""}, {true, "doc", dir / "upload.bin", "file"}};
       },
       [&](const model::Response&, const Echo& e) {
         ASSERT_EQ(e.values("Content-Type").size(), 1u);
         const std::string ct = e.values("Content-Type")[0];
         ASSERT_TRUE(ct.starts_with("multipart/form-data; boundary=")) << ct;
         // The boundary is taken from after the first '=' in the Content-Type. The expected body
         // is then rebuilt byte for byte around it, including the closing --boundary-- line.
         const std::string b = ct.substr(ct.find('=') + 1);
         EXPECT_EQ(e.body, "--" + b + "\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n--" + b +
                               "\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"upload.bin\"\r\n"
                               "Content-Type: application/octet-stream\r\n\r\n" +
                               fileBytes + "\r\n--" + b + "--\r\n");
       }},
      {"binary body streamed from the file",
       [&](model::Request& r) {
         r.Method = "PUT";
         r.Body.Mode = "binary";
         // The body comes from the file at this path, so the four non-text bytes must arrive
         // intact.
         r.Body.BinaryPath = dir / "upload.bin";
       },
       [&](const model::Response&, const Echo& e) {
         EXPECT_EQ(e.method, "PUT");
         EXPECT_EQ(e.body, fileBytes);
         EXPECT_EQ(e.values("Content-Type"), Strings{"application/octet-stream"});
       }},
      {"POST without a body says so", [](model::Request& r) { r.Method = "POST"; },
       [](const model::Response&, const Echo& e) {
         // A POST with no body still declares a length of zero but sends no Content-Type.
         EXPECT_EQ(e.values("Content-Length"), Strings{"0"});
         EXPECT_TRUE(e.values("Content-Type").empty());
       }},
  };
  // Every case starts from a GET to /echo with the fixture's request ID; prepare changes the
  // request and check inspects the reply and the decoded echo.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Request req = get(plain_->url("/echo"));
    c.prepare(req);
    auto resp = run(req);
    ASSERT_EQ(resp.Error, "");
    ASSERT_EQ(resp.Status, 200);
    EXPECT_EQ(resp.ID, "exec-1");
    EXPECT_EQ(resp.RequestID, "request-1");
    // Protocol reports the URL scheme family here, "http", for every case in the table.
    EXPECT_EQ(resp.Protocol, "http");
    c.check(resp, echoOf(resp));
  }
}

TEST_F(EngineTest, FailuresBeforeAResponse) {
  // The port is expected to have no listener, so connecting to it is refused.
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing_support::freePort()) + "/";
  struct Case {
    std::string name;
    std::function<void(model::Request&)> prepare;
    std::string error;  // exact, or the start when prefixOnly
    std::string url;    // the response's URL
    bool prefixOnly = false;
  };
  const std::string echo = plain_->url("/echo");
  // A blank URL is reported with an empty resp.URL. Every other case keeps the URL it was given,
  // including the ftp one.
  const std::vector<Case> cases = {
      {"no URL", [](model::Request& r) { r.URL = " "; }, "URL is empty", ""},
      {"unknown body mode", [](model::Request& r) { r.Body.Mode = "RAW"; }, "unknown body mode \"RAW\"", echo},
      {"method with a blank", [](model::Request& r) { r.Method = " GET"; }, "build request: invalid method \" GET\"",
       echo},
      {"fixed proxy that does not parse", [](model::Request& r) { r.Settings.Proxy = "http://[bad"; },
       "invalid proxy URL \"http://[bad\": parse \"http://[bad\": not a valid URL", echo},
      {"header value with a line break",
       [](model::Request& r) {
         r.Headers = std::vector<KV>{{true, "X-Bad", "a\r\nX-Injected: 1"}};
       },
       "invalid header field value for \"X-Bad\"", echo},
      {"header name with a blank",
       [](model::Request& r) {
         r.Headers = std::vector<KV>{{true, "bad name", "1"}};
       },
       "invalid header field name \"bad name\"", echo},
      {"scheme other than http", [](model::Request& r) { r.URL = "ftp://127.0.0.1/x"; },
       "unsupported protocol scheme \"ftp\"", "ftp://127.0.0.1/x"},
      {"connection refused", [&](model::Request& r) { r.URL = refused; }, "failed to connect to 127.0.0.1 port",
       refused, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = plain_->requests();
    model::Request req = get(echo);
    c.prepare(req);
    // Twice: a failure is never cached.
    for (int i = 0; i < 2; ++i) {
      auto resp = run(req);
      if (c.prefixOnly) {
        EXPECT_TRUE(resp.Error.starts_with(c.error)) << resp.Error;
      } else {
        EXPECT_EQ(resp.Error, c.error);
      }
      EXPECT_EQ(resp.URL, c.url);
      // The method is reported as given when it was rejected. In every other case the empty method
      // is reported as GET.
      EXPECT_EQ(resp.Method, req.Method == " GET" ? " GET" : "GET");
      expectFailureShape(resp);
    }
    EXPECT_EQ(plain_->requests(), before) << "nothing reached the server";
  }
}

// Each case records the error, status, redirect list and total number of server requests. For
// /redirect?n=2 the chain is n=2 to n=1 to n=0, which is three requests and two recorded
// redirects. A limit of N stops with an error after N requests: n=5 with limit 3 makes 3 requests,
// and limit 1 makes only the first.
TEST_F(EngineTest, Redirects) {
  struct Case {
    std::string name;
    std::string path;
    bool follow;
    int64_t maxRedirects;
    int64_t status;
    std::string error;
    model::List<std::string> redirects;
    int requests;
  };
  auto at = [](std::string path) { return plain_->url(path); };
  const std::vector<Case> cases = {
      {"followed chain", "/redirect?n=2", true, 0, 200, "",
       std::vector<std::string>{at("/redirect?n=1&code=302"), at("/redirect?n=0&code=302")}, 3},
      {"limit 3 over five redirects", "/redirect?n=5", true, 3, 0, "stopped after 3 redirects", std::nullopt, 3},
      {"limit 1 follows none", "/redirect?n=1&code=307", true, 1, 0, "stopped after 1 redirects", std::nullopt, 1},
      {"not followed", "/redirect?n=1", false, 0, 302, "", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Request req = get(at(c.path));
    req.Settings.FollowRedirects = c.follow;
    req.Settings.MaxRedirects = c.maxRedirects;
    const int before = plain_->requests();
    auto resp = run(req);
    EXPECT_EQ(resp.Error, c.error);
    EXPECT_EQ(resp.Status, c.status);
    EXPECT_EQ(resp.Redirects, c.redirects);
    // resp.URL always stays the URL first asked for, never the last one in the chain.
    EXPECT_EQ(resp.URL, at(c.path));
    EXPECT_EQ(plain_->requests() - before, c.requests);
    // Only the not-followed case ends at 302. Its relative Location and body come back as the
    // final response.
    if (c.status == 302) {
      EXPECT_EQ(header(resp, "Location"), "/redirect?n=0&code=302");
      EXPECT_EQ(resp.BodyText, "moved");
    }
  }
}

// Shows how a followed redirect treats the method and body. Codes 301, 302 and 303 become a GET
// with no body and no Content-Type. Codes 307 and 308 repeat the method, the body and its type. A
// binary body is sent again from the file.
TEST_F(EngineTest, RedirectMethodAndBody) {
  testing_support::TempDir dir;
  std::ofstream(dir / "f.bin", std::ios::binary) << "file body";
  struct Case {
    int code;
    std::string method;
    std::string mode;  // "raw" or "binary"
    std::string wantMethod;
    std::string wantBody;
    std::string wantContentType;  // "" for none
  };
  const std::vector<Case> cases = {
      {301, "POST", "raw", "GET", "", ""},
      {302, "PUT", "raw", "GET", "", ""},
      {303, "POST", "raw", "GET", "", ""},
      {307, "POST", "raw", "POST", "payload", "text/plain"},
      {308, "PATCH", "raw", "PATCH", "payload", "text/plain"},
      {307, "PUT", "binary", "PUT", "file body", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.method + " " + c.mode);
    model::Request req = get(plain_->url("/redirect?n=1&code=" + std::to_string(c.code)));
    req.Method = c.method;
    req.Settings.FollowRedirects = true;
    req.Body.Mode = c.mode;
    // Raw and BinaryPath are both set on every case; Mode alone decides which of them is sent.
    req.Body.Raw = "payload";
    req.Body.BinaryPath = dir / "f.bin";
    auto resp = run(req);
    ASSERT_EQ(resp.Error, "");
    // resp.Method reports the method asked for, even when the redirect changed what was sent.
    EXPECT_EQ(resp.Method, c.method);
    Echo e = echoOf(resp);
    EXPECT_EQ(e.method, c.wantMethod);
    EXPECT_EQ(e.body, c.wantBody);
    auto types = e.values("Content-Type");
    EXPECT_EQ(types.empty() ? "" : types[0], c.wantContentType);
  }
}

TEST_F(EngineTest, CredentialsStayWithTheirHost) {
  struct Case {
    std::string host;
    bool keeps;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1", true}, {"localhost", false}}) {
    SCOPED_TRACE(c.host);
    FormValues q{{"code", {"302"}}, {"location", {plain_->url("/echo", c.host)}}};
    model::Request req = get(plain_->url("/to?" + encodeForm(q)));
    req.Settings.FollowRedirects = true;
    req.Auth.Type = "bearer";
    req.Auth.BearerToken = "secret";
    req.Headers = std::vector<KV>{{true, "cookie", "c=1"}, {true, "X-Keep", "1"}};
    auto resp = run(req);
    ASSERT_EQ(resp.Error, "");
    Echo e = echoOf(resp);
    EXPECT_EQ(e.values("Authorization").size(), c.keeps ? 1u : 0u);
    EXPECT_EQ(e.values("Cookie").size(), c.keeps ? 1u : 0u);
    EXPECT_EQ(e.values("X-Keep"), Strings{"1"});
  }
}

TEST_F(EngineTest, DeadlineWhileWaitingForTheAnswer) {
  auto resp = run(silent(300));
  EXPECT_EQ(resp.Error, "request timed out");
  expectFailureShape(resp);
  EXPECT_EQ(resp.URL, plain_->url("/silent"));
  // The upper bound shows the deadline, not some longer wait, ended the call.
  EXPECT_GE(resp.Timings.TotalMs, 300);
  EXPECT_LT(resp.Timings.TotalMs, 5000);
}

TEST_F(EngineTest, CancelWhileWaitingForTheAnswer) {
  const int before = plain_->requests();
  auto pending = std::async(std::launch::async, [&] { return run(silent(0), "to-cancel"); });
  // Waits until the request has reached the server, so the cancellation hits the wait for an
  // answer rather than the connect or send.
  ASSERT_TRUE(plain_->waitForRequests(before + 1));
  engine_.Cancel("to-cancel");
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto resp = pending.get();
  EXPECT_EQ(resp.Error, "request cancelled");
  expectFailureShape(resp);
  EXPECT_LT(resp.Timings.TotalMs, 10000) << "far from the 30 s deadline";
}

TEST_F(EngineTest, CancelAllEndsEveryExecution) {
  const int before = plain_->requests();
  auto a = std::async(std::launch::async, [&] { return run(silent(0), "all-a"); });
  auto b = std::async(std::launch::async, [&] { return run(silent(0), "all-b"); });
  ASSERT_TRUE(plain_->waitForRequests(before + 2));
  engine_.CancelAll();
  for (auto* f : {&a, &b}) {
    ASSERT_EQ(f->wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f->get().Error, "request cancelled");
  }
  EXPECT_EQ(run(get(plain_->url("/echo")), "after").Error, "") << "later executions run as usual";
}

// A second execution under the id of one still running takes over the id;
// the first one ending must not make the second one uncancellable.
TEST_F(EngineTest, ReusedIdStaysCancellable) {
  const int before = plain_->requests();
  // The first execution has a 500 ms deadline. The second has none, so only a cancellation can end
  // it.
  auto first = std::async(std::launch::async, [&] { return run(silent(500), "same"); });
  ASSERT_TRUE(plain_->waitForRequests(before + 1));
  auto second = std::async(std::launch::async, [&] { return run(silent(0), "same"); });
  ASSERT_TRUE(plain_->waitForRequests(before + 2));
  // A cancellation for an ID that is not running must reach neither execution.
  engine_.Cancel("someone-else");

  EXPECT_EQ(first.get().Error, "request timed out");
  // By now the first execution has finished. Cancelling "same" must still reach the second one,
  // which took over the ID.
  engine_.Cancel("same");
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(second.get().Error, "request cancelled");
}

TEST_F(EngineTest, InterruptedWhileReadingTheBody) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "deadline");
    // The results below show that /stall sends a head declaring 1000000 bytes, then the 7 bytes
    // "partial", and then stops sending.
    model::Request req = get(plain_->url("/stall"));
    req.Settings.TimeoutMs = cancel ? 0 : 300;
    const int before = plain_->partialBodies();
    auto pending = std::async(std::launch::async, [&] { return run(req, "stalled"); });
    if (cancel) {
      // Waits until the partial body has been read, so the cancellation lands while the body is
      // being read.
      ASSERT_TRUE(plain_->waitForPartialBodiesRead(before + 1));
      engine_.Cancel("stalled");
    }
    auto resp = pending.get();
    // Interruption during the body keeps the status, the head, the bytes already read and the TTFB
    // time. Only Error marks the result as incomplete.
    EXPECT_EQ(resp.Error,
              cancel ? "response body read incomplete: cancelled" : "response body read incomplete: deadline exceeded");
    EXPECT_EQ(resp.Status, 200);
    EXPECT_EQ(header(resp, "Content-Length"), "1000000");
    EXPECT_EQ(resp.BodyText, "partial");
    EXPECT_EQ(resp.Size, 7);
    EXPECT_GT(resp.Timings.TTFBMs, 0);
  }
}

TEST_F(EngineTest, BodyCapture) {
  struct Case {
    std::string path;
    int64_t size;
    bool truncated;
    bool isText;
    size_t textSize;
  };
  // At most 67108864 bytes of a body are kept; one byte more sets BodyTruncated, and Size counts
  // the kept bytes. BodyText holds at most 8388608 bytes. At 8388609 text bytes, Size is 8388609
  // but BodyText is cut to 8388608 and the body is marked truncated.
  const std::vector<Case> cases = {
      {"/bytes?n=67108864&fill=binary", 67108864, false, false, 0},
      {"/bytes?n=67108865&fill=binary", 67108864, true, false, 0},
      {"/bytes?n=8388608", 8388608, false, true, 8388608},
      {"/bytes?n=8388609", 8388609, true, true, 8388608},
      {"/image", 18, false, false, 0},
      {"/json", 21, false, true, 21},
      {"/empty", 0, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resp = run(get(plain_->url(c.path)));
    ASSERT_EQ(resp.Error, "");
    EXPECT_EQ(resp.Size, c.size);
    EXPECT_EQ(resp.BodyTruncated, c.truncated);
    EXPECT_EQ(resp.BodyIsText, c.isText);
    EXPECT_EQ(resp.BodyText.size(), c.textSize);
    auto decoded = base64Decode(resp.BodyBase64);
    ASSERT_TRUE(decoded.has_value());
    // The Base64 form always carries exactly Size bytes, including when the text form is cut
    // short.
    EXPECT_EQ(static_cast<int64_t>(decoded->size()), c.size) << "Base64 covers every byte kept";
    if (c.isText) {
      EXPECT_EQ(resp.BodyText, decoded->substr(0, c.textSize));
    }
  }
}

// When the engine asks for gzip by default, it decodes the body and drops Content-Encoding and
// Content-Length from the reported head. When the user writes accept-encoding, the compressed
// bytes and their headers are kept as received.
TEST_F(EngineTest, GzipOnlyWhenTheClientAskedForIt) {
  auto decoded = run(get(plain_->url("/gzip")));
  ASSERT_EQ(decoded.Error, "");
  EXPECT_EQ(decoded.BodyText, BeastServer::gzipText());
  EXPECT_EQ(header(decoded, "Content-Encoding"), "<absent>");
  EXPECT_EQ(header(decoded, "Content-Length"), "<absent>");
  EXPECT_EQ(header(decoded, "Content-Type"), "text/plain");

  model::Request own = get(plain_->url("/gzip"));
  own.Headers = std::vector<KV>{{true, "accept-encoding", "gzip"}};
  auto raw = run(own);
  ASSERT_EQ(raw.Error, "");
  EXPECT_FALSE(raw.BodyIsText);
  EXPECT_EQ(header(raw, "Content-Encoding"), "gzip");
  EXPECT_EQ(header(raw, "Content-Length"), std::to_string(raw.Size));
  EXPECT_LT(raw.Size, static_cast<int64_t>(BeastServer::gzipText().size()));
}

TEST_F(EngineTest, ReusedConnectionHasNoSetUpPhases) {
  for (BeastServer* server : {plain_.get(), tls_.get()}) {
    const bool tls = server == tls_.get();
    SCOPED_TRACE(tls ? "https" : "http");
    model::Request req = get(server->url("/echo"));
    // Set for both servers. The plain request ignores it, and the TLS server's certificate does
    // not pass verification without it, as CertificateVerification shows.
    req.Settings.InsecureSkipVerify = true;
    const int before = server->connections();
    auto first = run(req);
    auto second = run(req);
    ASSERT_EQ(first.Error, "");
    ASSERT_EQ(second.Error, "");
    // Two requests made only one new connection, so the second reused the first one.
    EXPECT_EQ(server->connections() - before, 1);

    // With an IP literal in the URL there is no DNS phase to time.
    EXPECT_EQ(first.Timings.DNSMs, 0) << "an address needs no lookup";
    EXPECT_GT(first.Timings.ConnectMs, 0);
    EXPECT_EQ(first.Timings.TLSMs > 0, tls);
    // A reused connection does no connect or TLS handshake, so those phases read 0.
    EXPECT_EQ(second.Timings.ConnectMs, 0);
    EXPECT_EQ(second.Timings.TLSMs, 0);
    EXPECT_EQ(second.TLS.has_value(), tls) << "still described on a reused connection";
    for (const auto& r : {first, second}) {
      EXPECT_GT(r.Timings.TTFBMs, 0);
      EXPECT_GE(r.Timings.TotalMs, r.Timings.TTFBMs);
      EXPECT_EQ(r.RemoteAddr, "127.0.0.1:" + std::to_string(server->port()));
    }
  }
}

TEST_F(EngineTest, CertificateVerification) {
  model::Request req = get(tls_->url("/echo"));
  auto rejected = run(req);
  // With verification on, the server's certificate is refused before any response, and the error
  // text mentions the certificate.
  EXPECT_NE(rejected.Error.find("certificate"), std::string::npos) << rejected.Error;
  expectFailureShape(rejected);

  req.Settings.InsecureSkipVerify = true;
  auto accepted = run(req);
  ASSERT_EQ(accepted.Error, "");
  ASSERT_TRUE(accepted.TLS.has_value());
  EXPECT_EQ(accepted.Proto, "HTTP/1.1");
  EXPECT_EQ(accepted.TLS->Version, "TLS 1.3");
  // The three cipher suites defined for TLS 1.3; any one of them may be negotiated.
  const Strings tls13 = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256"};
  EXPECT_NE(std::find(tls13.begin(), tls13.end(), accepted.TLS->CipherSuite), tls13.end()) << accepted.TLS->CipherSuite;
  // Subject and issuer are the same name.
  EXPECT_EQ(accepted.TLS->Subject, "quorbel-test");
  EXPECT_EQ(accepted.TLS->Issuer, "quorbel-test");
  // Integer division by 86400 seconds truncates the remaining validity to whole days, so either 29
  // or 30 is accepted depending on how much of it has passed.
  const int64_t days = (accepted.TLS->NotAfter.seconds - Time::now().seconds) / 86400;
  EXPECT_TRUE(days == 29 || days == 30) << days;
  EXPECT_EQ(accepted.TLS->NotAfter.offset, 0);
}

// /raw answers with a head chosen by its name. Each check compares the parsed status, reason,
// protocol and full header list. Duplicate Set-Cookie lines are both kept, the double space in
// "Custom  Reason" is kept, and an empty reason stays empty.
TEST_F(EngineTest, ResponseHead) {
  struct Case {
    std::string name;
    int64_t status;
    std::string statusText;
    std::string proto;
    std::vector<KV> headers;
  };
  const std::vector<Case> cases = {
      {"headers",
       200,
       "OK",
       "HTTP/1.1",
       {{true, "Content-Length", "2"},
        {true, "Set-Cookie", "a=1"},
        {true, "Set-Cookie", "b=2"},
        {true, "X-Alpha", "1"},
        {true, "X-Spaced", "padded value"},
        {true, "X-Zeta", "z"}}},
      {"reason", 299, "Custom  Reason", "HTTP/1.1", {{true, "Content-Length", "0"}}},
      {"noreason", 200, "", "HTTP/1.1", {{true, "Content-Length", "0"}}},
      {"http10", 200, "OK", "HTTP/1.0", {{true, "Content-Length", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = run(get(plain_->url("/raw?name=" + c.name)));
    ASSERT_EQ(resp.Error, "");
    EXPECT_EQ(resp.Status, c.status);
    EXPECT_EQ(resp.StatusText, c.statusText);
    EXPECT_EQ(resp.Proto, c.proto);
    EXPECT_EQ(resp.Headers, c.headers);
    EXPECT_FALSE(resp.TLS.has_value());
  }
}

// Established client connections to 127.0.0.1:port, from /proc/net/tcp.
int clientConnections(uint16_t port) {
  // The Linux IPv4 socket table. After the title line, each row begins with slot, local address,
  // remote address and state, with addresses as hex IP:port.
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // column titles
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    // State "01" means established. Only the remote port is matched, so the engine's outgoing
    // sockets are counted and the server's accepted sockets, whose local port is the server port,
    // are not.
    if (state == "01" && std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16) == port) ++n;
  }
  return n;
}

TEST(IdleConnections, CloseAfterTheIdleTimeoutInEveryTransport) {
  BeastServer server(false);
  // The engine is built with a 300 ms idle timeout for kept connections.
  Engine engine(std::chrono::milliseconds(300));
  // Two transports (the TLS switch is part of the key), each used once.
  for (bool insecure : {false, true}) {
    model::Request r;
    r.URL = server.url("/echo");
    r.Settings.InsecureSkipVerify = insecure;
    ASSERT_EQ(engine.Do("idle", r).Error, "");
  }
  // Two connections stay open, one for each transport, after the two requests.
  ASSERT_EQ(clientConnections(server.port()), 2);
  // The result of the wait is not checked; the EXPECT that follows makes the real check once the
  // wait ends.
  testing_support::eventually([&] { return clientConnections(server.port()) == 0; });
  EXPECT_EQ(clientConnections(server.port()), 0);
}

TEST_F(EngineTest, OversizedResponseHeader) {
  // A single oversized header line and a large number of headers give the same error, with no
  // status or head reported.
  for (const std::string name : {"bigheader", "manyheaders"}) {
    SCOPED_TRACE(name);
    auto resp = run(get(plain_->url("/raw?name=" + name)));
    EXPECT_EQ(resp.Error, "response header too large");
    expectFailureShape(resp);
  }
}

TEST_F(EngineTest, ASlowExecutionHoldsUpNoOther) {
  const int before = plain_->requests();
  // The slow execution must have reached the server before the quick one starts, so the two
  // overlap.
  auto slow = std::async(std::launch::async, [&] { return run(get(plain_->url("/slow?ms=1500")), "slow"); });
  ASSERT_TRUE(plain_->waitForRequests(before + 1));
  auto quick = run(get(plain_->url("/echo")), "quick");
  EXPECT_EQ(quick.Error, "");
  // The quick request finished while the slow one, which takes 1500 ms, was still running.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(slow.get().BodyText, "done");
}

}  // namespace
}  // namespace quorbel::httpx

/*
 * Exercises the web API's HTTP server end to end through the ServerTest fixture, whose start()
 * runs a server on port_ over the temporary workspace tmp_. It also unit-checks the error
 * envelope, the router's path wildcards, and HttpServer's concurrency, shutdown and listen errors
 * with a handler owned by the test. Requests go either through request(), a one-shot helper, or
 * through Conn, which writes raw bytes so tests can send duplicate headers, pipelined requests or
 * partial bodies. Most cases call expectCORS, so CORS headers are expected on success, errors and
 * refusals alike. The HttpServer tests call Listen before Serve on its own thread, and Shutdown
 * before joining that thread.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "support/client.h"
#include "support/gate.h"
#include "support/tempdir.h"
#include "webapi/envelope.h"
#include "webapi/fixture.h"
#include "webapi/http_server.h"

using namespace quorbel;
using namespace quorbel::webapi;
using testing_support::Conn;
using testing_support::request;
using testing_support::TempDir;

using testing_support::ServerTest;

// Both answers are JSON with a trailing newline, and meta reports the workspace root the fixture
// opened.
TEST_F(ServerTest, HealthAndMeta) {
  start();
  auto r = request(port_, "GET", "/api/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  expectCORS(r);

  r = request(port_, "GET", "/api/meta");
  // The root goes through json::encode, so its quoting and escaping must match the server's output
  // exactly.
  EXPECT_EQ(r.body, "{\"workspaceRoot\":" + json::encode(tmp_.path()) + "}\n");
}

// Requests that match no route: an unknown path or a trailing slash gets 404, a known path with a
// wrong method gets 405 naming the allowed methods, and OPTIONS gets 204 on any path, even an
// unknown one.
TEST_F(ServerTest, RouterAnswersOutsideTheTable) {
  start();
  struct Case {
    std::string method, path;
    int status;
    std::string body, allow;
  } cases[] = {
      {"GET", "/api/nothing", 404, "404 page not found\n", ""},
      {"GET", "/api/health/", 404, "404 page not found\n", ""},
      {"POST", "/api/health", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"DELETE", "/api/meta", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"OPTIONS", "/api/health", 204, "", ""},
      {"OPTIONS", "/no/such/path", 204, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = request(port_, c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // An empty allow in a case is compared as the empty string, so only 405 answers may carry a
    // nonempty Allow.
    EXPECT_EQ(r.header("Allow"), c.allow);
    expectCORS(r);
    // A preflight answer has no body, so it must not claim a content type either.
    if (c.status == 204) {
      EXPECT_FALSE(r.hasHeader("Content-Type"));
    }
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }

  // HEAD gets GET's headers without the body: 16 is the length of the health body, 15 characters
  // of JSON plus the newline.
  auto head = request(port_, "HEAD", "/api/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "16");
  EXPECT_EQ(head.body, "");
}

TEST_F(ServerTest, OriginAndHostChecks) {
  start({.allowedOrigins = {"https://app.example"}, .allowedHosts = {"quorbel.internal"}});
  struct Case {
    std::string header, value;
    int status;
    std::string body;
  } cases[] = {
      {"Origin", "http://localhost:5173", 200, ""},
      {"Origin", "http://app.localhost", 200, ""},
      {"Origin", "http://127.0.0.2:3000", 200, ""},
      {"Origin", "http://[::1]:3000", 200, ""},
      {"Origin", "tauri://localhost", 200, ""},
      {"Origin", "https://APP.example", 200, ""},
      {"Origin", "https://evil.example", 403, "{\"error\":\"origin not allowed\"}\n"},
      {"Origin", "http://localhost.evil.example", 403, "{\"error\":\"origin not allowed\"}\n"},
      {"Origin", "null", 403, "{\"error\":\"origin not allowed\"}\n"},
      {"Host", "localhost:8080", 200, ""},
      {"Host", "10.1.2.3:8080", 200, ""},
      {"Host", "[::1]:8080", 200, ""},
      {"Host", "Quorbel.Internal:8080", 200, ""},
      {"Host", "rebound.example:8080", 403, "{\"error\":\"host not allowed\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + ": " + c.value);
    Conn conn(port_);
    std::string host = c.header == "Host" ? c.value : "127.0.0.1";
    std::string extra = c.header == "Origin" ? "Origin: " + c.value + "\r\n" : "";
    // A fresh connection per case, asking to close, so no case's answer can leak into the next.
    conn.send("GET /api/health HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n");
    auto r = conn.read();
    EXPECT_EQ(r.status, c.status);
    // The table leaves the 200 bodies empty, so bodies are compared only for refusals.
    if (c.status == 403) {
      EXPECT_EQ(r.body, c.body);
    }
    // CORS headers appear even on a 403, so the browser can read the refusal.
    expectCORS(r);
  }
  // Preflights are checked too.
  Conn conn(port_);
  // A 403 here instead of 204 shows the origin check runs before the router answers OPTIONS.
  conn.send("OPTIONS /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n\r\n");
  EXPECT_EQ(conn.read().status, 403);
}

// The guards read the first Host and Origin: a second one, which another
// reader might take instead, is refused before them.
TEST_F(ServerTest, DuplicateHostOrOriginIs400) {
  // Duplicates are caught whatever the case of the header name ("host", "ORIGIN") and even when
  // both values are equal or the first one is foreign.
  start();
  struct Case {
    const char* name;
    std::string fields;
    int status;
    std::string body;
  } cases[] = {
      {"two hosts, the second foreign", "Host: 127.0.0.1\r\nHost: rebound.example\r\n", 400,
       "{\"error\":\"duplicate Host header\"}\n"},
      {"two equal hosts", "Host: localhost\r\nhost: localhost\r\n", 400, "{\"error\":\"duplicate Host header\"}\n"},
      {"two hosts, the first foreign", "Host: rebound.example\r\nHost: 127.0.0.1\r\n", 400,
       "{\"error\":\"duplicate Host header\"}\n"},
      {"two origins, the second foreign",
       "Host: 127.0.0.1\r\nOrigin: http://localhost\r\nOrigin: https://evil.example\r\n", 400,
       "{\"error\":\"duplicate Origin header\"}\n"},
      {"two equal origins", "Host: 127.0.0.1\r\nOrigin: http://localhost\r\nORIGIN: http://localhost\r\n", 400,
       "{\"error\":\"duplicate Origin header\"}\n"},
      {"one of each", "Host: 127.0.0.1\r\nOrigin: http://localhost\r\n", 200, "{\"status\":\"ok\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(port_);
    conn.send("GET /api/health HTTP/1.1\r\n" + c.fields + "Connection: close\r\n\r\n");
    auto r = conn.read();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    expectCORS(r);
  }
  // Preflights are checked too.
  Conn conn(port_);
  conn.send(
      "OPTIONS /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost\r\nOrigin: "
      "https://evil.example\r\n\r\n");
  // The duplicate check also comes before the preflight's 204.
  EXPECT_EQ(conn.read().status, 400);
}

TEST_F(ServerTest, EveryOriginWhenListedAsStar) {
  // A "*" entry admits every origin; no extra hosts are listed.
  start({.allowedOrigins = {"*"}, .allowedHosts = {}});
  auto r = request(port_, "GET", "/api/health", "", {{"Origin", "https://anything.example"}});
  EXPECT_EQ(r.status, 200);
}

// Two requests in one write are answered in order on one connection, which then stays open for a
// third, since none asks to close.
TEST_F(ServerTest, KeepAliveAndPipelining) {
  start();
  Conn c(port_);
  c.send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /api/meta HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(c.read().body, "{\"status\":\"ok\"}\n");
  EXPECT_NE(c.read().body.find("workspaceRoot"), std::string::npos);
  c.send("GET /api/nothing HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(c.read().status, 404);
}

TEST_F(ServerTest, MalformedSettingsGiveDefaultsAndStayUntouched) {
  // Truncated JSON, so the settings cannot be parsed.
  std::ofstream(tmp_ / "settings.json") << "{\"theme\":\"light\",";
  start();
  // Unreadable settings fall back to the defaults, and the file is not rewritten with them, as the
  // next lines check.
  auto s = backend_->state.settings();
  EXPECT_EQ(s, store::DefaultSettings());
  std::ifstream in(tmp_ / "settings.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{\"theme\":\"light\",");
}

TEST(Envelope, ErrorTextIsHTMLEscaped) {
  ApiResponse res;
  writeError(res, 500, Error{"a & <b>"});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "{\"error\":\"a \\u0026 \\u003cb\\u003e\"}\n");
  EXPECT_EQ(res.header("Content-Type"), "application/json");
}

// {id} matches exactly one nonempty segment and is percent-decoded only after matching, so %2F
// yields a slash inside the value; a trailing slash or an extra segment gives 404, and the bare
// path reaches its own route.
TEST(Router, WildcardsTakeOneDecodedSegment) {
  Router r;
  std::string got;
  r.add({"DELETE", "/api/history/{id}", [&](ApiRequest& q, ApiResponse&) { got = q.param("id"); }});
  r.add({"DELETE", "/api/history", [&](ApiRequest&, ApiResponse&) { got = "<all>"; }});
  struct Case {
    std::string path;
    int status;
    std::string id;
  } cases[] = {
      {"/api/history/abc", 200, "abc"}, {"/api/history/a%2Fb%20c", 200, "a/b c"},
      {"/api/history", 200, "<all>"},   {"/api/history/", 404, ""},
      {"/api/history/a/b", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    got.clear();
    ApiRequest q;
    q.method = "DELETE";
    q.path = c.path;
    ApiResponse res;
    // serve is called directly, with no HTTP server; a handler that sets no status leaves 200.
    r.serve(q, res);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(got, c.id);
  }
}

// A handler of the test's own, to hold a request open as long as it likes.
namespace {

class GateHandler : public RequestHandler {
 public:
  Plan plan(std::string_view, std::string_view path) const override { return {path == "/fast", 0}; }
  // /slow blocks in gate.pass() until the test opens the gate, then echoes its body; every other
  // path answers "fast" at once.
  void serve(ApiRequest& req, ApiResponse& res) override {
    if (req.path == "/slow") {
      gate.pass();
      res.body = "slow done:" + req.body;
      return;
    }
    res.body = "fast";
  }

  // The tests call waitFor(n) before acting on blocked requests and open() to let the slow
  // handlers return.
  testing_support::Gate gate;
};

}  // namespace

TEST(HttpServer, ASlowHandlerHoldsUpNoOtherRequest) {
  GateHandler h;
  // Port 0 lets the system choose a free port; Port() reports it after Listen.
  HttpServer http({.address = "127.0.0.1:0"}, h);
  ASSERT_TRUE(http.Listen());
  std::thread serving([&] { http.Serve(); });

  std::vector<std::future<testing_support::HttpResult>> slow;
  for (int i = 0; i < 4; ++i)
    slow.push_back(std::async(std::launch::async, [&] { return request(http.Port(), "POST", "/slow", "x"); }));
  // All four slow requests must be inside the handler first, so the fast answers below prove they
  // were not held up.
  h.gate.waitFor(4);
  // Every slow handler is still blocked while these are answered.
  EXPECT_EQ(request(http.Port(), "GET", "/fast").body, "fast");
  EXPECT_EQ(request(http.Port(), "GET", "/other").body, "fast");
  h.gate.open();
  for (auto& f : slow) EXPECT_EQ(f.get().body, "slow done:x");

  // Shutdown succeeds once every request has finished within two seconds.
  EXPECT_TRUE(http.Shutdown(std::chrono::seconds(2)));
  serving.join();
}

TEST(HttpServer, ShutdownLetsRequestsInProgressFinish) {
  GateHandler h;
  HttpServer http({.address = "127.0.0.1:0"}, h);
  ASSERT_TRUE(http.Listen());
  std::thread serving([&] { http.Serve(); });
  uint16_t port = http.Port();

  // Shutdown closes a connection that has sent nothing, rather than waiting for it.
  Conn idle(port);  // connected, has sent nothing: closed at once
  Conn sending(port);
  // Content-Length says 6 but only 3 bytes go, so this request is still receiving its body when
  // shutdown begins.
  sending.send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nabc");
  Conn blocked(port);
  blocked.send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nz");
  h.gate.waitFor(1);

  auto done = std::async(std::launch::async, [&] { return http.Shutdown(std::chrono::seconds(10)); });
  serving.join();  // Serve returns as soon as shutdown begins
  EXPECT_TRUE(idle.closedByPeer());

  // The last 3 bytes complete the body; only then does this handler reach the gate, hence
  // waitFor(2).
  sending.send("def");  // the body ends after shutdown began
  h.gate.waitFor(2);
  h.gate.open();
  auto r1 = sending.read();
  EXPECT_EQ(r1.body, "slow done:abcdef");
  // Answers given during shutdown say Connection: close.
  EXPECT_EQ(r1.header("Connection"), "close");
  EXPECT_EQ(blocked.read().body, "slow done:z");
  // Shutdown reports success after both requests have finished.
  EXPECT_TRUE(done.get().has_value());
}

TEST(HttpServer, ShutdownGivesUpAfterTheGracePeriod) {
  GateHandler h;
  HttpServer http({.address = "127.0.0.1:0"}, h);
  ASSERT_TRUE(http.Listen());
  std::thread serving([&] { http.Serve(); });
  Conn c(http.Port());
  c.send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nz");
  h.gate.waitFor(1);
  // A 50 ms grace period with a handler still blocked gives an error; the request still completes
  // once the gate opens.
  auto st = http.Shutdown(std::chrono::milliseconds(50));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "requests still in progress after the grace period");
  h.gate.open();
  serving.join();
  EXPECT_EQ(c.read().body, "slow done:z");
}

// Each Listen error starts with "listen on <address>: " and then the reason.
TEST(HttpServer, ListenFailsOnATakenOrUnusableAddress) {
  GateHandler h;
  HttpServer a({.address = "127.0.0.1:0"}, h);
  ASSERT_TRUE(a.Listen());
  const std::string taken = "127.0.0.1:" + std::to_string(a.Port());
  struct Case {
    std::string address, want;
  } cases[] = {
      {taken, "listen on " + taken + ": bind: "},
      {"127.0.0.1", "listen on 127.0.0.1: no port (host:port, e.g. 127.0.0.1:8080)"},
      {"127.0.0.1:", "listen on 127.0.0.1:: no port (host:port, e.g. 127.0.0.1:8080)"},
      {"127.0.0.1:80x", "listen on 127.0.0.1:80x: port is not a number from 0 to 65535"},
      {"127.0.0.1:65536", "listen on 127.0.0.1:65536: port is not a number from 0 to 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    HttpServer b({.address = c.address}, h);
    auto st = b.Listen();
    ASSERT_FALSE(st.has_value());
    // Only the prefix is compared, since the bind failure ends with the system's own error text.
    EXPECT_EQ(st.error().message.substr(0, c.want.size()), c.want);
  }
}

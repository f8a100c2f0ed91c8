// The listener's limits and barriers: header and body sizes, slow bodies,
// the connection cap, handlers that throw, and the origin guard.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/client.h"
#include "support/eventually.h"
#include "support/gate.h"
#include "webapi/fixture.h"
#include "webapi/http_server.h"
#include "webapi/limits.h"
#include "webapi/worker_pool.h"

using namespace quorbel::webapi;
using namespace std::chrono_literals;
using testing_support::Conn;
using testing_support::eventually;
using testing_support::request;

namespace {

// Echoes the body; /throw throws, /gate waits until opened. Every path but
// /inline runs on a worker.
class TestHandler : public RequestHandler {
 public:
  Plan plan(std::string_view, std::string_view path) const override {
    return {.runsInline = path.starts_with("/inline")};
  }
  void serve(ApiRequest& req, ApiResponse& res) override {
    if (req.path.ends_with("/throw")) throw std::runtime_error("boom");
    if (req.path.ends_with("/throw-int")) throw 7;
    if (req.path == "/gate") gate.pass();
    res.body = "got:" + req.body;
  }

  testing_support::Gate gate;
};

class Listener : public ::testing::Test {
 protected:
  void start(HttpServer::Options opts = {}) {
    opts.address = "127.0.0.1:0";
    http_ = std::make_unique<HttpServer>(opts, handler_);
    ASSERT_TRUE(http_->Listen());
    serving_ = std::thread([this] { http_->Serve(); });
    port_ = http_->Port();
  }
  void TearDown() override {
    handler_.gate.open();
    if (!http_) return;
    (void)http_->Shutdown(2s);
    serving_.join();
  }
  testing_support::HttpResult get(const std::string& path) { return request(port_, "GET", path); }

  TestHandler handler_;
  std::unique_ptr<HttpServer> http_;
  std::thread serving_;
  uint16_t port_ = 0;
};

}  // namespace

TEST_F(Listener, HeadersOverTheLimitAre431AndTheServerGoesOn) {
  start();
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "X-H" + std::to_string(i) + ": " + std::string(30, 'v') + "\r\n";
  struct Case {
    const char* name;
    std::string fields;
    int status;
  } cases[] = {
      // A field of 65535 bytes once threw out of the header parser.
      {"long value", "X-Pad: " + std::string(65535, 'a') + "\r\n", 431},
      {"long name", std::string(65535, 'n') + ": x\r\n", 431},
      {"many fields", many, 431},
      {"just under the limit", "X-Pad: " + std::string(kMaxHeaderBytes - 100, 'a') + "\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(port_);
    conn.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.fields + "\r\n");
    auto r = conn.read();
    EXPECT_EQ(r.status, c.status);
    if (c.status == 431) {
      EXPECT_EQ(r.body, "{\"error\":\"request header too large\"}\n");
      EXPECT_EQ(r.header("Connection"), "close");
    }
    EXPECT_EQ(get("/x").body, "got:");
  }
}

// Answers written by the worker that made them and by the I/O thread (the
// large one) arrive whole and in order on one connection of pipelined
// requests, read through a small window.
TEST_F(Listener, PipelinedAnswersArriveWholeAndInOrder) {
  start();
  Conn conn(port_, 4096);
  const size_t sizes[] = {10, 60000, 2000000, 60000, 5};
  std::string requests;
  for (size_t i = 0; i < std::size(sizes); ++i)
    requests += "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(sizes[i]) + "\r\n\r\n" +
                std::string(sizes[i], static_cast<char>('a' + i));
  // Sent while the answers are read: either side alone would fill its window.
  std::thread sender([&] { conn.send(requests); });
  for (size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(sizes[i]);
    auto r = conn.read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "got:" + std::string(sizes[i], static_cast<char>('a' + i)));
  }
  sender.join();
}

TEST_F(Listener, AThrowingHandlerAnswers500) {
  start();
  for (const char* path : {"/throw", "/throw-int", "/inline/throw", "/inline/throw-int"}) {
    SCOPED_TRACE(path);
    auto r = get(path);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"error\":\"internal server error\"}\n");
  }
  EXPECT_EQ(get("/inline").body, "got:");
  EXPECT_TRUE(http_->Shutdown(2s));  // no request was left counted as running
  serving_.join();
  http_.reset();
}

TEST_F(Listener, ABodyThatStopsArrivingIs408) {
  start({.address = "", .bodyIdleTimeout = 200ms});
  Conn c(port_);
  c.send("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc");
  auto r = c.read();
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.body, "{\"error\":\"request body timeout\"}\n");
  EXPECT_TRUE(c.closedByPeer());
  // A body sent in time is not affected.
  EXPECT_EQ(request(port_, "POST", "/x", "0123456789").body, "got:0123456789");
}

TEST_F(Listener, ConnectionsOverTheCapAndReserveAreClosedAtOnce) {
  start({.address = "", .maxConnections = 1, .reserveConnections = 1});
  // Connected, with their first request still to come: both count, and
  // neither gives its place up.
  auto a = std::make_unique<Conn>(port_);
  Conn b(port_);
  Conn over(port_);
  EXPECT_TRUE(over.closedByPeer());
  a.reset();  // a place comes free once the server sees the close
  EXPECT_TRUE(eventually([&] {
    Conn c(port_);
    c.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    try {
      return c.read(false, 1000).status == 200;
    } catch (const std::exception&) {
      return false;
    }
  }));
}

TEST_F(Listener, ASecondShutdownWaitsForTheRequestsLeft) {
  start();
  Conn c(port_);
  c.send("POST /gate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\nz");
  handler_.gate.waitFor(1);
  auto first = http_->Shutdown(50ms);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "requests still in progress after the grace period");
  serving_.join();
  auto second = std::async(std::launch::async, [&] { return http_->Shutdown(5s); });
  handler_.gate.open();
  EXPECT_TRUE(second.get());
  EXPECT_EQ(c.read().body, "got:z");
  http_.reset();
}

TEST(WorkerPool, ABurstGetsAThreadPerTaskAndShrinksAfter) {
  WorkerPool pool({.maxIdle = 2, .idleTimeout = 60s});
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool open = false;
  constexpr int kTasks = 40;
  for (int i = 0; i < kTasks; ++i)
    ASSERT_TRUE(pool.post([&] {
      std::unique_lock lock(mu);
      ++running;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
    }));
  {
    // No task waits for another to end.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return running == kTasks; }));
    open = true;
    cv.notify_all();
  }
  // Only the idle threads allowed stay, long before their idle timeout.
  EXPECT_TRUE(eventually([&] { return pool.threads() <= 2; }));
  std::promise<void> ran;
  ASSERT_TRUE(pool.post([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

// The API server's guards and body limits, on the real route table.
using ListenerAPI = testing_support::ServerTest;

TEST_F(ListenerAPI, OriginsAreReadStrictly) {
  start();
  struct Case {
    std::string origin;
    int status;
  } cases[] = {
      {"http://localhost:5173", 200},
      {"http://localhost", 200},
      {"http://[::1]:3000", 200},
      {"tauri://localhost", 200},
      {"http://localhost:evil@evil.example", 403},
      {"http://localhost@evil.example", 403},
      {"http://evil.example#@localhost", 403},
      {"http://localhost/path", 403},
      {"http://localhost?q", 403},
      {"http://localhost#f", 403},
      {"http://localhost:", 403},
      {"http://localhost:80a", 403},
      {"http://localhost:123456", 403},
      {"http://[::1]x", 403},
      {"http://", 403},
      {"://localhost", 403},
      {"1http://localhost", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto r = request(port_, "GET", "/api/health", "", {{"Origin", c.origin}});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "{\"error\":\"origin not allowed\"}\n");
    }
  }
}

TEST_F(ListenerAPI, JSONBodiesOverTheLimitAre413) {
  start();
  // Decided from the length alone: no byte of the body is sent.
  Conn c(port_);
  c.send("POST /api/resolve HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1073741824\r\n\r\n");
  auto r = c.read();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "{\"error\":\"request body too large\"}\n");
  expectCORS(r);

  // A chunked body is stopped once it passes the limit.
  Conn chunked(port_);
  chunked.send("POST /api/resolve HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string piece(1 << 20, ' ');
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  for (uint64_t sent = 0; sent < kMaxJSONBodyBytes; sent += piece.size()) chunked.send(size + piece + "\r\n");
  chunked.send("1\r\n \r\n0\r\n\r\n");
  r = chunked.read();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "{\"error\":\"request body too large\"}\n");
}

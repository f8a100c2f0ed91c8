// The listener's connections when they are all taken, and request bodies
// that arrive chunked after a 100 Continue.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/beast_server.h"
#include "support/client.h"
#include "support/ws_client.h"
#include "webapi/fixture.h"
#include "webapi/http_server.h"

using namespace quorbel::webapi;
using namespace std::chrono_literals;
using testing_support::Conn;
using testing_support::HttpResult;

namespace {

constexpr char kHost[] = "Host: 127.0.0.1\r\n";

// The real API server behind a second listener whose table holds only a
// few connections.
class FullTable : public testing_support::ServerTest {
 protected:
  static constexpr size_t kCap = 3;

  void SetUp() override {
    start();
    capped_ = std::make_unique<HttpServer>(HttpServer::Options{.address = "127.0.0.1:0", .maxConnections = kCap},
                                           backend_->server);
    ASSERT_TRUE(capped_->Listen());
    cappedServing_ = std::thread([this] { capped_->Serve(); });
    cap_ = capped_->Port();
  }
  void TearDown() override {
    if (cappedServing_.joinable()) {
      (void)capped_->Shutdown(2s);
      cappedServing_.join();
    }
    ServerTest::TearDown();
  }

  // A health check on conn, which stays open when the server keeps it.
  static HttpResult health(Conn& conn) {
    conn.send(std::string("GET /api/health HTTP/1.1\r\n") + kHost + "\r\n");
    return conn.read();
  }
  static HttpResult post(Conn& conn, const std::string& path, const std::string& body) {
    conn.send("POST " + path + " HTTP/1.1\r\n" + kHost + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
              body);
    return conn.read();
  }

  std::unique_ptr<HttpServer> capped_;
  std::thread cappedServing_;
  uint16_t cap_ = 0;
};

TEST_F(FullTable, IdleKeptAliveConnectionsGiveWayLongestWaitingFirst) {
  std::vector<std::unique_ptr<Conn>> kept;
  for (size_t i = 0; i < kCap; ++i) {
    kept.push_back(std::make_unique<Conn>(cap_));
    ASSERT_EQ(health(*kept.back()).status, 200);
  }
  // The first one asks again and so has waited least: the second gives way.
  ASSERT_EQ(health(*kept[0]).status, 200);

  Conn newcomer(cap_);
  auto r = health(newcomer);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.header("Connection"), "close");  // a place of its own, not one of the reserve
  EXPECT_TRUE(kept[1]->closedByPeer());

  Conn next(cap_);
  EXPECT_EQ(health(next).status, 200);
  EXPECT_TRUE(kept[2]->closedByPeer());
  EXPECT_EQ(health(*kept[0]).status, 200);
}

// Every place held by a send that waits on a silent server: the reserve
// still answers health, the cancels that end those sends and the events,
// and refuses the rest.
TEST_F(FullTable, BusyConnectionsLeaveTheReserveToHealthAndCancels) {
  quorbel::httpx::testing::BeastServer peer(false);
  std::vector<std::unique_ptr<Conn>> sends;
  for (size_t i = 0; i < kCap; ++i) {
    sends.push_back(std::make_unique<Conn>(cap_));
    std::string body =
        R"({"execId":"s)" + std::to_string(i) + R"(","request":{"method":"GET","url":")" + peer.url("/silent") + "\"}}";
    sends.back()->send(std::string("POST /api/http/send HTTP/1.1\r\n") + kHost +
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  ASSERT_TRUE(peer.waitForRequests(static_cast<int>(kCap)));

  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "/api/health", "", 200, "{\"status\":\"ok\"}\n"},
      {"OPTIONS", "/api/http/cancel", "", 204, ""},
      {"POST", "/api/runs/cancel", R"({"runId":"none"})", 0, ""},
      {"POST", "/api/grpc/cancel", R"({"execId":"none"})", 0, ""},
      {"POST", "/api/http/send", "{}", 503, "{\"error\":\"too many connections\"}\n"},
      {"GET", "/api/meta", "", 503, "{\"error\":\"too many connections\"}\n"},
      {"GET", "/api/nothing", "", 503, "{\"error\":\"too many connections\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Conn conn(cap_);
    conn.send(c.method + " " + c.path + " HTTP/1.1\r\n" + kHost + "Content-Length: " + std::to_string(c.body.size()) +
              "\r\n\r\n" + c.body);
    auto r = conn.read();
    if (c.status == 0) {
      EXPECT_NE(r.status, 503);
    } else {
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.answer);
    }
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(conn.closedByPeer());
  }
  testing_support::WsClient events(cap_, "/api/events");
  EXPECT_TRUE(events.ok());

  for (size_t i = 0; i < kCap; ++i) {
    SCOPED_TRACE(i);
    Conn conn(cap_);
    EXPECT_EQ(post(conn, "/api/http/cancel", R"({"execId":"s)" + std::to_string(i) + "\"}").status, 204);
    auto r = sends[i]->read();
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"("error":"request cancelled")"), std::string::npos) << r.body.substr(0, 300);
  }
  // The places are free again: a new connection is kept alive.
  Conn after(cap_);
  auto r = health(after);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.header("Connection"), "close");
}

// Echoes the body: whole, or read piece by piece on /stream.
class EchoHandler : public RequestHandler {
 public:
  Plan plan(std::string_view, std::string_view path) const override { return {.streamsBody = path == "/stream"}; }
  void serve(ApiRequest& req, ApiResponse& res) override {
    res.body = "got:" + req.body;
    if (!req.bodyReader) return;
    while (true) {
      auto piece = req.bodyReader->next();
      if (!piece) {
        res.status = req.bodyReader->failureStatus();
        res.body = piece.error().message;
        return;
      }
      if (piece->empty()) return;
      res.body.append(*piece);
    }
  }
};

// A client that waits for the 100 Continue, then sends its chunked body in
// pieces of its own choosing, one read of the server's each: the answer
// comes whatever the pieces, on both the whole and the streamed body.
TEST(ChunkedAfterContinue, EverySplittingOfTheBodyIsReadWhole) {
  EchoHandler handler;
  HttpServer http({.address = "127.0.0.1:0"}, handler);
  ASSERT_TRUE(http.Listen());
  std::thread serving([&] { http.Serve(); });

  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string body;
  } cases[] = {
      {"whole", {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"}, "hello world"},
      {"empty, line by line", {"0\r\n", "\r\n"}, ""},
      {"empty, byte by byte", {"0", "\r", "\n", "\r", "\n"}, ""},
      {"empty, the end split", {"0\r\n", "\r", "\n"}, ""},
      {"empty, with a trailer", {"0\r\n", "X-T", ": 1\r\n", "\r", "\n"}, ""},
      {"sizes apart from data", {"5\r\n", "hello", "\r\n", "0\r\n", "\r", "\n"}, "hello"},
      {"extension and zeros", {"5;x=1\r\nhel", "lo\r\n00", "0\r\n", "\r\n"}, "hello"},
      {"the end after data, split", {"3\r\nabc\r\n0\r", "\n\r", "\n"}, "abc"},
  };
  for (const char* path : {"/whole", "/stream"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      Conn conn(http.Port());
      conn.send(std::string("POST ") + path + " HTTP/1.1\r\n" + kHost +
                "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n");
      EXPECT_EQ(conn.read().status, 100);
      for (const auto& piece : c.pieces) {
        conn.send(piece);
        // Apart, so that each piece is a read of its own.
        std::this_thread::sleep_for(5ms);
      }
      auto r = conn.read();
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "got:" + c.body);
      // The connection serves the next request.
      conn.send(std::string("POST ") + path + " HTTP/1.1\r\n" + kHost + "Content-Length: 2\r\n\r\nok");
      EXPECT_EQ(conn.read().body, "got:ok");
    }
  }
  EXPECT_TRUE(http.Shutdown(2s));
  serving.join();
}

}  // namespace

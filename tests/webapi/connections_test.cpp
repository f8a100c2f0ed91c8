// The listener's request bodies that arrive chunked after a 100 Continue.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/client.h"
#include "webapi/http_server.h"

using namespace quorbel::webapi;
using namespace std::chrono_literals;
using testing_support::Conn;

namespace {

constexpr char kHost[] = "Host: 127.0.0.1\r\n";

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

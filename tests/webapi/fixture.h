#pragma once
// The real API server on a free loopback port, with a fresh workspace and
// history database, served in-process over the same wiring as the binary.

#include <gtest/gtest.h>

#include <thread>

#include "server/backend.h"
#include "support/client.h"
#include "support/tempdir.h"
#include "webapi/http_server.h"

namespace testing_support {

class ServerTest : public ::testing::Test {
 protected:
  void start(quorbel::webapi::ServerOptions opts = {}) {
    auto ws = quorbel::store::OpenWorkspace(tmp_.path());
    ASSERT_TRUE(ws.has_value());
    auto history = quorbel::store::OpenHistory(ws->HistoryDB());
    ASSERT_TRUE(history.has_value()) << history.error().message;
    backend_ = std::make_unique<quorbel::Backend>(*ws, std::move(*history), tmp_ / "uploads", std::move(opts));
    history_ = backend_->history.get();
    http_ = std::make_unique<quorbel::webapi::HttpServer>(
        quorbel::webapi::HttpServer::Options{.address = "127.0.0.1:0"}, backend_->server);
    ASSERT_TRUE(http_->Listen());
    serving_ = std::thread([this] { http_->Serve(); });
    port_ = http_->Port();
  }
  void TearDown() override {
    if (http_) {
      (void)http_->Shutdown(std::chrono::seconds(2));
      serving_.join();
    }
  }

  HttpResult get(const std::string& target) { return request(port_, "GET", target); }
  HttpResult post(const std::string& target, const std::string& body,
                  const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return request(port_, "POST", target, body, headers);
  }
  HttpResult del(const std::string& target) { return request(port_, "DELETE", target); }

  void expectCORS(const HttpResult& r) {
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, DELETE, OPTIONS");
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type");
  }

  TempDir tmp_;
  std::unique_ptr<quorbel::Backend> backend_;
  quorbel::store::History* history_ = nullptr;  // owned by the backend
  std::unique_ptr<quorbel::webapi::HttpServer> http_;
  std::thread serving_;
  uint16_t port_ = 0;
};

}  // namespace testing_support

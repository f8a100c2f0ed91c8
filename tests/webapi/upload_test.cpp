// Uploads go to their files while they arrive, owner-only, and a failed
// upload leaves nothing behind.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "json/json.h"
#include "support/client.h"
#include "support/eventually.h"
#include "webapi/fixture.h"
#include "webapi/http_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Conn;

namespace {

// The opening of one multipart part with boundary XyZ in form field "file", left open at the file
// name.
const std::string kPartHead = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"";

// A complete one-file body: closes the name's quote, ends the part's headers with a blank line,
// then puts the data and the final "--XyZ--" delimiter.
std::string upload(const std::string& filename, const std::string& data) {
  return kPartHead + filename + "\"\r\n\r\n" + data + "\r\n--XyZ--\r\n";
}

// framing must end with its own CRLF; the added "\r\n" ends the header block, so body bytes can
// follow directly.
std::string requestHead(const std::string& framing) {
  return "POST /api/files HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n" +
         framing + "\r\n";
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  // Keeps only the permission bits; a failed stat gives 0, so a missing path fails any mode
  // expectation.
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The files under dir, at any depth.
std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code overloads make a missing directory give an empty list instead of throwing, so
  // polling can begin before uploads exists.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out.push_back(it->path().string());
  return out;
}

class Uploads : public testing_support::ServerTest {
 protected:
  testing_support::HttpResult send(const std::string& body) {
    return post("/api/files", body, {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  }
  // The one stored path of an answer.
  static std::string onlyPath(const std::string& body) {
    std::string prefix = "{\"paths\":[";
    if (body.rfind(prefix, 0) != 0) return "";
    std::string path;
    // Drops the prefix and the last three characters, "]}" and the newline, and decodes the rest
    // as one JSON string.
    if (!quorbel::json::decode(body.substr(prefix.size(), body.size() - prefix.size() - 3), path)) return "";
    return path;
  }
  std::string uploads() { return tmp_ / "uploads"; }
};

}  // namespace

TEST_F(Uploads, FilesAreOwnerOnly) {
  start();
  auto r = send(upload("a.txt", "secret"));
  ASSERT_EQ(r.status, 200) << r.body;
  std::string path = onlyPath(r.body);
  // The file is 0600, and both its directory and the uploads directory are 0700.
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(fs::path(path).parent_path()), 0700u);
  EXPECT_EQ(modeOf(uploads()), 0700u);

  // A directory that exists already keeps its mode.
  ASSERT_EQ(::chmod(uploads().c_str(), 0750), 0);
  ASSERT_EQ(send(upload("b.txt", "x")).status, 200);
  // The upload does not reset the mode of a directory it finds.
  EXPECT_EQ(modeOf(uploads()), 0750u);
}

TEST_F(Uploads, AFileNameOfInvalidUTF8IsStoredUnderTheAnsweredPath) {
  start();
  auto r =
      send(upload("a\xff"
                  "b.txt",
                  "content"));
  ASSERT_EQ(r.status, 200) << r.body;
  std::string path = onlyPath(r.body);
  // The invalid byte is replaced in the stored name, and the content sits under exactly the path
  // the answer gave.
  EXPECT_EQ(fs::path(path).filename().string(),
            "a\xef\xbf\xbd"
            "b.txt");
  EXPECT_EQ(readFile(path), "content");
}

TEST_F(Uploads, AFailedUploadLeavesNothing) {
  start();
  // A complete first part with no closing delimiter, so appending upload() adds a second part.
  const std::string good = kPartHead + "first.txt\"\r\n\r\nfirst\r\n";
  struct Case {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      {"name too long for the file system", upload(std::string(300, 'n'), "x"), 500},
      {"second name too long", good + upload(std::string(300, 'n'), "x"), 500},
      {"second name unusable", good + upload("..", "x"), 400},
      {"cut off after a file", good + kPartHead + "b\"\r\n\r\nabc", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(send(c.body).status, c.status);
    // A failed upload removes the uploads directory it created, whether it failed on the file
    // system (500) or on the body (400).
    EXPECT_FALSE(fs::exists(uploads()));
  }
  // With the uploads directory there already, only the upload's own goes.
  ASSERT_EQ(send(upload("keep.txt", "x")).status, 200);
  EXPECT_EQ(send(good + upload(std::string(300, 'n'), "x")).status, 500);
  // After keep.txt exists, the failed upload removes only its own entries, leaving one.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(uploads()), {}).size(), 1u);
}

// The first bytes of a file reach the disk while the rest is still on its
// way; past the limit the upload stops and its partial files go.
TEST_F(Uploads, FilesAreWrittenWhileTheBodyArrives) {
  start();
  Conn c(port_);
  // Chunked framing announces no length, so the server cannot refuse the body before reading it.
  c.send(requestHead("Transfer-Encoding: chunked\r\n"));
  auto chunk = [](const std::string& data) {
    char size[32];
    // Each chunk is its size in hex, CRLF, the data, CRLF.
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  };
  c.send(chunk(kPartHead + "big.bin\"\r\n\r\n" + std::string(100000, 'a')));
  // Waits until the first file has bytes on disk while the body is still incomplete.
  ASSERT_TRUE(testing_support::eventually([&] {
    auto files = filesUnder(uploads());
    return files.size() == 1 && fs::file_size(files[0]) > 0;
  }));
  const std::string piece(1 << 20, 'b');
  // 64 more MiB push the body past the server's limit, so the answer is 400 and the partial file
  // is removed.
  for (int i = 0; i < 64; ++i) c.send(chunk(piece));
  c.send(chunk("\r\n--XyZ--\r\n") + "0\r\n\r\n");
  auto r = c.read();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"http: request body too large\"}\n");
  EXPECT_FALSE(fs::exists(uploads()));
}

TEST_F(Uploads, AnUploadThatStopsArrivingIs408AndLeavesNothing) {
  start();
  (void)http_->Shutdown(2s);
  serving_.join();
  // Replaces the fixture's server, shut down and joined above, with one whose body idle timeout is
  // 300 ms, over the same backend.
  http_ = std::make_unique<quorbel::webapi::HttpServer>(
      quorbel::webapi::HttpServer::Options{.address = "127.0.0.1:0", .bodyIdleTimeout = 300ms}, backend_->server);
  ASSERT_TRUE(http_->Listen());
  serving_ = std::thread([this] { http_->Serve(); });
  port_ = http_->Port();

  Conn c(port_);
  std::string begun = kPartHead + "slow.bin\"\r\n\r\nsome bytes";
  // Content-Length promises 1000 bytes more than are sent, so the body stalls until the idle
  // timeout ends it.
  c.send(requestHead("Content-Length: " + std::to_string(begun.size() + 1000) + "\r\n") + begun);
  auto r = c.read();
  EXPECT_EQ(r.status, 408);
  EXPECT_EQ(r.body, "{\"error\":\"request body timeout\"}\n");
  EXPECT_FALSE(fs::exists(uploads()));
}

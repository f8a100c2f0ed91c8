/*
 * A blocking HTTP/1.1 client for a server on 127.0.0.1. Conn owns one socket and a byte buffer
 * that fill() tops up from it. read() parses one response out of that buffer and leaves any bytes
 * past it there, so several responses can be read in turn from one connection. A body is framed by
 * Content-Length or else read until the peer closes or the time runs out. request() wraps one
 * exchange on its own connection.
 */
#pragma once
// A small blocking HTTP/1.1 client over a plain socket, for talking to the
// server under test exactly as bytes on the wire.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// Headers keep their received order and duplicates; names are matched without regard to case.
struct HttpResult {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first matching value, or an empty string when absent; use hasHeader() to tell a missing
  // header from an empty one.
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return "";
  }
  bool hasHeader(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
    return false;
  }
};

class Conn {
 public:
  // A receiveBuffer above 0 sets the socket's receive buffer (and so the
  // window the peer may fill) before connecting.
  explicit Conn(uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect, because the TCP window scale is agreed during the handshake.
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure fd_ becomes -1 and ok() reports false.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return fd_ >= 0; }

  void send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      // MSG_NOSIGNAL turns a closed peer into an error here rather than a SIGPIPE that would kill
      // the test process; the loop resends what a partial send left.
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      off += static_cast<size_t>(n);
    }
  }

  // Reads one response; a HEAD answer has no body whatever its length says.
  HttpResult read(bool head = false, int timeoutMs = 20000) {
    HttpResult r;
    // One deadline covers the header and the body together.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t headerEnd;
    while ((headerEnd = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(deadline)) throw std::runtime_error("connection closed before the header ended");
    std::string head_text = buf_.substr(0, headerEnd);
    // Skips the blank line's four bytes; body bytes already received stay in buf_.
    buf_.erase(0, headerEnd + 4);
    size_t lineEnd = head_text.find("\r\n");
    std::string statusLine = head_text.substr(0, lineEnd);
    // Takes the three digits after "HTTP/1.1 ", e.g. "HTTP/1.1 404 Not Found" gives 404.
    r.status = std::stoi(statusLine.substr(9, 3));
    size_t pos = lineEnd == std::string::npos ? head_text.size() : lineEnd + 2;
    while (pos < head_text.size()) {
      size_t e = head_text.find("\r\n", pos);
      if (e == std::string::npos) e = head_text.size();
      std::string line = head_text.substr(pos, e - pos);
      auto colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = e + 2;
    }
    // These answers carry no body. A 1xx comes back alone, so the caller calls read() again for
    // the final response.
    if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1) return r;
    if (r.hasHeader("Content-Length")) {
      // Exactly len bytes are taken; anything beyond them stays in buf_ for the next read().
      size_t len = std::stoul(r.header("Content-Length"));
      while (buf_.size() < len)
        if (!fill(deadline)) throw std::runtime_error("connection closed inside the body");
      r.body = buf_.substr(0, len);
      buf_.erase(0, len);
      return r;
    }
    // Without Content-Length, reads until close or deadline with no error on timeout; a chunked
    // body comes back undecoded.
    while (fill(deadline)) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }

  // True when the peer has closed the connection (reads return 0).
  bool closedByPeer(int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
      size_t before = buf_.size();
      // Data that arrives is kept in buf_ and the wait goes on; the answer is eof_ once recv
      // returns 0 (true) or poll times out or fails (false).
      if (!fill(deadline)) return eof_;
      if (buf_.size() == before) return false;
    }
  }

 private:
  // At most one recv per call, waiting no later than the deadline; false on timeout, error or
  // close.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      // Only a clean close (0) counts as end of stream; an error leaves eof_ false.
      eof_ = n == 0;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// One request on a fresh connection.
inline HttpResult request(uint16_t port, const std::string& method, const std::string& target,
                          const std::string& body = "",
                          const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  Conn c(port);
  if (!c.ok()) throw std::runtime_error("connect failed");
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // A POST always states its length, so an empty POST sends "Content-Length: 0".
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Asking for close makes the server end the connection, which also ends a body sent without
  // Content-Length.
  req += "Connection: close\r\n\r\n" + body;
  c.send(req);
  // For HEAD, read() ignores Content-Length and expects no body.
  return c.read(method == "HEAD");
}

}  // namespace testing_support

/*
 * Runs a one-shot HTTP listener on a loopback address. It waits for a browser redirect to a given
 * path and hands back that request's query string. open binds a non-blocking socket and creates an
 * eventfd, which cancel writes to so that a waiting poll wakes. await polls the eventfd, the
 * listening socket and up to kMaxConnections accepted connections in one loop. It reads each
 * request head, answers strays with 404, and answers the matching GET with the caller's page. The
 * listener is closed on every exit from await, so each listener serves at most one redirect.
 */
#include "auth/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace quorbel::auth {

namespace {

using Clock = LoopbackListener::Clock;

// Browsers open a few connections ahead of need; more than this wait in the
// listen queue.
constexpr size_t kMaxConnections = 8;
// Cap on the time answerAndClose spends sending one reply.
constexpr auto kWriteLimit = std::chrono::seconds(2);

std::string errnoText(int err) { return std::strerror(err); }

int msUntil(Clock::time_point t, Clock::time_point now) {
  // ceil rounds up, so 0.3 ms left waits 1 ms rather than 0 and poll does not spin. The 60 000 ms
  // cap keeps the result within int, and callers recheck their deadlines after each wait.
  if (t <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
  return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

// One browser connection: its request head as far as it came.
struct Connection {
  UniqueFd fd;
  std::string head;
  Clock::time_point readBy;
};

// Only the statuses this file sends have their own phrase; any other gets "Error".
std::string_view reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

// Writes the whole answer within kWriteLimit and closes the connection; a
// browser that does not read it loses it.
void answerAndClose(Connection& c, const LoopbackPage& page) {
  std::string out =
      "HTTP/1.1 " + std::to_string(page.status) + " " + std::string(reasonOf(page.status)) +
      "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.html.size()) +
      "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + page.html;
  const auto deadline = Clock::now() + kWriteLimit;
  std::string_view rest = out;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a write to a browser that has closed into an error instead of a SIGPIPE.
    ssize_t n = ::send(c.fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{c.fd.get(), POLLOUT, 0};
      // The socket is non-blocking, so a full send buffer is waited on with poll until the
      // deadline. A timeout or any other error falls through to the break, and the rest of the
      // reply is lost.
      if (::poll(&p, 1, msUntil(deadline, Clock::now())) > 0) continue;
    }
    break;
  }
  ::shutdown(c.fd.get(), SHUT_WR);
  // await's cleanup pass later drops this connection through its reset descriptor.
  c.fd.reset();
}

// The request line's method and target ("GET /callback?code=… HTTP/1.1").
struct RequestLine {
  std::string_view method, path, query;
};
RequestLine requestLine(std::string_view head) {
  RequestLine r;
  std::string_view line = head.substr(0, head.find("\r\n"));
  auto sp = line.find(' ');
  // A line with no space leaves every field empty, which await answers with 404.
  if (sp == std::string_view::npos) return r;
  r.method = line.substr(0, sp);
  std::string_view target = line.substr(sp + 1);
  // For example, "GET /cb?code=x HTTP/1.1" gives method "GET", path "/cb" and query "code=x". The
  // query stays percent-encoded.
  target = target.substr(0, target.find(' '));
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string_view::npos) r.query = target.substr(q + 1);
  return r;
}

LoopbackPage notFound() { return {404, "<!doctype html><title>Not found</title><p>Not found.</p>\n"}; }

}  // namespace

Result<std::unique_ptr<LoopbackListener>> LoopbackListener::open(const std::string& host, uint16_t port) {
  // Any colon marks an IPv6 literal. A host name is neither kind of literal, so inet_pton refuses
  // it as a bad address.
  const bool v6 = host.find(':') != std::string::npos;
  const std::string where = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return fail("listen on " + where + ": bad address");
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return fail("listen on " + where + ": bad address");
    len = sizeof *a;
  }
  // Non-blocking, so accept4 in await can drain the queue and stop at EAGAIN.
  UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail("listen on " + where + ": " + errnoText(errno));
  // A fixed port stays usable while connections of the last sign-in linger.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A backlog of 16 holds the connections beyond those await is reading.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd.get(), 16) != 0)
    return fail("listen on " + where + ": " + errnoText(errno));
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  // Port 0 asks the system for a free port; getsockname reads back the one given, and that port is
  // the one the listener keeps.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0)
    return fail("listen on " + where + ": " + errnoText(errno));
  const uint16_t actual =
      ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // The eventfd is the wake source that cancel writes and await polls as fds[0].
  UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (wake.get() < 0) return fail("listen on " + where + ": " + errnoText(errno));
  return std::unique_ptr<LoopbackListener>(new LoopbackListener(std::move(fd), std::move(wake), actual));
}

LoopbackListener::LoopbackListener(UniqueFd listener, UniqueFd wake, uint16_t port)
    : listener_(std::move(listener)), wake_(std::move(wake)), port_(port) {}

void LoopbackListener::cancel() {
  // The flag covers a cancel that comes before await starts or between polls; the eventfd write
  // wakes a poll that is already waiting.
  cancelled_ = true;
  const uint64_t one = 1;
  // The eventfd lives as long as the listener, so this never writes to a
  // descriptor number reused by something else.
  (void)!::write(wake_.get(), &one, sizeof one);
}

void LoopbackListener::close() { listener_.reset(); }

Result<LoopbackResult> LoopbackListener::await(std::string_view path, Clock::time_point deadline,
                                               const Answer& answer) {
  struct Closing {
    LoopbackListener& self;
    ~Closing() { self.close(); }
  } closing{*this};
  // After a redirect or an earlier await, the listener is closed, so a new wait fails at once.
  if (listener_.get() < 0) return fail("the loopback listener is closed");
  std::vector<Connection> conns;
  std::vector<pollfd> fds;
  for (;;) {
    auto now = Clock::now();
    if (cancelled_) return LoopbackResult{LoopbackEnd::Cancelled, {}};
    if (now >= deadline) return LoopbackResult{LoopbackEnd::TimedOut, {}};
    // A connection that has not sent its head in time is dropped.
    std::erase_if(conns, [&](const Connection& c) { return c.readBy <= now; });
    Clock::time_point wakeAt = deadline;
    for (const auto& c : conns) wakeAt = std::min(wakeAt, c.readBy);

    // fds[0] is the eventfd and fds[1] the listener. With kMaxConnections open, the listener asks
    // for no events, so further browsers wait in the backlog.
    fds.assign({{wake_.get(), POLLIN, 0},
                {listener_.get(), static_cast<short>(conns.size() < kMaxConnections ? POLLIN : 0), 0}});
    for (const auto& c : conns) fds.push_back({c.fd.get(), POLLIN, 0});
    // The timeout is the earliest of the deadline and every connection's readBy. The loop's top
    // rechecks both after each wake.
    int ready = ::poll(fds.data(), fds.size(), msUntil(wakeAt, now));
    if (ready < 0 && errno != EINTR) return fail("wait for the redirect: " + errnoText(errno));
    // A timeout or EINTR goes back to the top, where the cancel, deadline and readBy checks run.
    if (ready <= 0) continue;
    if (fds[0].revents) return LoopbackResult{LoopbackEnd::Cancelled, {}};

    // Connections first: fds[2 + i] is conns[i] until new ones are added.
    for (size_t i = 0; i < conns.size(); ++i) {
      if (!fds[2 + i].revents) continue;
      Connection& c = conns[i];
      char buf[2048];
      // Reads stop one byte past kMaxLoopbackHeadBytes, which is enough to tell that a head still
      // lacking its blank line is too large.
      const size_t room = kMaxLoopbackHeadBytes + 1 - c.head.size();
      ssize_t n = ::recv(c.fd.get(), buf, std::min(sizeof buf, room), 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // End of stream or a read error drops the connection; the erase after the loop removes it.
      if (n <= 0) {
        c.fd.reset();
        continue;
      }
      c.head.append(buf, static_cast<size_t>(n));
      if (c.head.find("\r\n\r\n") == std::string::npos) {
        if (c.head.size() > kMaxLoopbackHeadBytes)
          answerAndClose(c, {431, "<!doctype html><title>Too large</title><p>Request too large.</p>\n"});
        continue;
      }
      RequestLine line = requestLine(c.head);
      // Any other request gets 404, and the wait goes on for the right one.
      if (line.method != "GET" || line.path != path) {
        answerAndClose(c, notFound());
        continue;
      }
      // Closed before the browser is answered: once it has the page, a
      // second redirect finds nothing listening.
      close();
      std::string query(line.query);
      answerAndClose(c, answer(query));
      return LoopbackResult{LoopbackEnd::Redirected, std::move(query)};
    }
    // Connections answered or reset above are removed, so fds and conns line up again on the next
    // pass.
    std::erase_if(conns, [](const Connection& c) { return c.fd.get() < 0; });

    if (fds[1].revents & POLLIN) {
      // Accepts until accept4 finds the queue empty or the connection cap is reached.
      while (conns.size() < kMaxConnections) {
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        // A connection's read time never runs past the overall deadline.
        const auto readBy = std::min(deadline, Clock::now() + kLoopbackReadLimit);
        conns.push_back({UniqueFd(fd), {}, readBy});
      }
    }
  }
}

}  // namespace quorbel::auth

// A burst of concurrent slow sends: GET /api/health latency while they are
// in flight, the API server's peak resident memory and threads, and its
// resident memory a while after the burst.
//
//   bench_burst [sends=10000] [holdSeconds=10] [afterSeconds=60]
//
// The API server runs in a child process (this program with --serve) so
// that its memory is measured alone; the slow target, which answers each
// request after holdSeconds, and the clients run here.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/backend.h"
#include "support/client.h"
#include "support/tempdir.h"
#include "webapi/http_server.h"

extern char** environ;

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Each side holds one descriptor per connection, and the server two.
void raiseFileLimit(rlim_t want) {
  // Neither limit is lowered: each becomes the larger of its current value and want.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  rlimit more{std::max(lim.rlim_cur, want), std::max(lim.rlim_max, want)};
  // Raising the hard limit needs privilege. When setrlimit refuses, the server library's own
  // raiseOpenFileLimit is used instead.
  if (::setrlimit(RLIMIT_NOFILE, &more) != 0) quorbel::webapi::raiseOpenFileLimit();
}

// The API server as the binary builds it, without the connection cap.
int serve(const std::string& dir) {
  raiseFileLimit(65536);
  auto ws = quorbel::store::OpenWorkspace(dir);
  if (!ws) return 1;
  auto history = quorbel::store::OpenHistory(ws->HistoryDB());
  if (!history) return 1;
  quorbel::Backend backend(*ws, std::move(*history), dir + "/uploads");
  // Port 0 lets the kernel pick a free port. maxConnections matches the descriptor limit raised
  // above.
  quorbel::webapi::HttpServer http({.address = "127.0.0.1:0", .maxConnections = 65536}, backend.server);
  if (!http.Listen()) return 1;
  std::printf("%u\n", http.Port());
  // Stdout is a pipe here, so it is fully buffered; without the flush the parent, blocked reading
  // the port, would wait.
  std::fflush(stdout);
  std::thread stopper([&] {
    char c;
    // The loop ends when the parent closes its end of the pipe at the end of its main, or on a
    // read error. Only then is the server shut down, with a 5 s grace.
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    (void)http.Shutdown(5s);
  });
  http.Serve();
  stopper.join();
  return 0;
}

// Reads a whole request head, then answers after the hold.
class SlowTarget {
 public:
  explicit SlowTarget(std::chrono::seconds hold) : hold_(hold) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen(net::socket_base::max_listen_connections);
    // The accept is queued before the thread starts: io_context::run returns at once when it has
    // no pending work.
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~SlowTarget() {
    // Stopping the context abandons held connections; joining makes sure no handler still runs
    // while the members are destroyed.
    ioc_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Conn {
    // The timer shares the socket's executor, so its handler runs on the same single thread as the
    // socket's.
    explicit Conn(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
    tcp::socket socket;
    net::steady_timer timer;
    std::string in;
  };
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      // Each handler captures the shared_ptr, which keeps the connection alive from read through
      // hold to write. A failed accept is skipped, and accepting is re-armed either way.
      if (!ec) readHead(std::make_shared<Conn>(std::move(s)));
      accept();
    });
  }
  void readHead(std::shared_ptr<Conn> c) {
    net::async_read_until(
        c->socket, net::dynamic_buffer(c->in), "\r\n\r\n", [this, c](boost::system::error_code ec, size_t) {
          if (ec) return;
          c->timer.expires_after(hold_);
          c->timer.async_wait([c](boost::system::error_code) {
            // The answer is static, so its buffer outlives the asynchronous write. "Connection:
            // close" keeps each client to a single request.
            static const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            net::async_write(c->socket, net::buffer(kAnswer), [c](boost::system::error_code, size_t) {});
          });
        });
  }

  std::chrono::seconds hold_;
  net::io_context ioc_;
  // ioc_ is declared before acceptor_, so the context exists when the acceptor is built from it.
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
};

// A field of /proc/<pid>/status in kB (or a plain count).
long statusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  return -1;
}

struct Server {
  pid_t pid = -1;
  int stdinFd = -1;
  // Port 0 marks a server that did not start; main checks it.
  uint16_t port = 0;
};

Server spawnServer(const char* self, const std::string& dir) {
  int in[2], out[2];
  // O_CLOEXEC keeps the pipe ends out of the child. The dup2 actions still give it its stdin and
  // stdout, since dup2 does not copy the close-on-exec flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  std::string arg = "--serve";
  std::string dirArg = dir;
  // The child gets "--serve <dir>", which is the argc == 3 case at the top of main.
  char* argv[] = {const_cast<char*>(self), arg.data(), dirArg.data(), nullptr};
  Server s;
  if (posix_spawn(&s.pid, self, &fa, nullptr, argv, environ) != 0) return {};
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // The parent keeps only the write end of the child's stdin; closing it later is the stop signal.
  s.stdinFd = in[1];
  char buf[16] = {};
  ssize_t n = ::read(out[0], buf, sizeof buf - 1);
  ::close(out[0]);
  // atoi reads the port's digits and stops at the newline. A read of nothing leaves port 0.
  if (n > 0) s.port = static_cast<uint16_t>(std::atoi(buf));
  return s;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The index is floor(p·n), clamped to the last element. With 200 samples, p = 0.99 picks index
  // 198, and p = 1.0 clamps 200 to 199, the maximum. The vector is taken by value, so the caller's
  // order is untouched.
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve") return serve(argv[2]);
  int sends = argc > 1 ? std::atoi(argv[1]) : 10000;
  auto hold = std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 10);
  auto after = std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 60);
  raiseFileLimit(65536);

  testing_support::TempDir dir;
  // /proc/self/exe starts this same binary again, in its --serve mode.
  Server srv = spawnServer("/proc/self/exe", dir.path());
  if (srv.port == 0) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  SlowTarget target(hold);
  // Each send asks the server to GET the slow target, so every send stays open for the hold.
  std::string body = R"({"execId":"","request":{"method":"GET","url":"http://127.0.0.1:)" +
                     std::to_string(target.port()) + R"(/slow"}})";
  std::string req =
      "POST /api/http/send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
      body;

  // The idle figure is taken before any client connects.
  long idleRSS = statusField(srv.pid, "VmRSS");
  // Health probes go over a connection of their own, opened before the burst.
  testing_support::Conn health(srv.port);
  const std::string healthReq = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<double> latencies;
  long peakThreads = 0;
  auto probe = [&] {
    auto t0 = Clock::now();
    health.send(healthReq);
    health.read();
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    peakThreads = std::max(peakThreads, statusField(srv.pid, "Threads"));
  };

  // Every send is on its way within the hold, so they are all in flight
  // together; health is probed between them and until they are answered.
  auto begin = Clock::now();
  std::vector<std::unique_ptr<testing_support::Conn>> clients;
  clients.reserve(sends);
  for (int i = 0; i < sends; ++i) {
    clients.push_back(std::make_unique<testing_support::Conn>(srv.port));
    clients.back()->send(req);
    // A probe runs every 100 sends, counting from the first: 100 probes for 10000 sends.
    if (i % 100 == 0) probe();
  }
  auto sent = Clock::now();
  // Probing continues about every 10 ms for one hold after the last send, while the server holds
  // them all.
  while (Clock::now() - sent < hold) {
    probe();
    std::this_thread::sleep_for(10ms);
  }
  int ok = 0;
  for (auto& c : clients) {
    try {
      // Only a 200 answer counts. A read that throws counts as unanswered and does not stop the
      // loop.
      ok += c->read(false, 60000).status == 200;
    } catch (const std::exception&) {
    }
  }
  auto answered = Clock::now();
  // VmHWM is the kernel's high-water mark of resident memory, so the peak is caught even between
  // samples.
  long peakRSS = statusField(srv.pid, "VmHWM");
  // Destroying the clients closes their connections, so the later readings show what the server
  // gives back.
  clients.clear();
  long rssAtEnd = statusField(srv.pid, "VmRSS");
  std::this_thread::sleep_for(after);
  long rssAfter = statusField(srv.pid, "VmRSS");
  long threadsAfter = statusField(srv.pid, "Threads");

  std::printf("%d concurrent sends held %llds: %d answered 200; sending took %.1fs, all answered after %.1fs\n", sends,
              static_cast<long long>(hold.count()), ok, std::chrono::duration<double>(sent - begin).count(),
              std::chrono::duration<double>(answered - begin).count());
  std::printf("GET /api/health during the burst: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu probes)\n",
              percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0), latencies.size());
  std::printf("server RSS: idle %.1f MB, peak %.1f MB, at the end of the burst %.1f MB, %llds later %.1f MB\n",
              idleRSS / 1024.0, peakRSS / 1024.0, rssAtEnd / 1024.0, static_cast<long long>(after.count()),
              rssAfter / 1024.0);
  std::printf("server threads: peak %ld, %llds later %ld\n", peakThreads, static_cast<long long>(after.count()),
              threadsAfter);

  ::close(srv.stdinFd);
  int status = 0;
  ::waitpid(srv.pid, &status, 0);
  return 0;
}

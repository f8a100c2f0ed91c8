/*
 * Runs one HTTP request from its model form to a filled Response. Engine::Do initialises the
 * library, then Impl::run registers the execution for cancellation and calls execute. execute
 * builds the URL, body and TLS settings, picks a shared transport, prepares the headers with and
 * without a body, and hands the first hop to runExchange. Any failing step ends in failStep, which
 * records the error and the total time. Transports are cached by their settings, and a sweeper
 * thread, started with the first transport and stopped by the destructor, closes their idle
 * connections.
 */
#include "httpx/httpx.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "auth/auth.h"
#include "common/ascii.h"
#include "common/httptext.h"
#include "common/inflight.h"
#include "common/result.h"
#include "common/time.h"
#include "httpx/capture.h"
#include "httpx/exchange.h"
#include "httpx/report.h"
#include "httpx/text.h"
#include "httpx/transport.h"
#include "httpx/url.h"

namespace quorbel::httpx {

namespace {

// 365 days is 31,536,000,000 ms.
constexpr int64_t kMaxTimeoutMs = int64_t{365} * 24 * 3600 * 1000;  // keeps the deadline in the clock's range

std::string orDefault(const std::string& s, const char* fallback) {
  // A method of only spaces counts as missing.
  return trimASCIISpace(s).empty() ? std::string(fallback) : s;
}

// Zero or a negative value picks the default, and anything above a year is held at a year.
int64_t timeoutMs(int64_t ms) { return ms <= 0 ? model::kDefaultTimeoutMs : std::min(ms, kMaxTimeoutMs); }

}  // namespace

model::Response responseHead(const std::string& execId, const model::Request& req) {
  // The head is filled before anything can fail, so even a failed run reports its IDs, method and
  // start time. The method is upper-cased: "post" gives "POST", and an empty one gives "GET".
  model::Response resp;
  resp.ID = execId;
  resp.RequestID = req.ID;
  resp.Protocol = "http";
  resp.Method = toUpperASCII(orDefault(req.Method, "GET"));
  resp.At = Time::now();
  return resp;
}

// ---- the engine ------------------------------------------------------------------------------------

class Engine::Impl {
 public:
  Impl(Listener* listener, std::chrono::milliseconds idleTimeout) : listener_(listener), idleTimeout_(idleTimeout) {}
  ~Impl() {
    {
      std::lock_guard lock(mu_);
      // stopping_ is set under mu_, so the sweeper's wait predicate cannot miss it. The join
      // finishes before transports_ is destroyed.
      stopping_ = true;
    }
    wake_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  model::Response run(const std::string& execId, const model::Request& req, cookies::Jar* jar) {
    model::Response resp = responseHead(execId, req);
    const auto at = Clock::now();
    auto exec = std::make_shared<Execution>();
    auto entry = inflight_.add(execId, exec);
    Reporter reporter(listener_, execId);
    // Any exception becomes the response's error. reporter.end runs on every path, whether with an
    // error or without one.
    try {
      execute(resp, *exec, req, at, reporter, jar);
    } catch (const std::exception& e) {
      failStep(resp, at, ourForm(e.what()));
    }
    reporter.end(resp.Error);
    return resp;
  }

  void cancel(const std::string& execId) { inflight_.cancel(execId); }

  void cancelAll() { inflight_.cancelAll(); }

 private:
  static void failStep(model::Response& resp, Clock::time_point at, std::string message) {
    resp.Error = std::move(message);
    // TotalMs counts from the run's start, so the time spent building the request is included.
    resp.Timings.TotalMs = spanMs(at, Clock::now());
  }

  Result<std::shared_ptr<Transport>> transportFor(bool insecure, const std::string& proxy, const TransportTLS& tls) {
    std::lock_guard lock(mu_);
    auto key = std::make_tuple(insecure, proxy, tls);
    // Transports are shared by every request with the same settings. The proxy is checked only
    // when a transport is first created, and the key holds the proxy as it was given.
    if (auto it = transports_.find(key); it != transports_.end()) return it->second;
    std::string fixed;
    if (!proxy.empty()) {
      auto checked = checkProxy(proxy, false);
      if (!checked) return std::unexpected(checked.error());
      fixed = *checked;
    }
    auto t = Transport::make(insecure, fixed, tls, idleTimeout_);
    if (!t) return std::unexpected(t.error());
    // The sweep starts with the first transport: until then it has nothing
    // to close, and a process that never sends has no thread idling for it.
    if (!sweeper_.joinable()) sweeper_ = std::thread([this] { sweepLoop(); });
    transports_.emplace(key, *t);
    return *t;
  }

  void execute(model::Response& resp, Execution& exec, const model::Request& req, Clock::time_point at,
               Reporter& reporter, cookies::Jar* jar) {
    // The deadline counts from the run's start, so request building uses up part of the timeout.
    const auto deadline = at + std::chrono::milliseconds(timeoutMs(req.Settings.TimeoutMs));
    auto url = buildURL(req);
    if (!url) return failStep(resp, at, url.error().message);
    resp.URL = *url;
    auto body = buildBody(req.Body);
    if (!body) return failStep(resp, at, body.error().message);
    auto tls = model::tlsSetupOf(req.Settings);
    if (!tls) return failStep(resp, at, tls.error().message);
    auto transport = transportFor(req.Settings.InsecureSkipVerify, req.Settings.Proxy, {tls->identity, tls->ca});
    if (!transport) return failStep(resp, at, transport.error().message);

    Timing timing;
    // The phase timings start only after the URL, body and transport are ready.
    timing.start = Clock::now();
    if (!isToken(resp.Method)) return failStep(resp, at, "build request: invalid method " + quote(resp.Method));
    Outgoing out{resp.Method, *url, {}, {}};
    applyHeaders(out, req, body->ContentType);
    applyAuth(out, req.Auth);
    // Headers of a redirect that drops the body: no default content type.
    Outgoing bodyless{resp.Method, *url, {}, {}};
    applyHeaders(bodyless, req, "");
    applyAuth(bodyless, req.Auth);
    auto target = parseTarget(out.URL);
    if (!target) return failStep(resp, at, "build request: " + target.error().message);

    std::vector<std::string> redirects;
    std::vector<model::CookieSet> cookiesSet;
    // first keeps a pointer to out.Header, so out must live until runExchange returns, which it
    // does as a local of this call.
    Hop first{out.Method,
              std::move(target->url),
              out.Host,
              &out.Header,
              true,
              std::move(target->rawQuery),
              auth::challengeOf(req.Auth)};
    // Auth kinds that sign requests get their signer built here, and failing to build it ends the
    // run.
    if (const auth::Kind* kind = auth::kindOf(req.Auth.Type); kind && kind->signer) {
      auto signer = kind->signer(req.Auth);
      if (!signer) return failStep(resp, at, signer.error().message);
      first.signer = std::move(*signer);
    }
    // runExchange fills redirects and cookiesSet through the references passed to it.
    auto captured = runExchange(**transport, exec, req.Settings, tls->overrides, *body, deadline, timing, reporter,
                                std::move(first), bodyless.Header, {jar, redirects, cookiesSet});
    // What the hops before a failure stored stays stored, and is shown.
    if (!cookiesSet.empty()) resp.CookiesSet = std::move(cookiesSet);
    if (!captured) return failStep(resp, at, captured.error().message);
    const auto end = Clock::now();
    fill(resp, *captured, std::move(redirects), timing.result(end));
    // The client certificate name is added only when a TLS summary exists and an identity was
    // configured.
    if (resp.TLS && tls->identity) resp.TLS->ClientCertificate = tls->identity->commonName();
  }

  static void fill(model::Response& resp, Captured& c, std::vector<std::string> redirects, model::Timings timings) {
    Transfer& t = *c.transfer;
    resp.Status = t.status;
    // HTTP/1 carries its reason phrase on the wire, while other protocols take the standard phrase
    // for the code.
    resp.StatusText = c.proto.starts_with("HTTP/1") ? t.statusReason : standardReason(t.status);
    resp.Proto = c.proto;
    resp.Headers = flattenHeaders(t.headers, t.decoding);
    if (!redirects.empty()) resp.Redirects = std::move(redirects);
    resp.RemoteAddr = c.remoteAddr;
    resp.AuthScheme = std::move(c.authScheme);
    resp.Authorization = std::move(c.authorization);
    resp.TLS = t.tls;
    resp.Timings = timings;
    captureBody(resp, std::move(t.body));
    // An error from the exchange wins over a body read that stopped early.
    if (c.error)
      resp.Error = *c.error;
    else if (c.readError)
      resp.Error = "response body read incomplete: " + *c.readError;
  }

  // A connection is closed only when its pool is used, so a transport that
  // is never used again would keep its connections until exit: this sweep
  // closes them a tenth of the idle timeout late at most.
  void sweepLoop() {
    // With a 90 s idle timeout the sweep runs every 9 s; a 50 ms timeout is held at 10 ms.
    const auto period = std::max<std::chrono::milliseconds>(idleTimeout_ / 10, std::chrono::milliseconds(10));
    std::unique_lock lock(mu_);
    // wait_for returns true once stopping_ is set. The lock is released during each sweep, so
    // transportFor is not blocked while connections close.
    while (!wake_.wait_for(lock, period, [&] { return stopping_; })) {
      lock.unlock();
      sweepAll();
      lock.lock();
    }
  }

  void sweepAll() noexcept {
    try {
      // The transports are copied under the lock and swept after it is released, which keeps mu_
      // off any I/O.
      std::vector<std::shared_ptr<Transport>> all;
      {
        std::lock_guard lock(mu_);
        for (const auto& [key, t] : transports_) all.push_back(t);
      }
      for (const auto& t : all) t->sweep();
    } catch (const std::exception&) {
      // Out of memory for the list: the next sweep tries again.
    }
  }

  Listener* const listener_;  // null: nothing is reported
  const std::chrono::milliseconds idleTimeout_;
  std::mutex mu_;  // over transports_ and stopping_; never held across I/O
  std::condition_variable wake_;
  bool stopping_ = false;
  InflightTable<Execution> inflight_;
  std::map<std::tuple<bool, std::string, TransportTLS>, std::shared_ptr<Transport>> transports_;
  std::thread sweeper_;  // started under mu_ with the first transport
};

// With no listener, nothing is reported.
Engine::Engine(std::chrono::milliseconds idleTimeout) : impl_(std::make_unique<Impl>(nullptr, idleTimeout)) {}
Engine::Engine(Listener& listener, std::chrono::milliseconds idleTimeout)
    : impl_(std::make_unique<Impl>(&listener, idleTimeout)) {}
Engine::~Engine() = default;

model::Response Engine::Do(const std::string& execId, const model::Request& req, cookies::Jar* jar) {
  // On first use, not at start-up: initialising TLS costs megabytes of
  // memory that a session without HTTP sends never needs.
  globalInit();
  return impl_->run(execId, req, jar);
}

void Engine::Cancel(const std::string& execId) { impl_->cancel(execId); }

void Engine::CancelAll() { impl_->cancelAll(); }

}  // namespace quorbel::httpx

#pragma once
// The HTTP engine: assembles a request from its record, sends it through a
// cached transport, follows redirects, times the phases and captures the
// response.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/form.h"
#include "common/result.h"
#include "common/time.h"
#include "httpx/body.h"
#include "json/json.h"
#include "model/model.h"

namespace quorbel::cookies {
class Jar;
}

namespace quorbel::httpx {

// One event of a streamed response ("http:event"): a server-sent event, or
// one record of a JSON-lines or JSON-sequence body ("event": "line").
struct StreamEvent {
  std::string ID;   // the execution
  int64_t Seq = 0;  // 1 for the first event of the execution, one more for each next
  std::string Event;
  std::string Data;
  std::string LastEventID;
  std::optional<int64_t> Retry;  // ms, once the stream has set it
  Time At;
  bool operator==(const StreamEvent&) const = default;
};
constexpr auto jsonFields(std::type_identity<StreamEvent>) {
  using json::field;
  return std::tuple{field("id", &StreamEvent::ID),
                    field("seq", &StreamEvent::Seq),
                    field("event", &StreamEvent::Event),
                    field("data", &StreamEvent::Data),
                    field("lastEventId", &StreamEvent::LastEventID),
                    field("retry", &StreamEvent::Retry, json::kOmitEmpty),
                    field("at", &StreamEvent::At)};
}

// The end of a streamed response ("http:end"), after its last event.
struct StreamEnd {
  std::string ID;
  int64_t Events = 0;  // how many events the execution sent
  std::string Error;   // the Response's error
  bool operator==(const StreamEnd&) const = default;
};
constexpr auto jsonFields(std::type_identity<StreamEnd>) {
  using json::field;
  return std::tuple{field("id", &StreamEnd::ID), field("events", &StreamEnd::Events),
                    field("error", &StreamEnd::Error, json::kOmitEmpty)};
}

// How far a long upload or download has come ("http:progress").
inline constexpr std::string_view kPhaseUpload = "upload";
inline constexpr std::string_view kPhaseDownload = "download";
struct Progress {
  std::string ID;
  std::string Phase;
  int64_t Bytes = 0;   // on the wire, as sent or received
  int64_t Total = -1;  // -1 when unknown
  bool operator==(const Progress&) const = default;
};
constexpr auto jsonFields(std::type_identity<Progress>) {
  using json::field;
  return std::tuple{field("id", &Progress::ID), field("phase", &Progress::Phase), field("bytes", &Progress::Bytes),
                    field("total", &Progress::Total)};
}

// Receives what executions report while they run, on the execution's own
// thread, in order. A call must return promptly and must not call back into
// the Engine: the transfer waits for it.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void OnHTTPEvent(const StreamEvent&) = 0;
  virtual void OnHTTPEnd(const StreamEnd&) = 0;
  virtual void OnHTTPProgress(const Progress&) = 0;
};

// The request as assembly leaves it for the client.
struct Outgoing {
  std::string Method;
  std::string URL;    // canonical text, query included
  std::string Host;   // host override; empty: the URL's host
  FormValues Header;  // names exactly as written
};

// The Response an HTTP execution of req starts from: the ids, the protocol,
// the method as sent (upper case, GET when blank) and the time.
model::Response responseHead(const std::string& execId, const model::Request& req);

// The URL with a missing "http://" supplied and the query list merged in;
// with no query list the query stays as typed.
Result<std::string> buildURL(const model::Request& req);

// The user's headers, the body's content type unless one was given in any
// letter case, and the "quorbel/1.0" user agent unless "User-Agent" has a
// non-empty first value.
void applyHeaders(Outgoing& out, const model::Request& req, std::string_view defaultContentType);

// Basic, bearer and API-key authentication; it runs after applyHeaders and
// so wins over a user header of the same canonical name.
void applyAuth(Outgoing& out, const model::Auth& auth);

// The proxy that HTTP_PROXY, HTTPS_PROXY and NO_PROXY (either letter case)
// choose for a URL, as URL text; empty for a direct connection. Loopback
// hosts are never proxied.
Result<std::string> proxyFromEnvironment(std::string_view url);

class Engine {
 public:
  // Connections idle for longer than idleTimeout are closed, whichever
  // transport they belong to.
  explicit Engine(std::chrono::milliseconds idleTimeout = std::chrono::seconds(90));
  // An engine that reports streamed events and progress to listener.
  explicit Engine(Listener& listener, std::chrono::milliseconds idleTimeout = std::chrono::seconds(90));
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs one execution of an already substituted request. It never fails:
  // a failure is a Response whose Error is set. execId can be cancelled
  // while it runs. With a jar, each hop carries the jar's cookies for its
  // URL before the request's own Cookie header ("jar; own"), each hop's
  // Set-Cookie lines go into the jar, and the Response lists what they
  // stored or deleted (CookiesSet); without one no cookie is kept or added.
  model::Response Do(const std::string& execId, const model::Request& req, cookies::Jar* jar = nullptr);

  // Ends the execution running under execId; an id not running is ignored.
  void Cancel(const std::string& execId);

  // Ends every execution running now, as Cancel does each one (at shutdown,
  // so that each still answers and is recorded).
  void CancelAll();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorbel::httpx

#pragma once
// The HTTP engine: assembles a request from its record, sends it through a
// cached transport, follows redirects, times the phases and captures the
// response.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/form.h"
#include "common/result.h"
#include "httpx/body.h"
#include "model/model.h"

namespace quorbel::httpx {

// The request as assembly leaves it for the client.
struct Outgoing {
  std::string Method;
  std::string URL;    // canonical text, query included
  std::string Host;   // host override; empty: the URL's host
  FormValues Header;  // names exactly as written
};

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
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs one execution of an already substituted request. It never fails:
  // a failure is a Response whose Error is set. execId can be cancelled
  // while it runs.
  model::Response Do(const std::string& execId, const model::Request& req);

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

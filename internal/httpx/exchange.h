#pragma once
// One execution on the wire: its hops (the request and the redirects it
// follows) on one pooled slot, and the timings of its phases. Internal to
// the package.

#include <curl/curl.h>

#include <boost/url/url.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "auth/sigv4.h"
#include "common/form.h"
#include "common/result.h"
#include "cookies/cookies.h"
#include "httpx/body.h"
#include "httpx/capture.h"
#include "httpx/report.h"
#include "httpx/transport.h"
#include "model/model.h"

namespace quorbel::httpx {

// Milliseconds from a to b; 0 when either is unset or b is earlier.
double spanMs(Clock::time_point a, Clock::time_point b);

// What libcurl measured for one hop, in microseconds from the hop's start.
struct HopTimes {
  curl_off_t lookup = 0, connect = 0, handshake = 0, firstByte = 0;
  long newConnections = 0;
};

// Phase stamps of an execution: the first lookup, connection and handshake,
// and the first byte of the latest response.
struct Timing {
  Clock::time_point start, dnsStart, dnsDone, connStart, connDone, tlsStart, tlsDone, firstByte;

  void addHop(Clock::time_point hopStart, const HopTimes& t, bool lookedUp) {
    auto at = [&](curl_off_t us) { return hopStart + std::chrono::microseconds(us); };
    const Clock::time_point zero{};
    if (t.newConnections > 0) {
      if (lookedUp && dnsStart == zero) {
        dnsStart = hopStart;
        dnsDone = at(t.lookup);
      }
      if (connStart == zero) {
        connStart = at(t.lookup);
        connDone = at(t.connect);
      }
      if (t.handshake > 0 && tlsStart == zero) {
        tlsStart = at(t.connect);
        tlsDone = at(t.handshake);
      }
    }
    if (t.firstByte > 0) firstByte = at(t.firstByte);
  }

  model::Timings result(Clock::time_point end) const {
    return {spanMs(dnsStart, dnsDone), spanMs(connStart, connDone), spanMs(tlsStart, tlsDone),
            spanMs(start, firstByte),  spanMs(firstByte, end),      spanMs(start, end)};
  }
};

// One request of the chain: the first, or one made for a redirect.
struct Hop {
  std::string method;
  boost::urls::url url;
  std::string host;  // host override
  const FormValues* header = nullptr;
  bool withBody = true;
  std::optional<std::string> rawQuery;  // the query as typed, when url cannot hold it (url.h Target)
  // Credentials that libcurl answers the server's challenge with, on the
  // hops that stay on the first hop's authority.
  std::optional<auth::Challenge> challenge;
  // An AWS signature over each hop as sent, made last; none for a hop that
  // a redirect took to another origin, as with every credential.
  std::optional<auth::sigv4::Config> signer = std::nullopt;
};

// The captured form of a final response.
struct Captured {
  std::unique_ptr<Transfer> transfer;
  std::string proto;
  std::string remoteAddr;
  std::optional<std::string> readError;
  // The Response's error as it stands: a streamed body that a cancel or the
  // time limit ended fails as the whole request would, and one that the cap
  // ended says so.
  std::optional<std::string> error;
  // The challenge scheme the request was answered with ("digest", "ntlm",
  // "negotiate"); empty when none.
  std::string authScheme{};
  // The hop's Authorization header, redacted, when the hop was signed or
  // the settings ask to show it; empty otherwise.
  std::string authorization{};
};

// What a chain leaves besides its final response: the URL of each redirect
// followed, and what the hops' Set-Cookie lines did to the jar (none
// without a jar).
struct Trail {
  cookies::Jar* jar = nullptr;
  std::vector<std::string>& redirects;
  std::vector<model::CookieSet>& cookiesSet;
};

// Sends hop and follows redirects as the settings allow, on one slot of
// transport. A failure is the text of the send step. What the final
// response streams, and the progress of long bodies, go to reporter as they
// happen.
Result<Captured> runExchange(Transport& transport, Execution& exec, const model::Settings& settings,
                             const std::vector<HostOverride>& overrides, BuiltBody& body, Clock::time_point deadline,
                             Timing& timing, Reporter& reporter, Hop hop, const FormValues& bodylessHeader,
                             Trail trail);

}  // namespace quorbel::httpx

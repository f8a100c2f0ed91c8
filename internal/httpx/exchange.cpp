// One execution on libcurl: each hop of a redirect chain set up, driven and
// read back (auth, cookies, proxy, TLS, timings, the captured body). The hops
// share one Exchange and its state from the first hop to the answer, so the
// class stays whole here; what serves it from outside is in handle.cpp (a
// handle's options and clearing), capture.cpp and report.cpp.
#include "httpx/exchange.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

#include "common/ascii.h"
#include "common/httptext.h"
#include "common/net.h"
#include "common/result.h"
#include "common/time.h"
#include "httpx/handle.h"
#include "httpx/httpx.h"
#include "httpx/negotiate.h"
#include "httpx/text.h"
#include "httpx/url.h"
#include "proxy/proxy.h"
#include "tls/identity.h"

namespace quorbel::httpx {

namespace urls = boost::urls;

namespace {

constexpr int64_t kDefaultMaxRedirects = 10;
constexpr long kReceiveBuffer = 256 * 1024;

bool validHostHeader(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!$%&'()*+,-.:;=[]_~").find(c) != std::string_view::npos;
  });
}

// The text of a failed send: the deadline and a cancel explain any failure
// that follows them; otherwise the cause speaks for itself.
std::string describeError(const Execution& exec, Clock::time_point deadline, std::string cause) {
  if (Clock::now() >= deadline) return "request timed out";
  if (exec.cancelled()) return "request cancelled";
  return cause;
}

std::string curlMessage(CURLcode code, const char* buffer) {
  return ourForm(buffer && *buffer ? std::string(buffer) : std::string(curl_easy_strerror(code)));
}

// A connection that failed before any response, with the alert the peer
// refused it with: libcurl names it only when it reads it during the
// handshake, while under TLS 1.3 a refused client certificate arrives after
// it and surfaces as a failed read or a connection already gone.
std::string withRefusal(std::string cause, int peerAlert) {
  if (peerAlert == 0) return cause;
  return cause + ": " + peerRefusal(peerAlert);
}

// libcurl's reuse age is in whole seconds; 0 would forbid reuse.
long maxAgeSeconds(std::chrono::milliseconds idle) {
  return static_cast<long>(std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(idle).count()));
}

// libcurl refuses a header field over 100 KB as "out of memory" (its bounded
// header buffer) and headers over 300 KB in all with a receive error; both
// are the server's oversized header, not a lack of memory.
bool headerTooLarge(CURLcode code, const char* buffer) {
  if (code == CURLE_OUT_OF_MEMORY) return true;
  return code == CURLE_RECV_ERROR && std::string_view(buffer).starts_with("Too large response headers");
}

// A pooled slot lent to one execution, whose multi handle Cancel can wake
// meanwhile; it goes back to the pool when the execution is done with it.
class SlotLease {
 public:
  SlotLease(Transport& transport, Execution& exec, std::shared_ptr<Slot> slot)
      : transport_(transport), exec_(exec), slot_(std::move(slot)) {
    exec_.attach(slot_);
  }
  ~SlotLease() {
    exec_.detach();
    // Its options point into this execution; none may outlive it.
    prepareHandle(*slot_, slot_->keptDigest);
    transport_.give(std::move(slot_));
  }
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;

  Slot& slot() const { return *slot_; }

 private:
  Transport& transport_;
  Execution& exec_;
  std::shared_ptr<Slot> slot_;
};

bool hasHeader(const FormValues& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& kv) { return equalFoldASCII(kv.first, name); });
}

bool isCredential(std::string_view name) {
  return equalFoldASCII(name, "Authorization") || equalFoldASCII(name, "Www-Authenticate") ||
         equalFoldASCII(name, "Cookie") || equalFoldASCII(name, "Cookie2");
}

std::string hostPort(const urls::url_view& u) { return hostOf(u) + ":" + portOf(u); }

// The Host field libcurl sends for a URL: the host as written (IPv6 in
// brackets) and the port unless it is the scheme's default.
std::string defaultHost(const urls::url_view& u) {
  std::string host(u.encoded_host_and_port());
  if (!u.has_port()) return host;
  const bool defaultPort = (u.scheme() == "http" && u.port() == "80") || (u.scheme() == "https" && u.port() == "443");
  return defaultPort ? std::string(u.encoded_host_address()) : host;
}

// The Authorization line of a hop's header list as a Response shows it;
// empty when the hop carries none.
std::string shownAuthorization(const curl_slist* list) {
  constexpr std::string_view kName = "Authorization:";
  for (; list; list = list->next) {
    const std::string_view line = list->data;
    if (line.size() < kName.size() || !equalFoldASCII(line.substr(0, kName.size()), kName)) continue;
    // "Authorization:" alone removes a header and sends none.
    const std::string_view value = trimHTTPSpace(line.substr(kName.size()));
    return value.empty() ? std::string() : auth::redactedAuthorization(value);
  }
  return {};
}

// A header line as libcurl sends it: "Name: value", "Name;" for an empty
// value; "Name:" only removes one of libcurl's own and sends nothing.
void recordSent(std::string_view line, auth::sigv4::HeaderList& sent) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    if (line.ends_with(';')) sent.emplace_back(std::string(line.substr(0, line.size() - 1)), "");
    return;
  }
  // libcurl sends nothing for a value of white space alone, too.
  std::string_view value = trimHTTPSpace(line.substr(colon + 1));
  if (value.empty()) return;
  sent.emplace_back(std::string(line.substr(0, colon)), std::string(value));
}

// libcurl's --connect-to rules ("HOST:PORT:ADDRESS:PORT", an empty port
// matching any or keeping the URL's); the rules naming a port come first
// so that they win.
Result<SlistPtr> connectToList(const std::vector<HostOverride>& rules) {
  SlistPtr list;
  for (bool withPort : {true, false}) {
    for (const auto& r : rules) {
      if (r.port.empty() == withPort) continue;
      std::string line = bracketIPv6(r.host);
      line.append(":").append(r.port).append(":").append(bracketIPv6(r.address)).append(":").append(r.addressPort);
      curl_slist* head = curl_slist_append(list.get(), line.c_str());
      if (!head) return fail("create request: out of memory");
      if (!list) list.reset(head);
    }
  }
  return list;
}

class Exchange {
 public:
  Exchange(Transport& transport, Execution& exec, const model::Settings& settings,
           const std::vector<HostOverride>& overrides, BuiltBody& body, Clock::time_point deadline, Timing& timing,
           Reporter& reporter, cookies::Jar* jar)
      : transport_(transport),
        exec_(exec),
        settings_(settings),
        overrides_(overrides),
        body_(body),
        deadline_(deadline),
        timing_(timing),
        reporter_(reporter),
        jar_(jar) {}

  // Sends the first hop and follows redirects as allowed. A failure is the
  // text of the send step.
  Result<Captured> run(Hop hop, const FormValues& bodylessHeader) {
    auto slot = transport_.take();
    if (!slot) return failed(slot.error().message);
    if (auto list = connectToList(overrides_); !list)
      return failed(list.error().message);
    else
      connectTo_ = std::move(*list);
    // One multi handle for the whole chain, so that a redirect to the same
    // host goes over the same connection.
    SlotLease lease(transport_, exec_, std::move(*slot));
    const std::string origin = hostPort(hop.url);
    const int64_t limit = settings_.MaxRedirects > 0 ? settings_.MaxRedirects : kDefaultMaxRedirects;
    for (int64_t requests = 1;; ++requests) {
      auto done = once(lease.slot(), hop);
      if (!done) return std::unexpected(done.error());
      keepCookies(hop, *done->transfer);
      if (!done->transfer->redirect) return std::move(*done);
      const std::string& location = locationOf(*done->transfer);
      auto ref = urls::parse_uri_reference(location);
      urls::url next;
      if (!ref || !urls::resolve(hop.url, *ref, next))
        return failed("failed to parse Location header " + quote(location) + ": " + syntaxProblem(location));
      if (auto lowered = parseURL(next.buffer())) next = *lowered;
      if (requests >= limit) return failed("stopped after " + std::to_string(limit) + " redirects");
      redirects.emplace_back(next.buffer());
      int status = done->transfer->status;
      if (status == 301 || status == 302 || status == 303) {
        if (hop.method != "HEAD") hop.method = "GET";
        hop.withBody = false;
        hop.header = &bodylessHeader;
      }
      // Only a reference with nothing but a fragment keeps the query.
      if (ref->has_authority() || !ref->encoded_path().empty() || ref->has_query()) hop.rawQuery.reset();
      // Credentials go to the host they were written for, and the host
      // override holds only while the chain stays on the same authority.
      if (ref->has_authority()) hop.host.clear();
      stripCredentials_ = hostPort(next) != origin;
      hop.url = std::move(next);
    }
  }

  std::vector<std::string> redirects;
  std::vector<model::CookieSet> cookiesSet;

 private:
  std::unexpected<Error> failed(std::string cause) const {
    return fail(describeError(exec_, deadline_, std::move(cause)));
  }

  static const std::string& locationOf(const Transfer& t) {
    static const std::string none;
    for (const auto& [k, v] : t.headers)
      if (equalFoldASCII(k, "Location")) return v;
    return none;
  }

  // The proxy for the hop; explicit proxy credentials replace the URL's.
  Result<std::string> proxyFor(const urls::url& u) const {
    Result<std::string> proxy = transport_.proxy();
    if (proxy->empty()) proxy = proxyFromEnvironment(u.buffer());
    if (!proxy || proxy->empty() || !proxyAuth()) return proxy;
    if (!proxySchemeOf(settings_.ProxyAuth->Type))
      return fail("unknown proxy auth type " + quote(settings_.ProxyAuth->Type));
    return withoutUserinfo(*proxy);
  }

  // The proxy credentials of the settings; null when they name no type.
  const model::ProxyAuth* proxyAuth() const {
    const auto& pa = settings_.ProxyAuth;
    return pa && !pa->Type.empty() ? &*pa : nullptr;
  }

  static long curlProxyAuth(ProxyScheme scheme) {
    switch (scheme) {
      case ProxyScheme::Basic: return static_cast<long>(CURLAUTH_BASIC);
      case ProxyScheme::Digest: return static_cast<long>(CURLAUTH_DIGEST);
      case ProxyScheme::NTLM: return static_cast<long>(CURLAUTH_NTLM);
      case ProxyScheme::Negotiate: return static_cast<long>(CURLAUTH_NEGOTIATE);
    }
    return static_cast<long>(CURLAUTH_BASIC);
  }

  // The Set-Cookie lines of a hop's response go into the jar.
  void keepCookies(const Hop& hop, const Transfer& t) {
    if (!jar_) return;
    std::vector<std::string> lines;
    for (const auto& [k, v] : t.headers)
      if (equalFoldASCII(k, "Set-Cookie")) lines.push_back(v);
    if (lines.empty()) return;
    auto stored = jar_->store(hop.url.buffer(), lines, Time::now());
    cookiesSet.insert(cookiesSet.end(), std::make_move_iterator(stored.begin()), std::make_move_iterator(stored.end()));
  }

  // The jar's cookies for the hop, before the request's own: the first
  // Cookie field the request has is merged into one field after them.
  std::string jarCookie(const Hop& hop) const { return jar_ ? jar_->header(hop.url.buffer(), Time::now()) : ""; }

  // sent: when the hop is signed, every header it sends as (name, value),
  // Host included, and none of the ones the signature sets.
  Result<SlistPtr> headerList(const Hop& hop, bool& askedGzip, auth::sigv4::HeaderList* sent) const {
    SlistPtr list;
    bool ok = true;
    auto add = [&](const std::string& line) {
      curl_slist* head = curl_slist_append(list.get(), line.c_str());
      if (!head)
        ok = false;
      else if (!list)
        list.reset(head);
      if (sent) recordSent(line, *sent);
    };
    const FormValues& h = *hop.header;
    std::string fromJar = jarCookie(hop);
    for (const auto& [name, values] : h) {
      if (stripCredentials_ && isCredential(name)) continue;
      // libcurl adds its own answer to the challenge; a second one would spoil it.
      if (hop.challenge && equalFoldASCII(name, "Authorization")) continue;
      if (!isToken(name)) return fail("invalid header field name " + quote(name));
      // Framing belongs to the client; a stale length would corrupt the stream.
      if (equalFoldASCII(name, "Content-Length") || equalFoldASCII(name, "Transfer-Encoding")) continue;
      if (sent && auth::sigv4::isSignatureHeader(name)) continue;
      const bool cookie = equalFoldASCII(name, "Cookie");
      for (const auto& v : values) {
        if (!validHeaderValue(v)) return fail("invalid header field value for " + quote(name));
        if (cookie && !fromJar.empty()) {
          add(name + ": " + (v.empty() ? fromJar : fromJar + "; " + v));
          fromJar.clear();
          continue;
        }
        add(v.empty() ? name + ";" : name + ": " + v);
      }
    }
    if (!fromJar.empty()) add("Cookie: " + fromJar);
    if (!hop.host.empty()) {
      if (!validHostHeader(hop.host)) return fail("invalid Host header " + quote(hop.host));
      add("Host: " + hop.host);
    } else if (sent) {
      // The Host libcurl would send, sent by us so that it is the one signed.
      add("Host: " + defaultHost(hop.url));
    }
    // libcurl's own defaults that this client does not send.
    if (!hasHeader(h, "Accept")) add("Accept:");
    if (!hasHeader(h, "Expect")) add("Expect:");
    if (!hasHeader(h, "Content-Type")) add("Content-Type:");
    askedGzip = !hasHeader(h, "Accept-Encoding") && !hasHeader(h, "Range") && hop.method != "HEAD";
    if (askedGzip) add("Accept-Encoding: gzip");
    if (!ok) return fail("create request: out of memory");
    return list;
  }

  // The hop's credentials for a challenge; none once the chain has left
  // the authority they were written for.
  const auth::Challenge* challengeFor(const Hop& hop) const {
    return hop.challenge && !stripCredentials_ ? &*hop.challenge : nullptr;
  }

  // Who a Digest hop speaks to and as whom: the handle's Digest state is
  // reused only for the same key. Empty for every other hop.
  std::string digestKey(const Hop& hop) const {
    const auth::Challenge* c = challengeFor(hop);
    if (!c || c->scheme != auth::Scheme::Digest) return {};
    std::string key(hop.url.scheme());
    key.append("://").append(hostPort(hop.url));
    key.push_back('\0');
    key.append(c->user).push_back('\0');
    key.append(c->password).push_back('\0');
    // Where the connection really goes, so that no other server sees the nonce's answer.
    key.append(hop.host);
    for (const auto& r : overrides_) {
      key.push_back('\0');
      key.append(r.host).append(":").append(r.port).append(":").append(r.address).append(":").append(r.addressPort);
    }
    return key;
  }

  // NTLM, and Negotiate as Windows servers run it, authenticate the
  // connection rather than the request, which HTTP/2 cannot carry: such a
  // hop stays on HTTP/1.1.
  long httpVersion(const Hop& hop) const {
    const auth::Challenge* c = challengeFor(hop);
    if (c && c->scheme != auth::Scheme::Digest) return CURL_HTTP_VERSION_1_1;
    return CURL_HTTP_VERSION_2TLS;
  }

  Status setup(Slot& slot, const Hop& hop, const std::string& url, Transfer& t, const std::string& proxy,
               curl_slist* headers) const {
    CURL* e = slot.easy.get();
    CURLcode rc = CURLE_OK;
    auto opt = [&](CURLoption o, auto v) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(e, o, v);
    };
    const long verify = transport_.insecure() ? 0L : 1L;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    opt(CURLOPT_URL, url.c_str());
    opt(CURLOPT_PROTOCOLS_STR, "http,https");
    opt(CURLOPT_NOSIGNAL, 1L);
    opt(CURLOPT_SHARE, transport_.share());
    opt(CURLOPT_HTTP_VERSION, httpVersion(hop));
    opt(CURLOPT_SSL_VERIFYPEER, verify);
    opt(CURLOPT_SSL_VERIFYHOST, verify * 2);
    opt(CURLOPT_PROXY_SSL_VERIFYPEER, verify);
    opt(CURLOPT_PROXY_SSL_VERIFYHOST, verify * 2);
    // Debian's libcurl trusts both the CA bundle and the hashed directory
    // built from the same certificates; with a directory set it parses the
    // whole bundle again for every new connection (~50 ms of CPU), without
    // one it keeps the parsed store for the handle's later connections.
    opt(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    opt(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
    opt(CURLOPT_PROXY, proxy.c_str());
    opt(CURLOPT_NOPROXY, "");  // the proxy was chosen above, NO_PROXY included
    // Set on every hop, as a handle kept for Digest keeps its options.
    const model::ProxyAuth* pa = proxy.empty() ? nullptr : proxyAuth();
    const auto scheme = pa ? proxySchemeOf(pa->Type) : std::nullopt;
    opt(CURLOPT_PROXYAUTH, scheme ? curlProxyAuth(*scheme) : static_cast<long>(CURLAUTH_BASIC));
    opt(CURLOPT_PROXYUSERNAME, pa ? pa->Username.c_str() : static_cast<const char*>(nullptr));
    opt(CURLOPT_PROXYPASSWORD, pa ? pa->Password.c_str() : static_cast<const char*>(nullptr));
    opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    opt(CURLOPT_PATH_AS_IS, 1L);
    opt(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    opt(CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
    opt(CURLOPT_MAXAGE_CONN, maxAgeSeconds(transport_.idleTimeout()));
    // The deadline bounds every phase; this only lifts libcurl's own limit.
    opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(left, 0) + 1000));
    opt(CURLOPT_TCP_KEEPALIVE, 1L);
    opt(CURLOPT_ERRORBUFFER, t.errorBuffer);
    opt(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    opt(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    opt(CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    opt(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    opt(CURLOPT_HTTPHEADER, headers);
    if (connectTo_) opt(CURLOPT_CONNECT_TO, connectTo_.get());
    if (const auth::Challenge* c = challengeFor(hop)) {
      opt(CURLOPT_HTTPAUTH, curlAuth(c->scheme));
      opt(CURLOPT_USERNAME, c->user.c_str());
      opt(CURLOPT_PASSWORD, c->password.c_str());
      if (!c->serviceName.empty()) opt(CURLOPT_SERVICE_NAME, c->serviceName.c_str());
      // A server may authenticate the connection (as Windows servers do)
      // rather than the request, and libcurl forgets that a connection
      // answered Negotiate once it succeeded: kept, the connection would
      // serve later requests, with other tickets or none, as this user.
      if (c->scheme == auth::Scheme::Negotiate) opt(CURLOPT_FORBID_REUSE, 1L);
      // The trace shows which scheme the request went out with.
      opt(CURLOPT_DEBUGFUNCTION, &Transfer::onDebug);
      opt(CURLOPT_DEBUGDATA, static_cast<void*>(&t));
      opt(CURLOPT_VERBOSE, 1L);
    }
    opt(CURLOPT_SSL_CTX_FUNCTION, &Transport::onSSLContext);
    opt(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&slot));
    const bool sendBody = hop.withBody && body_.Reader && body_.Length > 0;
    const bool emptyBody = !sendBody && (hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH");
    if (hop.method == "HEAD") {
      opt(CURLOPT_NOBODY, 1L);
    } else if (sendBody) {
      opt(CURLOPT_POST, 1L);
      opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.Length));
      opt(CURLOPT_READFUNCTION, &Transfer::onRead);
      opt(CURLOPT_READDATA, static_cast<void*>(&t));
      opt(CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
      opt(CURLOPT_SEEKDATA, static_cast<void*>(&t));
    } else if (emptyBody) {
      opt(CURLOPT_POSTFIELDS, "");
      opt(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    } else {
      opt(CURLOPT_HTTPGET, 1L);
    }
    const bool builtIn = hop.method == "HEAD" || (hop.method == "POST" && (sendBody || emptyBody)) ||
                         (hop.method == "GET" && !sendBody && !emptyBody);
    if (!builtIn) opt(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    if (rc != CURLE_OK) return fail(curlMessage(rc, nullptr));
    // A larger receive buffer only speeds up big bodies. libcurl 7.88 keeps
    // the buffer of a transfer that failed in its name lookup allocated
    // (curl_easy_reset does not free it) and then refuses any new size with
    // CURLE_BAD_FUNCTION_ARGUMENT; the transfer runs fine with the buffer it
    // holds, which is never smaller than this one, so the refusal is ignored.
    (void)curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    return {};
  }

  HopTimes timesOf(CURL* e) const {
    HopTimes t;
    curl_easy_getinfo(e, CURLINFO_NAMELOOKUP_TIME_T, &t.lookup);
    curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &t.connect);
    curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &t.handshake);
    curl_easy_getinfo(e, CURLINFO_STARTTRANSFER_TIME_T, &t.firstByte);
    curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &t.newConnections);
    return t;
  }

  static std::string remoteAddrOf(CURL* e) {
    char* ip = nullptr;
    long port = 0;
    if (curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip) != CURLE_OK || !ip || !*ip) return {};
    curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &port);
    return bracketIPv6(ip).append(":").append(std::to_string(port));
  }

  static std::string protoOf(CURL* e) {
    long v = 0;
    curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &v);
    switch (v) {
      case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
      case CURL_HTTP_VERSION_1_1: return "HTTP/1.1";
      case CURL_HTTP_VERSION_2_0: return "HTTP/2.0";
      case CURL_HTTP_VERSION_3: return "HTTP/3.0";
      default: return {};
    }
  }

  // Whether the client resolves a name for this hop, so that a lookup phase
  // exists; an address literal needs none.
  static bool needsLookup(const urls::url& target, const std::string& proxy) {
    if (proxy.empty()) return target.host_type() == urls::host_type::name;
    auto p = urls::parse_uri_reference(proxy);
    return p && p->host_type() == urls::host_type::name;
  }

  // The hash of the body the hop sends, computed once per execution by
  // streaming it (it is no larger than the body limits allow).
  Result<std::string> payloadHash(const Hop& hop) {
    if (hop.signer->unsignedPayload) return std::string(auth::sigv4::kUnsignedPayload);
    if (!hop.withBody || !body_.Reader || body_.Length <= 0) return auth::sigv4::sha256Hex("");
    if (bodyHash_) return *bodyHash_;
    auth::sigv4::PayloadHash hash;
    if (auto st = body_.Reader->seek(0); !st) return std::unexpected(st.error());
    std::string buf(64 * 1024, '\0');
    while (true) {
      auto n = body_.Reader->read(buf.data(), buf.size());
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      hash.update({buf.data(), *n});
    }
    if (auto st = body_.Reader->seek(0); !st) return std::unexpected(st.error());
    bodyHash_ = hash.finish();
    if (bodyHash_->empty()) return fail("aws signature: cannot hash the body");
    return *bodyHash_;
  }

  // Signs the hop as it will be sent: header mode adds the signature's
  // headers to list, query mode turns url into the presigned URL.
  Status signHop(const Hop& hop, std::string& url, const auth::sigv4::HeaderList& sent, SlistPtr& list) {
    auto payload = payloadHash(hop);
    if (!payload) return std::unexpected(payload.error());
    auto s = auth::sigv4::sign(*hop.signer, {hop.method, url, &sent, *payload}, Time::now());
    if (!s) return std::unexpected(s.error());
    url = std::move(s->url);
    for (const auto& [name, value] : s->headers) {
      std::string line = name + ": " + value;
      curl_slist* head = curl_slist_append(list.get(), line.c_str());
      if (!head) return fail("create request: out of memory");
      if (!list) list.reset(head);
    }
    return {};
  }

  // Sends one hop on the execution's multi handle.
  Result<Captured> once(Slot& slot, const Hop& hop) {
    CURL* easy = slot.easy.get();
    std::string scheme(hop.url.scheme());
    if (scheme != "http" && scheme != "https") return failed("unsupported protocol scheme " + quote(scheme));
    auto proxy = proxyFor(hop.url);
    if (!proxy) return failed(proxy.error().message);
    bool askedGzip = false;
    const bool signs = hop.signer && !stripCredentials_;
    auth::sigv4::HeaderList sent;
    auto headers = headerList(hop, askedGzip, signs ? &sent : nullptr);
    if (!headers) return failed(headers.error().message);
    std::string url = targetText(hop.url, hop.rawQuery);
    if (signs) {
      if (auto st = signHop(hop, url, sent, *headers); !st) return failed(st.error().message);
    }
    std::string shown = signs || settings_.ShowAuthorization ? shownAuthorization(headers->get()) : std::string();
    const bool sendsBody = hop.withBody && body_.Reader && body_.Length > 0;
    if (sendsBody) {
      if (auto st = body_.Reader->seek(0); !st) return failed(st.error().message);
    }
    auto t = std::make_unique<Transfer>(easy, body_.Reader.get(), settings_.FollowRedirects, askedGzip, reporter_);
    const std::string digest = digestKey(hop);
    prepareHandle(slot, digest);
    const auth::Challenge* challenge = challengeFor(hop);
    auto tickets = ticketsFor(challenge);
    if (!tickets) return failed(tickets.error().message);
    if (auto st = setup(slot, hop, url, *t, *proxy, headers->get()); !st) return failed(st.error().message);

    const auto hopStart = Clock::now();
    slot.peerAlert = 0;
    Performed p = drive(slot.multi.get(), easy, exec_, deadline_);
    // A refused answer keeps nothing worth reusing.
    const bool answered = p.interrupt == Interrupt::none && p.multiError.empty() && p.code == CURLE_OK;
    slot.keptDigest = answered && t->status != 401 ? digest : std::string();
    auto captured = settle(easy, hop, *proxy, std::move(t), p, hopStart, slot.peerAlert);
    if (captured && challenge) noteAnswer(*captured, *challenge, hop);
    if (captured) captured->authorization = std::move(shown);
    return captured;
  }

  static long curlAuth(auth::Scheme scheme) {
    switch (scheme) {
      case auth::Scheme::Digest: return static_cast<long>(CURLAUTH_DIGEST);
      case auth::Scheme::NTLM: return static_cast<long>(CURLAUTH_NTLM);
      case auth::Scheme::Negotiate: return static_cast<long>(CURLAUTH_NEGOTIATE);
    }
    return static_cast<long>(CURLAUTH_NONE);
  }

  // The Kerberos tickets a Negotiate hop answers with, chosen for this
  // thread while the hop runs; none for every other hop.
  static Result<std::optional<TicketScope>> ticketsFor(const auth::Challenge* c) {
    if (!c || c->scheme != auth::Scheme::Negotiate) return std::optional<TicketScope>();
    auto scope = TicketScope::open(*c);
    if (!scope) return std::unexpected(scope.error());
    return std::optional<TicketScope>(std::move(*scope));
  }

  // The scheme libcurl answered the challenge with; a Negotiate challenge
  // it left unanswered says why (libcurl hands back the 401 in silence).
  static void noteAnswer(Captured& c, const auth::Challenge& challenge, const Hop& hop) {
    const Transfer& t = *c.transfer;
    if (t.answeredWith == auth::schemeName(challenge.scheme)) {
      c.authScheme = t.answeredWith;
      return;
    }
    if (challenge.scheme != auth::Scheme::Negotiate || t.status != 401 || c.error) return;
    const bool offered = std::any_of(t.headers.begin(), t.headers.end(), [](const auto& kv) {
      const std::string_view value = kv.second;
      return equalFoldASCII(kv.first, "WWW-Authenticate") &&
             equalFoldASCII(value.substr(0, value.find(' ')), "Negotiate");
    });
    if (offered) c.error = negotiateFailure(challenge.serviceName, hostOf(hop.url));
  }

  // peerAlert: the fatal alert a peer sent during the hop, 0 when none.
  Result<Captured> settle(CURL* easy, const Hop& hop, const std::string& proxy, std::unique_ptr<Transfer> t,
                          const Performed& p, Clock::time_point hopStart, int peerAlert) {
    const bool bodyPhase = t->headersDone && !t->redirect;
    std::optional<std::string> readError, error;
    const bool cancelled = p.interrupt == Interrupt::cancelled;
    if (p.interrupt != Interrupt::none) {
      if (!bodyPhase) return failed("");
      // A stream has no end of its own to miss: a cancel or the time limit
      // is how it normally ends, and the response is what came until then.
      if (t->streams())
        error = cancelled ? "request cancelled" : "request timed out";
      else
        readError = cancelled ? "cancelled" : "deadline exceeded";
    } else if (!p.multiError.empty()) {
      return failed(ourForm(p.multiError));
    } else if (p.code != CURLE_OK && !(p.code == CURLE_WRITE_ERROR && t->stopped)) {
      std::string cause = t->failure ? t->failure->message : curlMessage(p.code, t->errorBuffer);
      if (!t->headersDone && !t->failure && headerTooLarge(p.code, t->errorBuffer))
        return failed("response header too large");
      if (!t->headersDone) return failed(withRefusal(std::move(cause), peerAlert));
      if (!t->redirect) readError = cause;
    } else if (!t->headersDone) {
      return failed(withRefusal("server closed the connection without a response", peerAlert));
    } else {
      t->finish();
      if (t->failure && !t->redirect)
        readError = t->failure->message;
      else if (t->full && t->streams())
        error = t->cutText();
    }
    timing_.addHop(hopStart, timesOf(easy), needsLookup(hop.url, proxy));
    Captured c;
    c.proto = protoOf(easy);
    c.remoteAddr = remoteAddrOf(easy);
    c.readError = std::move(readError);
    c.error = std::move(error);
    c.transfer = std::move(t);
    return c;
  }

  Transport& transport_;
  Execution& exec_;
  const model::Settings& settings_;
  const std::vector<HostOverride>& overrides_;
  SlistPtr connectTo_;  // CURLOPT_CONNECT_TO of every hop
  BuiltBody& body_;
  Clock::time_point deadline_;
  Timing& timing_;
  Reporter& reporter_;
  cookies::Jar* jar_;  // null: no cookies kept or added
  bool stripCredentials_ = false;
  std::optional<std::string> bodyHash_;  // the body's SHA-256 once a signed hop has hashed it
};

}  // namespace

// ---- timings ---------------------------------------------------------------------------------

double spanMs(Clock::time_point a, Clock::time_point b) {
  if (a == Clock::time_point{} || b == Clock::time_point{} || b < a) return 0;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(b - a).count();
  return static_cast<double>(us) / 1000.0;
}

// ---- the exchange ----------------------------------------------------------------------------

Result<Captured> runExchange(Transport& transport, Execution& exec, const model::Settings& settings,
                             const std::vector<HostOverride>& overrides, BuiltBody& body, Clock::time_point deadline,
                             Timing& timing, Reporter& reporter, Hop hop, const FormValues& bodylessHeader,
                             Trail trail) {
  Exchange exchange(transport, exec, settings, overrides, body, deadline, timing, reporter, trail.jar);
  auto captured = exchange.run(std::move(hop), bodylessHeader);
  trail.redirects = std::move(exchange.redirects);
  trail.cookiesSet = std::move(exchange.cookiesSet);
  return captured;
}

}  // namespace quorbel::httpx

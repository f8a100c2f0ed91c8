/*
 * Runs the WebSocket engine. Each Connect reserves the session id, plans the dial and runs the
 * handshake (resolve, TCP connect, optional proxy, TLS, upgrade) on its own strand of an
 * io_context served by two threads. When the server accepts, the session is committed as live,
 * announced open, and starts reading and, if asked, pinging. Session holds what every session
 * shares: the id, ordered delivery to the listener, and the cancel and close flags. Conn<Ws> is
 * the transport half, where stream operations, timers and a FIFO write queue all run on the
 * strand. Engine::Impl keeps the id table, and Disconnect, CloseAll and shutdown all end through
 * teardown.
 */
#include "wsx/wsx.h"

#include "common/form.h"
#include "common/proxyenv.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wsx/dialers.h"

namespace quorbel::wsx {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace urls = boost::urls;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Set as each stream's write buffer at upgrade; with auto-fragment on, it also bounds the size of
// outgoing frames.
constexpr size_t kBufferBytes = 32768;
// A larger incoming message fails the read, reported as "websocket: read limit exceeded".
constexpr uint64_t kMaxMessageBytes = 33554432;
// hexPreview shows at most this many leading bytes of a binary message.
constexpr size_t kPreviewBytes = 256;
// Used when the request's TimeoutMs is zero or negative.
constexpr std::chrono::milliseconds kDefaultHandshakeLimit = 30s;
// A ping not written within this time closes the socket through on_write_deadline.
constexpr std::chrono::milliseconds kPingWriteLimit = 10s;
// Bounds the close exchange; disconnect and closeAll wait this long plus kCloseWaitMargin.
constexpr std::chrono::milliseconds kCloseWriteLimit = 2s;
// Limit of the replies the connection makes by itself (the close echo).
constexpr std::chrono::milliseconds kReplyWriteLimit = 1s;
// The close exchange has its own limit; this margin only covers scheduling,
// so that Disconnect never hangs on a strand that is busy elsewhere.
constexpr std::chrono::milliseconds kCloseWaitMargin = 500ms;
// A message buffer that grew past this is given back after the message.
constexpr size_t kKeepBufferBytes = 1 << 20;
// Also passed to the io_context as its concurrency hint.
constexpr int kIOThreads = 2;

// ---- text helpers ----------------------------------------------------------------

std::string lowerASCII(std::string_view s) {
  // Only A–Z change, so other bytes, UTF-8 included, pass through untouched.
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Accepts IPv4 and bracket-less IPv6 literals such as "::1", the form Dial.host holds.
bool isIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// The whole text must be decimal digits up to 65535: "" fails, "80x" fails, "65536" fails and "0"
// passes.
std::optional<uint16_t> parsePort(std::string_view digits) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// ---- URLs ------------------------------------------------------------------------

bool isURIChar(unsigned char c) {
  // True for letters, digits, and the unreserved and reserved URI characters plus '%'.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

// The URL parser only says that it failed; naming the first character that
// no URL may hold is what usually helps.
std::string urlParseError(std::string_view text) {
  for (char c : text)
    if (!isURIChar(static_cast<unsigned char>(c)))
      return "parse " + quote(text) + ": invalid character " + quote(std::string(1, c));
  return "parse " + quote(text) + ": malformed URL";
}

Result<urls::url> normaliseURL(std::string_view raw) {
  std::string text(trimSpace(raw));
  if (text.empty()) return fail("URL is empty");
  if (text.find("://") == std::string::npos) text = "ws://" + text;
  auto parsed = urls::parse_uri(text);
  if (!parsed) return fail("invalid URL: " + urlParseError(text));
  urls::url u = *parsed;
  std::string scheme = lowerASCII(u.scheme());
  if (scheme == "http") scheme = "ws";
  if (scheme == "https") scheme = "wss";
  if (scheme != "ws" && scheme != "wss")
    return fail("unsupported scheme " + quote(lowerASCII(u.scheme())) + ", expected ws or wss");
  if (!u.has_authority() || u.encoded_host().empty()) return fail("invalid URL: no host in " + quote(text));
  if (u.has_port() && !u.port().empty() && !parsePort(u.port()))
    return fail("invalid URL: invalid port " + quote(":" + std::string(u.port())));
  u.set_scheme(scheme);
  return u;
}

uint16_t portOf(const urls::url& u, uint16_t fallback) {
  // An absent or empty port gives the fallback.
  if (!u.has_port() || u.port().empty()) return fallback;
  return parsePort(u.port()).value_or(fallback);
}

std::string requestTarget(const urls::url& u) {
  std::string target(u.encoded_path());
  if (target.empty()) target = "/";
  if (u.has_query()) target.append("?").append(u.encoded_query());
  return target;
}

// Sets one query parameter and writes the whole query anew in the form
// encoding: names in ascending order, the values of a name in their order.
// Pieces that do not decode (or hold a semicolon) are dropped.
std::string setQueryParam(std::string_view query, const std::string& name, const std::string& value) {
  FormValues values = parseQuery(query);
  // The name's earlier values, however many there were, are replaced by this single one.
  values[name] = {value};
  return encodeForm(values);
}

// ---- handshake headers -------------------------------------------------------------

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Replaces every value the user's rows gave for name.
void setHeader(HeaderList& headers, const std::string& name, std::string value) {
  // Names are compared exactly; the new value goes to the end.
  std::erase_if(headers, [&](const auto& h) { return h.first == name; });
  headers.emplace_back(name, std::move(value));
}

void applyAuth(HeaderList& headers, urls::url& u, const model::Auth& auth) {
  // Basic always adds a header, even with an empty user and password (base64 of ":"). Bearer needs
  // a token, an API key needs a name, and other types add nothing.
  if (auth.Type == "basic") {
    setHeader(headers, "Authorization", "Basic " + base64Encode(auth.BasicUser + ":" + auth.BasicPass));
  } else if (auth.Type == "bearer") {
    if (!auth.BearerToken.empty()) setHeader(headers, "Authorization", "Bearer " + auth.BearerToken);
  } else if (auth.Type == "apikey") {
    if (auth.APIKeyName.empty()) return;
    // Only "query" puts the key in the URL; any other placement, empty included, makes it a
    // header.
    if (auth.APIKeyIn == "query") {
      std::string_view query = u.has_query() ? std::string_view(u.encoded_query()) : std::string_view();
      u.set_encoded_query(setQueryParam(query, auth.APIKeyName, auth.APIKeyValue));
    } else {
      // The name is canonicalised, so it replaces the user's rows, whose keys planDial
      // canonicalised the same way.
      setHeader(headers, canonicalHeaderKey(auth.APIKeyName), auth.APIKeyValue);
    }
  }
}

// The handshake sets these itself; a second copy from the user would make
// the request ambiguous.
bool reservedHeader(const std::string& name, bool offeringSubprotocols) {
  // Names are compared in canonicalHeaderKey's spelling; Sec-Websocket-Protocol is reserved only
  // while the handshake sends its own offer.
  return name == "Upgrade" || name == "Connection" || name == "Sec-Websocket-Key" || name == "Sec-Websocket-Version" ||
         name == "Sec-Websocket-Extensions" || (offeringSubprotocols && name == "Sec-Websocket-Protocol");
}

model::List<model::KV> flatten(const websocket::response_type& res) {
  std::vector<model::KV> out;
  // Every field of the response in order, enabled, under its canonical name; repeated fields stay
  // separate entries.
  for (const auto& f : res) out.push_back({true, canonicalHeaderKey(f.name_string()), std::string(f.value())});
  return out;
}

// ---- event texts ---------------------------------------------------------------------

std::string_view closeName(int code) {
  // Names for the standard close codes; any other code gets an empty name, and describeClose then
  // leaves out the parentheses.
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1015:
      return "TLS handshake error";
    default:
      return {};
  }
}

// (1008, "bad token") gives "websocket: close 1008 (policy violation): bad token", and (4000, "")
// gives "websocket: close 4000".
std::string describeClose(int code, std::string_view reason) {
  std::string s = "websocket: close " + std::to_string(code);
  if (auto name = closeName(code); !name.empty()) s.append(" (").append(name).append(")");
  if (!reason.empty()) s.append(": ").append(reason);
  return s;
}

std::string hexPreview(std::string_view data) {
  // Three bytes 01, ab and ff give "<binary 3 bytes> 01 ab ff"; past 256 bytes, a marker and the
  // total follow the shown part.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s = "<binary " + std::to_string(data.size()) + " bytes> ";
  size_t n = std::min(data.size(), kPreviewBytes);
  // Three characters per shown byte, plus room for the tail.
  s.reserve(s.size() + n * 3 + 32);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) s.push_back(' ');
    auto b = static_cast<unsigned char>(data[i]);
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  if (data.size() > kPreviewBytes) s += " \xe2\x80\xa6 (" + std::to_string(data.size()) + " bytes total)";
  return s;
}

// ---- proxies -----------------------------------------------------------------------

struct ProxySpec {
  bool socks = false;
  std::string host;
  uint16_t port = 0;
  std::optional<ProxyCredentials> credentials;
};

Result<std::optional<urls::url>> parseProxySetting(const std::string& text) {
  // An empty text means no proxy. Only text that is not even a URI reference fails here; scheme
  // and host are checked later by proxySpec.
  if (text.empty()) return std::optional<urls::url>();
  auto parsed = urls::parse_uri_reference(text);
  if (!parsed) return fail("invalid proxy URL " + quote(text) + ": " + urlParseError(text));
  return std::optional<urls::url>(urls::url(*parsed));
}

Result<ProxySpec> proxySpec(const urls::url& u) {
  // Only http and socks5 pass, compared in lower case.
  std::string scheme = lowerASCII(u.scheme());
  if (scheme != "http" && scheme != "socks5") return fail("proxy: unknown scheme: " + scheme);
  ProxySpec p;
  p.socks = scheme == "socks5";
  p.host = std::string(u.host_address());
  // A reference with no authority has no host and fails here.
  if (p.host.empty()) return fail("proxy: no host in " + quote(std::string(u.buffer())));
  if (u.has_port() && !u.port().empty() && !parsePort(u.port()))
    return fail("proxy: invalid port " + quote(":" + std::string(u.port())));
  // With no port, SOCKS5 defaults to 1080 and HTTP to 80.
  p.port = portOf(u, p.socks ? 1080 : 80);
  // An HTTP proxy gets Basic credentials only with a password; SOCKS5 takes
  // a user name alone.
  if (u.has_userinfo() && (p.socks || u.has_password()))
    p.credentials = ProxyCredentials{std::string(u.user()), std::string(u.password())};
  return p;
}

// An environment value without a usable scheme is an HTTP proxy address.
Result<urls::url> parseEnvProxy(const std::string& raw) {
  auto parsed = urls::parse_uri_reference(raw);
  if (parsed) {
    std::string scheme = lowerASCII(parsed->scheme());
    if (scheme == "http" || scheme == "https" || scheme == "socks5") return urls::url(*parsed);
  }
  std::string withScheme = "http://" + raw;
  if (auto parsedWith = urls::parse_uri(withScheme)) return urls::url(*parsedWith);
  // The error quotes the value as the environment gave it, without the added scheme.
  return fail("invalid proxy address " + quote(raw) + ": " + urlParseError(raw));
}

Result<std::optional<urls::url>> proxyFromEnvironment(bool tls, const std::string& host, uint16_t port) {
  // wss looks at HTTPS_PROXY, ws at HTTP_PROXY, in either spelling.
  std::string raw = tls ? envEither("HTTPS_PROXY", "https_proxy") : envEither("HTTP_PROXY", "http_proxy");
  // An unset value or a bypassed host:port means a direct connection; a value that cannot be read
  // fails the connect.
  if (raw.empty() || bypassesProxy(host, std::to_string(port)))
    return std::optional<urls::url>();
  auto u = parseEnvProxy(raw);
  if (!u) return std::unexpected(u.error());
  return std::optional<urls::url>(std::move(*u));
}

// ---- the plan of one handshake ---------------------------------------------------

struct Dial {
  std::string host;  // name or address literal, without brackets
  uint16_t port = 0;
  bool tls = false;
  bool insecure = false;
  std::optional<ProxySpec> proxy;
  std::string hostHeader;
  std::string target;  // path and query
  HeaderList headers;
  std::string subprotocols;  // the offer as sent; empty for none
  std::chrono::milliseconds limit{};
};

Result<Dial> planDial(urls::url& u, const model::Request& req, const std::optional<urls::url>& proxyURL) {
  // Steps run in order: endpoint and TLS, limit, offer, headers and auth, header checks, target,
  // proxy. Each failure ends the plan with its own error.
  Dial d;
  d.tls = u.scheme() == "wss";
  d.host = std::string(u.host_address());
  // With no port in the URL, wss uses 443 and ws uses 80.
  d.port = portOf(u, d.tls ? 443 : 80);
  d.insecure = req.Settings.InsecureSkipVerify;
  d.limit = req.Settings.TimeoutMs > 0 ? std::chrono::milliseconds(req.Settings.TimeoutMs) : kDefaultHandshakeLimit;
  // The offer is the request's list joined with ", ": ["a", "b"] gives "a, b".
  if (req.WS.Subprotocols) {
    for (const auto& p : *req.WS.Subprotocols) {
      if (!d.subprotocols.empty()) d.subprotocols += ", ";
      d.subprotocols += p;
    }
  }

  HeaderList headers;
  // Disabled rows and empty keys are skipped; keys are canonicalised, and repeated names stay in
  // row order.
  if (req.Headers)
    for (const auto& kv : *req.Headers)
      if (kv.Enabled && !kv.Key.empty()) headers.emplace_back(canonicalHeaderKey(kv.Key), kv.Value);
  // Auth comes after the rows, so its header replaces a row of the same name, and a query key
  // lands in the URL before the target is taken.
  applyAuth(headers, u, req.Auth);

  // Host defaults to the URL's encoded host and port, for example "h:8080".
  d.hostHeader = std::string(u.encoded_host_and_port());
  bool hostSeen = false;
  // The first non-empty Host row replaces the default; later Host rows are dropped, and Host never
  // enters d.headers. A bad value fails even on a Host row.
  for (auto& [name, value] : headers) {
    if (!validHeaderValue(value)) return fail("websocket: invalid value of header " + name);
    if (name == "Host") {
      if (!hostSeen && !value.empty()) d.hostHeader = value;
      hostSeen = true;
      continue;
    }
    if (reservedHeader(name, !d.subprotocols.empty())) return fail("websocket: duplicate header not allowed: " + name);
    if (!isToken(name)) return fail("websocket: invalid header name " + quote(name));
    d.headers.emplace_back(std::move(name), std::move(value));
  }
  d.target = requestTarget(u);

  // A proxy from the settings wins; the environment is consulted only without one.
  std::optional<urls::url> chosen = proxyURL;
  if (!chosen) {
    auto fromEnv = proxyFromEnvironment(d.tls, d.host, d.port);
    if (!fromEnv) return std::unexpected(fromEnv.error());
    chosen = std::move(*fromEnv);
  }
  if (chosen) {
    auto spec = proxySpec(*chosen);
    if (!spec) return std::unexpected(spec.error());
    d.proxy = std::move(*spec);
  }
  return d;
}

struct HandshakeOutcome {
  std::string error;  // empty on success
  int64_t status = 0;
  model::List<model::KV> headers;
  std::string subprotocol;
};

HandshakeOutcome failed(std::string why) {
  // Only the error is set: status 0, no headers.
  HandshakeOutcome o;
  o.error = std::move(why);
  return o;
}

StatusEvent statusEvent(const std::string& id, std::string_view status) {
  StatusEvent ev;
  ev.SessionID = id;
  ev.Status = std::string(status);
  return ev;
}

Status configureTLS(SSL* ssl, const std::string& host, bool verify) {
  // Server names carry host names only, so an address literal is sent without one.
  bool ip = isIPLiteral(host);
  // Server names are host names only; an address is never sent as one.
  if (!ip && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return fail("tls: cannot set the server name");
  // With verification off, nothing about the peer's name is checked.
  if (!verify) return {};
  // An address literal is matched against the certificate's IP entries, a name against its DNS
  // names.
  int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) : SSL_set1_host(ssl, host.c_str());
  if (ok != 1) return fail("tls: cannot set the name to verify");
  return {};
}

Result<std::unique_ptr<ssl::context>> makeTLSContext(bool verify) {
  // Both contexts require TLS 1.2 or later. The verifying one loads the system's default trust
  // paths and demands a valid peer; a failure becomes a "tls: …" error.
  try {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    if (verify) {
      ctx->set_default_verify_paths();
      ctx->set_verify_mode(ssl::verify_peer);
    } else {
      ctx->set_verify_mode(ssl::verify_none);
    }
    return ctx;
  } catch (const boost::system::system_error& e) {
    return fail("tls: " + errorText(e.code()));
  }
}

}  // namespace

// ---- engine state ------------------------------------------------------------------

namespace {
// Impl's table holds sessions, so the class is named before its definition below.
class Session;
}  // namespace

struct Engine::Impl {
  explicit Impl(Listener& l);

  Listener& listener;
  // Made on the first wss connect: loading the system's trust store costs
  // time and memory that a process without secure sessions never needs.
  std::once_flag tlsOnce;
  // Both stay failures until the first wss connect fills them. A failed build is kept, so every
  // later connect of that kind fails with the same text.
  Result<std::unique_ptr<ssl::context>> verifyingTLS = fail("tls: not initialised");
  Result<std::unique_ptr<ssl::context>> trustingTLS = fail("tls: not initialised");
  net::io_context ioc{kIOThreads};
  // Keeps run() from returning while no work is pending; shutdown resets it so the threads can
  // end.
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
  std::vector<std::thread> threads;

  // An id is reserved while its handshake runs, live while the session is
  // open, and closing while the session's last events go out; only then is
  // it free again, so a new session's events never cross the old one's.
  enum class State { Handshake, Live, Closing };
  struct Entry {
    // An entry's session stays null from reserve until attach.
    State state = State::Handshake;
    std::shared_ptr<Session> session;
  };
  // get and live take it shared; every change takes it exclusively.
  mutable std::shared_mutex mu;
  // Woken by teardown once an id leaves the table; reserve waits on it.
  std::condition_variable_any idFreed;
  std::unordered_map<std::string, Entry> sessions;
  // Set by shutdown; reserve, attach and commit then refuse.
  bool stopping = false;

  Status connect(const std::string& id, const model::Request& req);
  Status failHandshake(const std::string& id, HandshakeOutcome outcome);
  Result<std::shared_ptr<Session>> makeSession(const std::string& id, const Dial& d);

  Status reserve(const std::string& id);
  void release(const std::string& id);
  bool attach(const std::string& id, const std::shared_ptr<Session>& s);
  bool commit(const std::string& id, const std::shared_ptr<Session>& s);
  std::shared_ptr<Session> get(const std::string& id) const;
  std::vector<std::shared_ptr<Session>> live() const;

  Status disconnect(const std::string& id);
  void closeAll();
  void teardown(const std::shared_ptr<Session>& s, std::string_view reason);
  void shutdown();
  void runIO();
};

// ---- sessions ------------------------------------------------------------------------

namespace {

// What a session is, whatever carries it: its id, its events and its end.
// The transport half lives in Conn below.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Engine::Impl& engine, std::string id) : engine_(engine), id_(std::move(id)) {}
  virtual ~Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& id() const { return id_; }

  // Runs the handshake on the session's strand; blocks the caller until it
  // has succeeded or failed.
  virtual HandshakeOutcome handshake(Dial dial) = 0;
  // Ends a handshake in progress with "<stage>: <why>".
  virtual void interrupt(std::string why) = 0;
  virtual void startReading() = 0;
  virtual void startPinging(std::chrono::milliseconds interval) = 0;
  // Writes one data message; blocks the caller until it is written.
  virtual Status write(bool binary, std::string payload) = 0;
  // Sends the close frame; the future is ready when the close exchange ended.
  virtual std::future<void> beginClose() = 0;
  // Closes the socket at once, without a close frame.
  virtual void closeTransport() = 0;

  // The end was asked for: the ping task stops and a failing read is the
  // expected outcome, not news.
  void cancel() {
    // The exchange makes stopBackground run once, however many callers cancel.
    if (!cancelled_.exchange(true)) stopBackground();
  }
  bool cancelled() const { return cancelled_.load(); }
  // True for the one caller that gets to tear the session down.
  bool markClosed() { return !closed_.exchange(true); }

  void emit(std::string_view dir, std::string text, const std::string* binary = nullptr) {
    std::lock_guard lock(deliverMu_);
    // After finish, events are dropped.
    if (finished_) return;
    emitLocked(dir, std::move(text), binary);
  }

  // Registers the session and reports it open under one hold of the event
  // order, so that nothing of the session can be reported before "open".
  bool announceOpen(const std::function<bool()>& commit, const StatusEvent& open, std::string connected) {
    std::lock_guard lock(deliverMu_);
    // commit runs under deliverMu_, so if it refuses, nothing is announced, and any emit for this
    // session waits until "open" is out.
    if (!commit()) return false;
    engine_.listener.OnStatus(open);
    emitLocked(kDirSystem, std::move(connected), nullptr);
    return true;
  }

  // The last events of the session; whatever comes later is dropped.
  void finish(std::string_view reason) {
    std::lock_guard lock(deliverMu_);
    if (finished_) return;
    // Order of the last events: the reason (when given), then the closed status, and only then is
    // delivery shut.
    if (!reason.empty()) emitLocked(kDirSystem, std::string(reason), nullptr);
    engine_.listener.OnStatus(statusEvent(id_, kStatusClosed));
    finished_ = true;
  }

 protected:
  virtual void stopBackground() = 0;

  Engine::Impl& engine_;

 private:
  // Held across the listener call so that one session's events reach the
  // listener one at a time and in sequence order.
  void emitLocked(std::string_view dir, std::string text, const std::string* binary) {
    Message m;
    m.SessionID = id_;
    // Numbers start at 1 and count per session.
    m.Seq = ++seq_;
    m.Dir = std::string(dir);
    m.At = Time::now();
    // For a binary message the size becomes the raw byte count, not the length of the preview or
    // the base64 text.
    m.Size = static_cast<int64_t>(text.size());
    m.Text = std::move(text);
    if (binary) {
      m.IsBinary = true;
      m.Binary = base64Encode(*binary);
      m.Size = static_cast<int64_t>(binary->size());
    }
    engine_.listener.OnMessage(m);
  }

  std::string id_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> closed_{false};
  std::mutex deliverMu_;
  int64_t seq_ = 0;
  bool finished_ = false;
};

using PlainStream = websocket::stream<tcp::socket>;
using TLSStream = websocket::stream<ssl::stream<tcp::socket>>;

// One connection over Ws, plain or TLS. Every operation on the stream runs
// on the session's strand: reads, writes, pings and timers.
template <class Ws>
class Conn final : public Session {
  // Chooses at compile time whether the TLS steps exist.
  static constexpr bool kTLS = std::is_same_v<Ws, TLSStream>;

 public:
  // Every I/O object is bound to the strand; streamArgs reach the stream, so for TLS the ssl
  // context is passed on.
  template <class... Args>
  Conn(Engine::Impl& engine, std::string id, net::any_io_executor strand, Args&&... streamArgs)
      : Session(engine, std::move(id)),
        strand_(strand),
        ws_(strand, std::forward<Args>(streamArgs)...),
        resolver_(strand),
        deadline_(strand),
        writeTimer_(strand),
        pingTimer_(strand) {}

  HandshakeOutcome handshake(Dial dial) override {
    // The promise is shared between the strand's callback and this waiting thread.
    auto result = std::make_shared<std::promise<HandshakeOutcome>>();
    auto outcome = result->get_future();
    net::dispatch(strand_, [self = self(), dial = std::move(dial), result]() mutable {
      self->run(std::move(dial), [result](HandshakeOutcome o) { result->set_value(std::move(o)); });
    });
    // A promise destroyed without a value (its handler dropped unrun) shows up as future_error and
    // is reported as the engine closing.
    try {
      return outcome.get();
    } catch (const std::future_error&) {
      return failed("websocket: engine closed");
    }
  }

  void interrupt(std::string why) override {
    // An interrupt that comes before run is recorded in stopBeforeRun_ and fails the handshake as
    // soon as run starts.
    net::dispatch(strand_, [self = self(), why = std::move(why)] { self->stop(why); });
  }

  void startReading() override {
    net::dispatch(strand_, [self = self()] {
      // A session cancelled before this point never starts reading.
      if (!self->cancelled()) self->do_read();
    });
  }

  void startPinging(std::chrono::milliseconds interval) override {
    net::dispatch(strand_, [self = self(), interval] {
      self->pingInterval_ = interval;
      // The first ping goes out one interval after the start.
      self->schedulePing(std::chrono::steady_clock::now() + interval);
    });
  }

  Status write(bool binary, std::string payload) override {
    auto result = std::make_shared<std::promise<Status>>();
    auto written = result->get_future();
    // Data writes get no time limit of their own; the out event is emitted only after a successful
    // write, so the listener sees a message only once it is sent.
    WriteOp op{binary ? Kind::Binary : Kind::Text, std::move(payload), {}, nullptr};
    op.done = [self = self(), result, binary](const WriteOp& w, beast::error_code ec) {
      if (ec) {
        // A failed write is reported both as an error event and as the caller's Status.
        std::string why = self->writeErrorText(ec);
        self->emit(kDirError, "send failed: " + why);
        result->set_value(fail(why));
        return;
      }
      if (binary)
        self->emit(kDirOut, hexPreview(w.payload), &w.payload);
      else
        self->emit(kDirOut, w.payload);
      result->set_value({});
    };
    enqueue(std::move(op));
    try {
      return written.get();
    } catch (const std::future_error&) {
      return fail("websocket: engine closed");
    }
  }

  std::future<void> beginClose() override {
    // Cancelling first keeps the read task quiet. The close waits behind any queued writes, and
    // the future becomes ready whatever the close's result.
    cancel();
    auto closed = std::make_shared<std::promise<void>>();
    auto ready = closed->get_future();
    enqueue(WriteOp{Kind::Close, {}, {}, [closed](const WriteOp&, beast::error_code) { closed->set_value(); }});
    return ready;
  }

  void closeTransport() override {
    // Runs on the strand, so it never races a stream operation in progress.
    net::dispatch(strand_, [self = self()] { self->closeSocket(); });
  }

 protected:
  void stopBackground() override {
    net::dispatch(strand_, [self = self()] {
      // Stops the ping timer for good; a ping already queued still goes out.
      self->pingStopped_ = true;
      self->pingTimer_.cancel();
    });
  }

 private:
  enum class Kind { Text, Binary, Ping, Close };
  struct WriteOp {
    Kind kind;
    std::string payload;
    std::chrono::milliseconds limit{};  // zero: none of our own
    std::function<void(const WriteOp&, beast::error_code)> done;
  };

  // Handlers capture this shared pointer, which keeps the Conn alive until its last pending
  // operation completes.
  std::shared_ptr<Conn> self() { return std::static_pointer_cast<Conn>(shared_from_this()); }
  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

  void closeSocket() {
    // Closing the socket makes pending reads and writes fail, and cancelling the timers makes
    // their handlers return at once.
    beast::error_code ignored;
    socket().close(ignored);
    deadline_.cancel();
    pingTimer_.cancel();
  }

  // ---- handshake: resolve, connect, proxy, TLS, upgrade ----

  void run(Dial dial, std::function<void(HandshakeOutcome)> done) {
    dial_ = std::move(dial);
    done_ = std::move(done);
    // An interrupt that came before run fails the handshake at once.
    if (!stopBeforeRun_.empty()) return stop(stopBeforeRun_);
    deadline_.expires_after(dial_.limit);
    // The wait gets an error when finishHandshake cancels it, so only a real expiry stops the
    // handshake.
    deadline_.async_wait([self = self()](beast::error_code ec) {
      if (!ec) self->stop("timed out");
    });
    do_resolve();
  }

  // The time limit holds whatever step is running: the pending operation's
  // late completion finds the handshake over and is ignored.
  void stop(const std::string& why) {
    // handshakeOver_ makes a late stop a no-op; without done_, run has not happened yet, so the
    // reason is kept for it.
    if (handshakeOver_) return;
    if (!done_) {
      stopBeforeRun_ = why;
      return;
    }
    // Closing the socket does not affect a lookup, so the resolver is cancelled here, while
    // finishHandshake closes the socket under every later step. A limit reached during TLS, for
    // example, gives "tls: timed out".
    resolver_.cancel();
    finishHandshake(failed(stage_ + ": " + why));
  }

  void failStep(const beast::error_code& ec) { finishHandshake(failed(stage_ + ": " + errorText(ec))); }

  void finishHandshake(HandshakeOutcome outcome) {
    // handshakeOver_ makes the late completion of any pending step return early.
    handshakeOver_ = true;
    deadline_.cancel();
    if (!outcome.error.empty()) {
      beast::error_code ignored;
      // The socket is closed only on failure; a successful handshake keeps it open.
      socket().close(ignored);
    }
    // done_ is moved out before the call, leaving it empty, so the outcome is delivered exactly
    // once.
    auto done = std::move(done_);
    done(std::move(outcome));
  }

  // With a proxy, the TCP connect goes to the proxy, and the target's host and port go to the
  // proxy step.
  std::string dialHost() const { return dial_.proxy ? dial_.proxy->host : dial_.host; }
  uint16_t dialPort() const { return dial_.proxy ? dial_.proxy->port : dial_.port; }

  void do_resolve() {
    // stage_ prefixes step errors, as in "dial tcp: lookup h: …".
    stage_ = "dial tcp: lookup " + dialHost();
    resolver_.async_resolve(dialHost(), std::to_string(dialPort()),
                            [self = self()](beast::error_code ec, tcp::resolver::results_type results) {
                              self->on_resolve(ec, std::move(results));
                            });
  }

  void on_resolve(beast::error_code ec, tcp::resolver::results_type results) {
    if (handshakeOver_) return;
    if (ec) return failStep(ec);
    do_connect(results);
  }

  void do_connect(const tcp::resolver::results_type& results) {
    std::string host = dialHost();
    // IPv6 literals are bracketed: "dial tcp [::1]:443".
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    stage_ = "dial tcp " + host + ":" + std::to_string(dialPort());
    net::async_connect(socket(), results,
                       [self = self()](beast::error_code ec, const tcp::endpoint&) { self->on_connect(ec); });
  }

  void on_connect(beast::error_code ec) {
    if (handshakeOver_) return;
    if (ec) return failStep(ec);
    beast::error_code ignored;
    // Disabling Nagle is best effort; an error is ignored.
    socket().set_option(tcp::no_delay(true), ignored);
    if (dial_.proxy) return do_proxy();
    do_tls();
  }

  void do_proxy() {
    stage_ = "proxy";
    auto done = [self = self()](Status st) { self->on_proxy(std::move(st)); };
    // The tunnel is negotiated on the raw socket before TLS, so TLS runs end to end with the
    // target through the proxy.
    if (dial_.proxy->socks)
      asyncSOCKS5Connect(socket(), dial_.host, dial_.port, dial_.proxy->credentials, done);
    else
      asyncHTTPConnect(socket(), dial_.host, dial_.port, dial_.proxy->credentials, done);
  }

  void on_proxy(Status st) {
    if (handshakeOver_) return;
    // The proxy step's own message is used as is, without the stage prefix.
    if (!st) return finishHandshake(failed(st.error().message));
    do_tls();
  }

  void do_tls() {
    if constexpr (!kTLS) {
      do_upgrade();
    } else {
      stage_ = "tls";
      // The server name and the name to verify are set on this connection's SSL before the
      // handshake; verification is on unless insecure is set.
      if (auto st = configureTLS(ws_.next_layer().native_handle(), dial_.host, !dial_.insecure); !st)
        return finishHandshake(failed(st.error().message));
      ws_.next_layer().async_handshake(ssl::stream_base::client,
                                       [self = self()](beast::error_code ec) { self->on_tls(ec); });
    }
  }

  void on_tls(beast::error_code ec) {
    if (handshakeOver_) return;
    if (!ec) return do_upgrade();
    if constexpr (kTLS) {
      // When verification was on and rejected the certificate, the error names the X509 reason;
      // any other failure gets the generic stage text.
      long verify = SSL_get_verify_result(ws_.next_layer().native_handle());
      if (!dial_.insecure && verify != X509_V_OK)
        return finishHandshake(
            failed(std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verify)));
    }
    failStep(ec);
  }

  void do_upgrade() {
    stage_ = "websocket handshake";
    ws_.write_buffer_bytes(kBufferBytes);
    // Outgoing messages are split into frames no bigger than the write buffer.
    ws_.auto_fragment(true);
    ws_.set_option(websocket::stream_base::decorator(
        [headers = dial_.headers, offer = dial_.subprotocols](websocket::request_type& req) {
          // insert keeps rows that repeat a name; the offer is set once. Host and target come from
          // the async_handshake arguments.
          for (const auto& [name, value] : headers) req.insert(name, value);
          if (!offer.empty()) req.set(http::field::sec_websocket_protocol, offer);
        }));
    ws_.async_handshake(response_, dial_.hostHeader, dial_.target,
                        [self = self()](beast::error_code ec) { self->on_upgrade(ec); });
  }

  void on_upgrade(beast::error_code ec) {
    if (handshakeOver_) return;
    // A 401 answer, for example, gives "websocket: bad handshake (HTTP 401)", and its status and
    // headers travel with the error status event.
    if (ec == websocket::condition::handshake_failed) {
      // The server answered, but not with a valid upgrade.
      HandshakeOutcome o;
      o.status = response_.result_int();
      o.headers = flatten(response_);
      o.error = "websocket: bad handshake (HTTP " + std::to_string(o.status) + ")";
      return finishHandshake(std::move(o));
    }
    if (ec) return failStep(ec);
    // The message size limit applies only after the upgrade.
    ws_.read_message_max(kMaxMessageBytes);
    // After the handshake Beast's "handshake" timeout bounds the close
    // exchange, the echo of a server's close included.
    ws_.set_option(websocket::stream_base::timeout{kReplyWriteLimit, websocket::stream_base::none(), false});
    HandshakeOutcome o;
    o.status = response_.result_int();
    o.headers = flatten(response_);
    // Empty when the server chose no sub-protocol.
    o.subprotocol = std::string(response_[http::field::sec_websocket_protocol]);
    // Resetting the stored response frees its memory for the rest of the session.
    response_ = {};
    finishHandshake(std::move(o));
  }

  // ---- reading ----

  void do_read() {
    // One read at a time; on_read starts the next only after delivering the message.
    ws_.async_read(buffer_, [self = self()](beast::error_code ec, size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) return on_read_failed(ec);
    auto data = buffer_.cdata();
    // The payload is copied out so the buffer can be cleared; a buffer that grew past
    // kKeepBufferBytes for a big message is shrunk back.
    std::string payload(static_cast<const char*>(data.data()), data.size());
    buffer_.clear();
    if (buffer_.capacity() > kKeepBufferBytes) buffer_.shrink_to_fit();
    if (ws_.got_binary())
      emit(kDirIn, hexPreview(payload), &payload);
    else
      emit(kDirIn, std::move(payload));
    // Reading continues until a read fails.
    do_read();
  }

  void on_read_failed(beast::error_code ec) {
    // Whoever asked for the end tears the session down and says why.
    if (cancelled()) return;
    // A server close with no code counts as 1005. Codes 1000 and 1001 give a system notice; any
    // other gives an error, such as "websocket: close 1008 (policy violation): bye".
    if (ec == websocket::error::closed) {
      const auto& cr = ws_.reason();
      int code = cr.code == websocket::close_code::none ? 1005 : static_cast<int>(cr.code);
      std::string text = describeClose(code, std::string_view(cr.reason.data(), cr.reason.size()));
      if (code == 1000 || code == 1001)
        emit(kDirSystem, "closed by server: " + text);
      else
        emit(kDirError, text);
    } else {
      emit(kDirError, readErrorText(ec));
    }
    // The notice just emitted is the last word, so teardown gets no reason of its own; markClosed
    // keeps the teardown to one.
    engine_.teardown(self(), "");
  }

  std::string readErrorText(const beast::error_code& ec) const {
    // A read that fails because a timed-out write closed the socket reports that timeout instead.
    if (!brokenBy_.empty()) return brokenBy_;
    if (ec == websocket::error::message_too_big) return "websocket: read limit exceeded";
    // An EOF with no close frame reads "websocket: close 1006 (abnormal closure): unexpected EOF".
    if (endOfStream(ec)) return describeClose(1006, "unexpected EOF");
    // Other WebSocket-category errors get the "websocket: " prefix; everything else is a read
    // error.
    if (ec.category() == websocket::make_error_code(websocket::error::closed).category())
      return "websocket: " + errorText(ec);
    return "read: " + errorText(ec);
  }

  // ---- writing: one operation at a time, in the order asked ----

  void enqueue(WriteOp op) {
    // The queue is touched only on the strand, so enqueue may be called from any thread.
    net::dispatch(strand_, [self = self(), op = std::move(op)]() mutable {
      self->writes_.push_back(std::move(op));
      self->do_write();
    });
  }

  void do_write() {
    // Only one operation is in flight; the rest wait in order in the deque.
    if (writing_ || writes_.empty()) return;
    writing_ = true;
    WriteOp& op = writes_.front();
    // The generation ties the timer to this write, so a timer firing after a later write has
    // started is ignored.
    uint64_t gen = ++writeGen_;
    // Only operations with a limit (the pings) get a timer.
    if (op.limit.count() > 0) {
      writeTimer_.expires_after(op.limit);
      writeTimer_.async_wait([self = self(), gen](beast::error_code ec) { self->on_write_deadline(ec, gen); });
    }
    auto written = [self = self()](beast::error_code ec, size_t) { self->on_write(ec); };
    switch (op.kind) {
      case Kind::Text:
        // The text or binary flag is stream-wide, so it is set right before each write.
        ws_.text(true);
        return ws_.async_write(net::buffer(op.payload), written);
      case Kind::Binary:
        ws_.binary(true);
        return ws_.async_write(net::buffer(op.payload), written);
      case Kind::Ping:
        // A ping with an empty payload completes through on_write like any other operation.
        return ws_.async_ping({}, [self = self()](beast::error_code ec) { self->on_write(ec); });
      case Kind::Close:
        return do_close();
    }
  }

  void do_close() {
    // A second close request completes at once, without error, and sends nothing.
    if (closeSent_) return on_write({});
    closeSent_ = true;
    // Beast's close waits for the server's answer; its closing timer keeps
    // the whole exchange within the close limit.
    ws_.set_option(websocket::stream_base::timeout{kCloseWriteLimit, websocket::stream_base::none(), false});
    ws_.async_close(websocket::close_code::normal, [self = self()](beast::error_code ec) { self->on_write(ec); });
  }

  void on_write(beast::error_code ec) {
    writeTimer_.cancel();
    // The operation leaves the queue before its callback runs, so a callback that enqueues more
    // sees a consistent queue.
    WriteOp op = std::move(writes_.front());
    writes_.pop_front();
    writing_ = false;
    if (op.done) op.done(op, ec);
    do_write();
  }

  // A frame cut off halfway leaves the stream unusable, so a write that
  // outlives its limit ends the connection.
  void on_write_deadline(beast::error_code ec, uint64_t gen) {
    // An error means the timer was cancelled; a different generation means a later write; when
    // nothing is being written there is nothing to end.
    if (ec || gen != writeGen_ || !writing_) return;
    brokenBy_ = "write: timed out";
    beast::error_code ignored;
    // The stuck write fails, and so does the read, whose error text then reports brokenBy_.
    socket().close(ignored);
  }

  std::string writeErrorText(const beast::error_code& ec) const {
    if (!brokenBy_.empty()) return brokenBy_;
    // A write onto a socket already closed or being closed reads as the connection having closed.
    if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor || ec == websocket::error::closed)
      return "websocket: connection closed";
    return "write: " + errorText(ec);
  }

  // ---- pinging ----

  void schedulePing(std::chrono::steady_clock::time_point at) {
    // Once stopped or cancelled, no tick is armed again.
    if (pingStopped_ || cancelled()) return;
    pingTimer_.expires_at(at);
    pingTimer_.async_wait([self = self()](beast::error_code ec) { self->on_ping_timer(ec); });
  }

  void on_ping_timer(beast::error_code ec) {
    if (ec || pingStopped_ || cancelled()) return;
    // Like a ticker: a ping still waiting to be written swallows this tick.
    if (!pingInFlight_) {
      pingInFlight_ = true;
      enqueue(WriteOp{Kind::Ping, {}, kPingWriteLimit, [self = self()](const WriteOp&, beast::error_code wec) {
                        self->pingInFlight_ = false;
                        // A failed ping stops pinging for good; the read side reports the broken
                        // connection.
                        if (wec) self->stopPing();
                      }});
    }
    // Ticks follow the previous expiry to keep a steady rhythm, but a late strand does not catch
    // up. With a 10 s interval, expiry 20 and now 35: next is 30, which is past, so the next tick
    // is at 45.
    auto next = pingTimer_.expiry() + pingInterval_;
    auto now = std::chrono::steady_clock::now();
    schedulePing(next > now ? next : now + pingInterval_);
  }

  void stopPing() {
    pingStopped_ = true;
    pingTimer_.cancel();
  }

  net::any_io_executor strand_;
  Ws ws_;
  tcp::resolver resolver_;
  net::steady_timer deadline_;
  // Kept for the proxy and TLS steps, which need the target host and port after the connect.
  Dial dial_;
  std::function<void(HandshakeOutcome)> done_;
  // Prefixes step errors, naming where the handshake stood.
  std::string stage_ = "websocket";
  std::string stopBeforeRun_;
  bool handshakeOver_ = false;
  // Filled by the upgrade, including when the server refuses, so a refusal still has its status
  // and headers.
  websocket::response_type response_;

  beast::flat_buffer buffer_;

  std::deque<WriteOp> writes_;
  bool writing_ = false;
  uint64_t writeGen_ = 0;
  net::steady_timer writeTimer_;
  bool closeSent_ = false;
  std::string brokenBy_;  // why we closed the socket ourselves

  net::steady_timer pingTimer_;
  std::chrono::milliseconds pingInterval_{};
  bool pingInFlight_ = false;
  bool pingStopped_ = false;
};

}  // namespace

// ---- engine --------------------------------------------------------------------------

Engine::Impl::Impl(Listener& l) : listener(l) {
  // The threads start at construction and run until shutdown.
  for (int i = 0; i < kIOThreads; ++i) threads.emplace_back([this] { runIO(); });
}

// run returns only when there is no work left, after shutdown; a handler's exception is logged and
// run is entered again.
void Engine::Impl::runIO() {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      // A throwing listener must not take the engine's threads with it.
      logLine(std::string("wsx: ") + e.what());
    }
  }
}

Status Engine::Impl::reserve(const std::string& id) {
  std::unique_lock lock(mu);
  // A connect for an id that is still Closing waits until teardown erases the entry and notifies;
  // it then fails if the engine is stopping or the id is taken.
  idFreed.wait(lock, [&] {
    auto it = sessions.find(id);
    return it == sessions.end() || it->second.state != State::Closing;
  });
  if (stopping) return fail("websocket: engine closed");
  if (sessions.contains(id)) return fail("session " + id + " is already connected");
  sessions.emplace(id, Entry{});
  return {};
}

void Engine::Impl::release(const std::string& id) {
  std::unique_lock lock(mu);
  // Only a Handshake entry is removed, so an id that is already live or closing is not lost.
  if (auto it = sessions.find(id); it != sessions.end() && it->second.state == State::Handshake) sessions.erase(it);
}

bool Engine::Impl::attach(const std::string& id, const std::shared_ptr<Session>& s) {
  std::unique_lock lock(mu);
  if (stopping) return false;
  // The state stays Handshake; registering the session lets shutdown find it and interrupt it.
  sessions[id].session = s;
  return true;
}

bool Engine::Impl::commit(const std::string& id, const std::shared_ptr<Session>& s) {
  std::unique_lock lock(mu);
  if (stopping) return false;
  auto& e = sessions[id];
  e.session = s;
  // From here get and live see the session.
  e.state = State::Live;
  return true;
}

std::shared_ptr<Session> Engine::Impl::get(const std::string& id) const {
  std::shared_lock lock(mu);
  auto it = sessions.find(id);
  // Sessions that are still handshaking or already closing count as not connected.
  if (it == sessions.end() || it->second.state != State::Live) return nullptr;
  return it->second.session;
}

std::vector<std::shared_ptr<Session>> Engine::Impl::live() const {
  std::shared_lock lock(mu);
  std::vector<std::shared_ptr<Session>> out;
  for (const auto& [id, e] : sessions)
    if (e.state == State::Live) out.push_back(e.session);
  return out;
}

Result<std::shared_ptr<Session>> Engine::Impl::makeSession(const std::string& id, const Dial& d) {
  // Each session gets its own strand, which keeps its operations in order while the two threads
  // serve all sessions.
  net::any_io_executor strand = net::make_strand(ioc);
  if (!d.tls) return std::make_shared<Conn<PlainStream>>(*this, id, strand);
  // Both contexts are built once, on the first wss connect, and later connects reuse them.
  std::call_once(tlsOnce, [this] {
    verifyingTLS = makeTLSContext(true);
    trustingTLS = makeTLSContext(false);
  });
  auto& ctx = d.insecure ? trustingTLS : verifyingTLS;
  if (!ctx) return std::unexpected(ctx.error());
  // The ssl context is passed on as the TLS stream's argument.
  return std::make_shared<Conn<TLSStream>>(*this, id, strand, **ctx);
}

// The error status carries the HTTP status and headers of a refused upgrade, and the caller gets
// the same error text.
Status Engine::Impl::failHandshake(const std::string& id, HandshakeOutcome outcome) {
  StatusEvent ev;
  ev.SessionID = id;
  ev.Status = std::string(kStatusError);
  ev.HandshakeStatus = outcome.status;
  ev.Headers = std::move(outcome.headers);
  ev.Error = outcome.error;
  listener.OnStatus(ev);
  return fail(std::move(outcome.error));
}

Status Engine::Impl::connect(const std::string& id, const model::Request& req) {
  // Reserving comes first, so two connects for one id cannot both proceed.
  if (auto st = reserve(id); !st) return st;
  // The id stays reserved until the session is live; every other way out
  // gives it back.
  struct Reservation {
    Impl& engine;
    const std::string& id;
    bool kept = false;
    ~Reservation() {
      if (!kept) engine.release(id);
    }
  } reservation{*this, id};

  auto url = normaliseURL(req.URL);
  // A bad URL is reported as an error status before "connecting" is ever sent.
  if (!url) return failHandshake(id, failed(url.error().message));
  listener.OnStatus(statusEvent(id, kStatusConnecting));
  auto proxyURL = parseProxySetting(req.Settings.Proxy);
  // A proxy setting that cannot be read is returned as is, with no status event.
  if (!proxyURL) return std::unexpected(proxyURL.error());
  auto dial = planDial(*url, req, *proxyURL);
  if (!dial) return failHandshake(id, failed(dial.error().message));
  auto session = makeSession(id, *dial);
  if (!session) return failHandshake(id, failed(session.error().message));
  auto s = *session;
  // Fails when shutdown has begun since the reservation.
  if (!attach(id, s)) return failHandshake(id, failed("websocket: engine closed"));

  // Blocks until the strand finishes the handshake or shutdown interrupts it.
  HandshakeOutcome outcome = s->handshake(std::move(*dial));
  if (!outcome.error.empty()) return failHandshake(id, std::move(outcome));

  StatusEvent open;
  open.SessionID = id;
  open.Status = std::string(kStatusOpen);
  open.HandshakeStatus = outcome.status;
  open.Headers = std::move(outcome.headers);
  open.Subprotocol = std::move(outcome.subprotocol);
  // commit runs inside announceOpen; if the engine is stopping, the open socket is closed and the
  // connect fails.
  if (!s->announceOpen([&] { return commit(id, s); }, open, "connected to " + std::string(url->buffer()))) {
    s->closeTransport();
    return failHandshake(id, failed("websocket: engine closed"));
  }
  // From here the id stays live and the reservation no longer gives it back.
  reservation.kept = true;
  // Reading starts only after "open" is out, so no incoming message can precede it.
  s->startReading();
  if (req.WS.PingIntervalMs > 0) s->startPinging(std::chrono::milliseconds(req.WS.PingIntervalMs));
  return {};
}

void Engine::Impl::teardown(const std::shared_ptr<Session>& s, std::string_view reason) {
  // Order matters. Cancel keeps the read quiet and the socket is closed. Then Closing makes
  // reserve wait and get say "not connected", the last events go out, and the id is freed. The
  // checks against s make sure an entry belonging to another session is never changed.
  if (!s->markClosed()) return;
  s->cancel();
  s->closeTransport();
  {
    std::unique_lock lock(mu);
    if (auto it = sessions.find(s->id()); it != sessions.end() && it->second.session == s)
      it->second.state = State::Closing;
  }
  s->finish(reason);
  {
    std::unique_lock lock(mu);
    if (auto it = sessions.find(s->id()); it != sessions.end() && it->second.session == s) sessions.erase(it);
  }
  idFreed.notify_all();
}

Status Engine::Impl::disconnect(const std::string& id) {
  auto s = get(id);
  // Sessions that are not live, whether handshaking or closing, cannot be disconnected.
  if (!s) return fail("not connected");
  // The end is asked for before the close frame goes out, so the read task
  // stays silent and the notice is always "disconnected".
  s->beginClose().wait_for(kCloseWriteLimit + kCloseWaitMargin);
  teardown(s, "disconnected");
  return {};
}

// Every close exchange runs at once; a slow server delays the others by
// nothing, and the whole shutdown by at most one close limit.
void Engine::Impl::closeAll() {
  // Only live sessions are closed; handshakes are left alone.
  auto open = live();
  std::vector<std::future<void>> closing;
  closing.reserve(open.size());
  for (const auto& s : open) closing.push_back(s->beginClose());
  // One shared deadline bounds the whole wait.
  auto deadline = std::chrono::steady_clock::now() + kCloseWriteLimit + kCloseWaitMargin;
  for (auto& c : closing) c.wait_until(deadline);
  for (const auto& s : open) teardown(s, "disconnected");
}

void Engine::Impl::shutdown() {
  std::vector<std::shared_ptr<Session>> handshaking;
  {
    std::unique_lock lock(mu);
    // stopping goes up first, so no new session gets in while the rest shut down.
    stopping = true;
    for (const auto& [id, e] : sessions)
      if (e.state == State::Handshake && e.session) handshaking.push_back(e.session);
  }
  for (const auto& s : handshaking) s->interrupt("engine closed");
  closeAll();
  // With the work guard gone, run returns once the last handlers finish, and the joins complete.
  work.reset();
  for (auto& t : threads) t.join();
}

Engine::Engine(Listener& listener) : impl_(std::make_unique<Impl>(listener)) {}

// Destroying the engine closes every session and joins its threads.
Engine::~Engine() { impl_->shutdown(); }

Status Engine::Connect(const std::string& sessionId, const model::Request& req) {
  return impl_->connect(sessionId, req);
}

Status Engine::Send(const std::string& sessionId, const std::string& text) {
  auto s = impl_->get(sessionId);
  if (!s) return fail("not connected");
  return s->write(false, text);
}

Status Engine::SendBinary(const std::string& sessionId, const std::string& base64) {
  auto s = impl_->get(sessionId);
  if (!s) return fail("not connected");
  // A payload that is not valid base64 fails as "decode payload: …" and nothing is sent.
  auto payload = base64Decode(base64);
  if (!payload) return wrap("decode payload", payload.error());
  return s->write(true, std::move(*payload));
}

Status Engine::Disconnect(const std::string& sessionId) { return impl_->disconnect(sessionId); }

void Engine::CloseAll() { impl_->closeAll(); }

// True only for live sessions.
bool Engine::IsConnected(const std::string& sessionId) const { return impl_->get(sessionId) != nullptr; }

}  // namespace quorbel::wsx

/*
 * Sends HTTP requests through libcurl and turns each one into a model::Response. Engine::Do builds
 * the URL, body, headers and auth, picks a Transport shared by every execution with the same TLS
 * switch and proxy, and runs an Exchange that borrows one pooled Slot, sends the first hop and
 * follows redirects on it. Transfer's callbacks collect the status, headers, TLS details and a
 * capped, optionally gunzipped body, and settle and fill copy them into the response. Cancel finds
 * the execution by id in the in-flight map and sets its flag and wakes its multi handle, which
 * ends the wait in drive.
 */
#include "httpx/httpx.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/url.hpp>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/common.h"
#include "common/proxyenv.h"

namespace quorbel::httpx {

namespace urls = boost::urls;
using Clock = std::chrono::steady_clock;

namespace {

// Transfer keeps one byte more than this, so captureBody can tell a body of exactly 64 MiB from a
// longer one and mark the latter truncated.
constexpr size_t kMaxBodyBytes = 67108864;   // 64 MiB kept of a response body
// Applies only to a body that is valid UTF-8; the base64 copy keeps the full 64 MiB.
constexpr size_t kMaxInlineText = 8388608;   // 8 MiB of it given as text
constexpr int64_t kDefaultTimeoutMs = 30000;
// timeoutMs clamps any larger setting to this one year, 31,536,000,000 ms.
constexpr int64_t kMaxTimeoutMs = int64_t{365} * 24 * 3600 * 1000;  // keeps the deadline in the clock's range
// Used when Settings.MaxRedirects is zero or negative.
constexpr int64_t kDefaultMaxRedirects = 10;
// take drops pooled slots idle longer than this, and setup gives the same age to
// CURLOPT_MAXAGE_CONN so libcurl closes connections idle that long.
constexpr auto kIdleTimeout = std::chrono::seconds(90);
// Each pooled multi handle keeps a few connections: 25 × 4 idle connections
// at most per transport.
constexpr size_t kIdleSlotsPerTransport = 25;
// Given as CURLMOPT_MAXCONNECTS to each new multi handle in take.
constexpr long kConnectionsPerSlot = 4;
// A redirect's own body is drained up to this much so that its connection
// can serve the next hop; a longer one costs the connection instead.
constexpr size_t kRedirectBodySlurp = 2048;
// 256 KiB, requested anew on every hop in setup; a refusal is ignored there.
constexpr long kReceiveBuffer = 256 * 1024;
// applyHeaders sends it only when the request has no User-Agent value or its first value is empty.
constexpr const char* kUserAgent = "quorbel/1.0";

// ---- owners of curl handles ------------------------------------------------------

struct EasyDeleter {
  // Each deleter lets a unique_ptr release its handle with libcurl's own cleanup for that kind of
  // handle.
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const noexcept { curl_multi_cleanup(h); }
};
struct ShareDeleter {
  void operator()(CURLSH* h) const noexcept { curl_share_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SharePtr = std::unique_ptr<CURLSH, ShareDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// The function-local static is initialised once even under concurrent first calls; a failed init
// is not reported here.
void globalInit() {
  // Before any handle exists and only once; libcurl is never torn down
  // because handles may live until the process ends.
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

// ---- text helpers ---------------------------------------------------------------------

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Only ASCII whitespace is trimmed, and the result views s, so the string it came from must
// outlive it.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Only a to z change; every other byte, UTF-8 included, is copied as it is.
std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Letters, digits and the listed punctuation only; an empty host passes, but the caller checks
// only a non-empty one.
bool validHostHeader(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!$%&'()*+,-.:;=[]_~").find(c) != std::string_view::npos;
  });
}

// A blank value gets the fallback; any other value comes back untrimmed, so " post " stays " post
// ".
std::string orDefault(const std::string& s, const char* fallback) {
  return trimSpace(s).empty() ? std::string(fallback) : s;
}

// A library's message in the form of ours: lower-case start (unless it opens
// with an acronym), no final period.
std::string ourForm(std::string s) {
  while (!s.empty() && (isSpace(s.back()) || s.back() == '.')) s.pop_back();
  // "Could not resolve host." becomes "could not resolve host", while "SSL certificate problem"
  // keeps its capital because its second letter is upper case as well.
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// ---- URLs ------------------------------------------------------------------------------

bool uriChar(char c) {
  // The characters RFC 3986 allows in a URL, with % for escapes.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// Explains why a parse failed, in order: a control character, then a character outside uriChar,
// then a bad escape; with none of them the text is generic. For "a%2" the % is at 1 and 1 + 2
// reaches the size 3, so the answer is invalid URL escape "%2".
std::string syntaxProblem(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return "invalid control character in URL";
  }
  for (char c : text)
    if (!uriChar(c)) return "invalid character " + quote(std::string(1, c)) + " in URL";
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1))
    if (i + 2 >= text.size() || !hex(text[i + 1]) || !hex(text[i + 2]))
      return "invalid URL escape " + quote(text.substr(i, 3));
  return "not a valid URL";
}

// RFC 3986 syntax, the scheme in lower case.
Result<urls::url> parseURL(std::string_view text) {
  // A relative reference parses too, so the result may lack a scheme or host; callers check for
  // the parts they need.
  auto parsed = urls::parse_uri_reference(text);
  if (!parsed) return fail("parse " + quote(text) + ": " + syntaxProblem(text));
  urls::url u(*parsed);
  // A path right after the authority must start with "/"; anything else is
  // what is left of a port that is not a number.
  if (u.has_authority() && !u.encoded_path().empty() && u.encoded_path().front() != '/')
    return fail("parse " + quote(text) + ": invalid port after host");
  if (u.has_scheme()) {
    std::string scheme = toLowerASCII(u.scheme());
    if (scheme != u.scheme()) u.set_scheme(scheme);
  }
  return u;
}

// The host without brackets, in lower case.
std::string hostOf(const urls::url_view& u) {
  switch (u.host_type()) {
    case urls::host_type::ipv4: return u.host_ipv4_address().to_string();
    case urls::host_type::ipv6: return u.host_ipv6_address().to_string();
    default: return toLowerASCII(u.host());
  }
}

std::string portOf(const urls::url_view& u) {
  if (u.has_port() && !u.port().empty()) return std::string(u.port());
  return u.scheme() == "https" ? "443" : "80";
}

// ---- proxies ---------------------------------------------------------------------------

bool proxyScheme(std::string_view s) { return s == "http" || s == "https" || s == "socks5" || s == "socks5h"; }

// A proxy URL checked for what the client can use. From the environment a
// bare "host:port" is read as an http proxy.
Result<std::string> checkProxy(const std::string& text, bool bareHostAllowed) {
  // The first parse is kept for the error texts below when the guess does not help.
  auto u = parseURL(text);
  if (bareHostAllowed && (!u || !proxyScheme(u->scheme()))) {
    auto guessed = parseURL("http://" + text);
    if (guessed && !guessed->encoded_host().empty()) return std::string(guessed->buffer());
  }
  auto invalid = [&](std::string why) { return fail("invalid proxy URL " + quote(text) + ": " + why); };
  // The parse error already names the text, so the message repeats it.
  if (!u) return invalid(u.error().message);
  if (!proxyScheme(u->scheme())) return invalid("unsupported proxy scheme " + quote(u->scheme()));
  if (!u->has_authority() || u->encoded_host().empty()) return invalid("no host");
  return std::string(u->buffer());
}

// ---- reason phrases ----------------------------------------------------------------------

const char* standardReason(int code) {
  // fill uses this only when the protocol is not HTTP/1, whose status line carries its own phrase;
  // an unlisted code gives an empty phrase.
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// Four hex digits of the low 16 bits, higher bits dropped: 0x0304 gives "0x0304".
std::string hex4(unsigned v) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string s = "0x";
  for (int shift = 12; shift >= 0; shift -= 4) s.push_back(kHex[(v >> shift) & 15]);
  return s;
}

// ---- TLS summary ---------------------------------------------------------------------------

std::string tlsVersionName(int v) {
  // An unlisted protocol number is shown as hex, such as "0x0305".
  switch (v) {
    case SSL3_VERSION: return "SSLv3";
    case TLS1_VERSION: return "TLS 1.0";
    case TLS1_1_VERSION: return "TLS 1.1";
    case TLS1_2_VERSION: return "TLS 1.2";
    case TLS1_3_VERSION: return "TLS 1.3";
    default: return hex4(static_cast<unsigned>(v));
  }
}

// The last common name, as a certificate parser that keeps one name reads it.
std::string commonName(const X509_NAME* name) {
  // A name with several common-name entries yields the last one; none yields an empty string.
  if (!name) return {};
  int last = -1;
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i))
    last = i;
  if (last < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last));
  unsigned char* utf8 = nullptr;
  // The conversion allocates; a negative length means it failed and there is nothing to free.
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::string s(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return s;
}

// A missing time or a failed conversion gives a default Time; timegm reads the broken-down time as
// UTC.
Time asn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return Time{};
  Time out;
  out.seconds = timegm(&tm);
  return out;
}

// Without a cipher or peer certificate the matching fields stay empty; a cipher with no standard
// name is shown by its protocol id in hex.
std::optional<model::TLSInfo> describeTLS(const SSL* ssl) {
  if (!ssl) return std::nullopt;
  model::TLSInfo info;
  info.Version = tlsVersionName(SSL_version(ssl));
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) {
    const char* name = SSL_CIPHER_standard_name(c);
    info.CipherSuite = name ? name : hex4(SSL_CIPHER_get_protocol_id(c));
  }
  if (X509* leaf = SSL_get0_peer_certificate(ssl)) {
    info.Subject = commonName(X509_get_subject_name(leaf));
    info.Issuer = commonName(X509_get_issuer_name(leaf));
    info.NotAfter = asn1Time(X509_get0_notAfter(leaf));
  }
  return info;
}

// ---- gzip ------------------------------------------------------------------------------------

// Decodes a gzip body as it arrives; members that follow one another are
// read as one stream.
class Gunzip {
 public:
  Gunzip() = default;
  // inflateEnd runs only after a successful start, since an unstarted stream has no zlib state to
  // free.
  ~Gunzip() {
    if (started_) inflateEnd(&z_);
  }
  // A copy would share the zlib state and end it twice.
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // 16 + MAX_WBITS makes zlib expect a gzip wrapper; feed must not run before this succeeds.
  Status start() {
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return fail("gzip: cannot start the decoder");
    started_ = true;
    return {};
  }
  bool ended() const { return ended_; }

  // Appends what in decodes to, stopping once out holds limit bytes.
  Status feed(std::string_view in, std::string& out, size_t limit) {
    // zlib only reads through next_in, which makes the const_cast harmless to in.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    unsigned char buf[65536];
    // The loop stops once out holds limit bytes; input not yet decoded is then left unread and
    // never resumes, which the cap in write relies on.
    while (out.size() < limit) {
      // After a member ended, further input is taken as the next member; with no input left ended_
      // stays true, which finish reads as a complete stream.
      if (ended_) {
        if (z_.avail_in == 0) return {};
        if (inflateReset(&z_) != Z_OK) return fail("gzip: cannot restart the decoder");
        ended_ = false;
      }
      z_.next_out = buf;
      z_.avail_out = sizeof buf;
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t got = sizeof buf - z_.avail_out;
      // Output past the cap is cut: with limit 10, out at 8 and 5 bytes decoded, only 2 are
      // appended.
      out.append(reinterpret_cast<char*>(buf), std::min(got, limit - out.size()));
      if (rc == Z_STREAM_END) {
        ended_ = true;
        continue;
      }
      // Z_BUF_ERROR here means no progress without more input, which the next call brings.
      if (rc == Z_BUF_ERROR) return {};
      if (rc != Z_OK) return fail(std::string("gzip: ") + (z_.msg ? z_.msg : "invalid data"));
      // All input used and room left in the buffer: nothing more comes out until the next chunk.
      if (z_.avail_in == 0 && z_.avail_out != 0) return {};
    }
    return {};
  }

 private:
  // Kept across calls to feed, so a chunk that ends inside a member continues in the next one.
  z_stream z_{};
  bool started_ = false;
  bool ended_ = false;
};

// ---- one transfer --------------------------------------------------------------------------

bool isRedirect(int status) {
  // 300 and 304 are never followed.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request and its response on the wire. The callbacks run on the
// thread that drives the transfer; they never throw, they keep their error
// and end the transfer.
class Transfer {
 public:
  Transfer(CURL* easy, BodyStream* upload, bool followRedirects, bool askedGzip)
      : easy_(easy), upload_(upload), follow_(followRedirects), askedGzip_(askedGzip) {}

  // Returning anything but size * n makes libcurl abort the transfer, so a thrown error is kept in
  // failure and 0 returned.
  static size_t onHeader(char* data, size_t size, size_t n, void* self) noexcept {
    auto* t = static_cast<Transfer*>(self);
    try {
      t->header(std::string_view(data, size * n));
      return size * n;
    } catch (const std::exception& e) {
      t->failure = Error{ourForm(e.what())};
      return 0;
    }
  }

  // A false from write, or an exception, returns 0, which ends the transfer with a write error
  // that settle reads together with stopped and failure.
  static size_t onWrite(char* data, size_t size, size_t n, void* self) noexcept {
    auto* t = static_cast<Transfer*>(self);
    try {
      return t->write(std::string_view(data, size * n)) ? size * n : 0;
    } catch (const std::exception& e) {
      t->failure = Error{ourForm(e.what())};
      return 0;
    }
  }

  // A read error is kept in failure and the upload aborted; settle then prefers that message to
  // libcurl's.
  static size_t onRead(char* buf, size_t size, size_t n, void* self) noexcept {
    auto* t = static_cast<Transfer*>(self);
    auto got = t->upload_->read(buf, size * n);
    if (got) return *got;
    t->failure = got.error();
    return CURL_READFUNC_ABORT;
  }

  // Only an absolute seek is supported; libcurl seeks this way to rewind the body when it must
  // send it again.
  static int onSeek(void* self, curl_off_t offset, int origin) noexcept {
    auto* t = static_cast<Transfer*>(self);
    if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    return t->upload_->seek(offset) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
  }

  // Ends the body of a successful transfer; a gzip stream cut short is an
  // incomplete body.
  void finish() {
    // A gzip stream cut short counts only when the cap did not stop it, and an earlier failure is
    // not overwritten.
    if (decoding && !full && !gunzip_.ended() && !failure) failure = Error{"unexpected EOF"};
  }

  // Zero until a status line has been read.
  int status = 0;
  std::string statusReason;
  // Only the latest response's headers: each status line clears them.
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  bool headersDone = false;
  bool redirect = false;  // a redirect that will be followed; its body is drained
  bool decoding = false;  // gzip asked for by the client and sent by the server
  bool stopped = false;   // the body callback ended the transfer on purpose
  bool full = false;      // one byte more than the cap arrived
  std::optional<model::TLSInfo> tls;
  std::string body;
  std::optional<Error> failure;
  // libcurl writes its detailed message here; curlMessage prefers it to the generic text for the
  // code.
  char errorBuffer[CURL_ERROR_SIZE] = {};

 private:
  void header(std::string_view line) {
    // A status line may arrive several times on one transfer, as for a 100 Continue before the
    // final response.
    if (line.starts_with("HTTP/")) {
      startResponse(line);
      return;
    }
    // Once headers are done, further lines are trailers and are ignored.
    if (headersDone) return;  // trailers are not headers
    if (trimSpace(line).empty()) {
      // The blank line after an interim 1xx response leaves headersDone false, so the next status
      // line starts over.
      if (status >= 200) endHeaders();
      return;
    }
    // A continuation line is joined to the previous value with one space; one before any header is
    // dropped.
    if (line.front() == ' ' || line.front() == '\t') {
      if (!headers.empty()) headers.back().second.append(" ").append(trimSpace(line));
      return;
    }
    size_t colon = line.find(':');
    // A line with no colon is ignored.
    if (colon == std::string_view::npos) return;
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(trimSpace(line.substr(colon + 1))));
  }

  // "HTTP/1.1 200 OK": an interim or a final response begins.
  void startResponse(std::string_view line) {
    // Everything from an interim or earlier response is cleared first.
    headers.clear();
    headersDone = false;
    status = 0;
    statusReason.clear();
    line = trimSpace(line);
    size_t sp = line.find(' ');
    // "HTTP/1.1 200 OK" leaves rest "200 OK", giving status 200 and reason "OK"; "HTTP/2 200"
    // gives reason "".
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    size_t i = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') status = status * 10 + (rest[i++] - '0');
    statusReason = std::string(trimSpace(rest.substr(i)));
    // The TLS details are read again at each status line, so they describe the connection of the
    // latest response.
    captureTLS();
  }

  void captureTLS() {
    curl_tlssessioninfo* info = nullptr;
    tls.reset();
    if (curl_easy_getinfo(easy_, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info) return;
    // Only the OpenSSL backend is inspected; any other leaves tls empty.
    if (info->backend != CURLSSLBACKEND_OPENSSL || !info->internals) return;
    tls = describeTLS(static_cast<const SSL*>(info->internals));
  }

  // The first header of that name, compared without case; nullptr when there is none.
  const std::string* first(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (equalFoldASCII(k, name)) return &v;
    return nullptr;
  }

  void endHeaders() {
    headersDone = true;
    const std::string* location = first("Location");
    // A redirect is followed only when following is enabled, the status is one isRedirect accepts
    // and Location is not empty; its body is drained, so no decoding or reservation is set up.
    redirect = follow_ && isRedirect(status) && location && !location->empty();
    if (redirect) return;
    const std::string* encoding = first("Content-Encoding");
    // Decoded only when this client asked for gzip itself, so a gzip body the user asked for stays
    // as sent.
    decoding = askedGzip_ && encoding && equalFoldASCII(*encoding, "gzip");
    if (decoding) {
      if (auto st = gunzip_.start(); !st) failure = st.error();
      return;
    }
    if (const std::string* length = first("Content-Length")) {
      char* end = nullptr;
      unsigned long long n = std::strtoull(length->c_str(), &end, 10);
      // Reserved only when the whole value is a number, and never past the cap plus one: "100"
      // reserves 100 bytes, "1e9" reserves nothing.
      if (end && *end == '\0') body.reserve(static_cast<size_t>(std::min<unsigned long long>(n, kMaxBodyBytes + 1)));
    }
  }

  bool write(std::string_view data) {
    // A redirect's body is counted and dropped: chunks of 1500 and 1000 bytes reach 2500, past
    // 2048, so the second one stops the transfer with stopped set and settle does not treat it as
    // a failure.
    if (redirect) {
      drained_ += data.size();
      if (drained_ <= kRedirectBodySlurp) return true;
      stopped = true;
      return false;
    }
    // After a failure no more data is taken, which aborts the transfer.
    if (failure) return false;
    const size_t limit = kMaxBodyBytes + 1;
    if (decoding) {
      if (auto st = gunzip_.feed(data, body, limit); !st) {
        failure = st.error();
        return false;
      }
    } else {
      // substr clamps to what is left under the limit: with 3 bytes of room a 10-byte chunk adds
      // 3.
      body.append(data.substr(0, limit - body.size()));
    }
    if (body.size() < limit) return true;
    // Reaching the cap plus one marks the body full and stops the transfer on purpose.
    full = true;
    stopped = true;
    return false;
  }

  CURL* easy_;
  BodyStream* upload_;
  bool follow_;
  bool askedGzip_;
  // Bytes of the redirect body seen so far.
  size_t drained_ = 0;
  Gunzip gunzip_;
};

// ---- transports --------------------------------------------------------------------------------

// A multi handle with the connections it keeps alive, and the easy handle
// of the execution that holds it; used by one execution at a time.
struct Slot {
  // Holds the connections of a slot; each new one keeps at most kConnectionsPerSlot.
  MultiPtr multi;
  EasyPtr easy;
  // Set by Transport::give; take compares it with the idle timeout.
  Clock::time_point idleSince{};
};

// Everything executions with the same TLS switch and proxy share: pooled
// connections, and the DNS and TLS session caches.
class Transport {
 public:
  // The constructor is private, so a Transport exists only through make and always inside a
  // shared_ptr.
  static Result<std::shared_ptr<Transport>> make(bool insecure, std::string proxy) {
    std::shared_ptr<Transport> t(new Transport(insecure, std::move(proxy)));
    t->share_.reset(curl_share_init());
    if (!t->share_) return fail("create transport: out of memory");
    CURLSH* s = t->share_.get();
    // The lock callbacks get the Transport as user data; only DNS and TLS sessions are shared,
    // while connections stay with each slot's multi handle.
    bool ok = curl_share_setopt(s, CURLSHOPT_LOCKFUNC, &Transport::lock) == CURLSHE_OK &&
              curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, &Transport::unlock) == CURLSHE_OK &&
              curl_share_setopt(s, CURLSHOPT_USERDATA, t.get()) == CURLSHE_OK &&
              curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
              curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!ok) return fail("create transport: cannot share caches");
    return t;
  }

  bool insecure() const { return insecure_; }
  const std::string& proxy() const { return proxy_; }
  CURLSH* share() const { return share_.get(); }

  // Returns the most recently returned slot that is still fresh, or a new one.
  Result<std::shared_ptr<Slot>> take() {
    std::vector<std::shared_ptr<Slot>> expired;  // closed outside the lock
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(poolMu_);
      auto cutoff = Clock::now() - kIdleTimeout;
      // idle_ is oldest first because give appends with the current time, so every slot before the
      // first fresh one has expired; the expired are destroyed when expired leaves scope, after
      // the lock is released.
      auto fresh = std::find_if(idle_.begin(), idle_.end(), [&](const auto& s) { return s->idleSince >= cutoff; });
      expired.assign(std::make_move_iterator(idle_.begin()), std::make_move_iterator(fresh));
      idle_.erase(idle_.begin(), fresh);
      if (!idle_.empty()) {
        slot = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (slot) return slot;
    slot = std::make_shared<Slot>();
    slot->multi.reset(curl_multi_init());
    slot->easy.reset(curl_easy_init());
    if (!slot->multi || !slot->easy) return fail("create transfer: out of memory");
    curl_multi_setopt(slot->multi.get(), CURLMOPT_MAXCONNECTS, kConnectionsPerSlot);
    return slot;
  }

  // The slot's time is stamped before it is queued so the oldest-first order holds.
  void give(std::shared_ptr<Slot> slot) {
    slot->idleSince = Clock::now();
    {
      std::lock_guard lock(poolMu_);
      // At most 25 slots wait in the pool.
      if (idle_.size() < kIdleSlotsPerTransport) {
        idle_.push_back(std::move(slot));
        return;
      }
    }
    slot.reset();  // the pool is full: its connections close, outside the lock
  }

 private:
  Transport(bool insecure, std::string proxy) : insecure_(insecure), proxy_(std::move(proxy)) {}

  // One mutex per kind of shared data, indexed by libcurl's enum; shared and exclusive access both
  // take it exclusively.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) noexcept {
    static_cast<Transport*>(self)->locks_[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) noexcept {
    static_cast<Transport*>(self)->locks_[static_cast<size_t>(data)].unlock();
  }

  bool insecure_;
  std::string proxy_;  // fixed proxy; empty: chosen from the environment
  // Declared before share_, so the mutexes outlive the share that calls back into them.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  // Declared before idle_, so pooled handles are destroyed before the share they use.
  SharePtr share_;
  std::mutex poolMu_;
  // Appended by give, taken from the back and pruned from the front by take; guarded by poolMu_.
  std::vector<std::shared_ptr<Slot>> idle_;  // oldest first
};

// ---- executions ------------------------------------------------------------------------------

// What Cancel reaches: a flag, and the multi handle to wake while the
// execution waits on the network.
class Execution {
 public:
  // Acquire pairs with the release store in cancel.
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // The flag is set before the wakeup, so the woken drive loop sees it; with no slot attached,
  // drive still sees the flag at its next check.
  void cancel() {
    cancelled_.store(true, std::memory_order_release);
    std::lock_guard lock(mu_);
    if (slot_) curl_multi_wakeup(slot_->multi.get());
  }

  // Called once the execution holds a slot, so a cancel can wake that slot's multi handle.
  void attach(std::shared_ptr<Slot> slot) {
    std::lock_guard lock(mu_);
    slot_ = std::move(slot);
  }

  void detach() {
    // The local is declared before the lock, so the released reference is dropped after the lock
    // is unlocked.
    std::shared_ptr<Slot> slot;
    std::lock_guard lock(mu_);
    slot.swap(slot_);
  }

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::shared_ptr<Slot> slot_;
};

// ---- timings ---------------------------------------------------------------------------------

double spanMs(Clock::time_point a, Clock::time_point b) {
  // A zero time point means unset; an unset or backward span is 0, and microseconds become
  // fractions: 1500 µs gives 1.5.
  if (a == Clock::time_point{} || b == Clock::time_point{} || b < a) return 0;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(b - a).count();
  return static_cast<double>(us) / 1000.0;
}

// What libcurl measured for one hop, in microseconds from the hop's start.
struct HopTimes {
  curl_off_t lookup = 0, connect = 0, handshake = 0, firstByte = 0;
  long newConnections = 0;
};

// Phase stamps of an execution: the first lookup, connection and handshake,
// and the first byte of the latest response.
struct Timing {
  Clock::time_point start, dnsStart, dnsDone, connStart, connDone, tlsStart, tlsDone, firstByte;

  // Phases come from the first hop that opened a connection; a later hop over a reused one only
  // moves firstByte. With lookup 2000, connect 15000, handshake 40000 and first byte 60000 µs, DNS
  // is 2 ms, connect 13 ms and TLS 25 ms.
  void addHop(Clock::time_point hopStart, const HopTimes& t, bool lookedUp) {
    auto at = [&](curl_off_t us) { return hopStart + std::chrono::microseconds(us); };
    const Clock::time_point zero{};
    if (t.newConnections > 0) {
      // An address literal has no lookup, so its DNS phase stays unset and reports 0.
      if (lookedUp && dnsStart == zero) {
        dnsStart = hopStart;
        dnsDone = at(t.lookup);
      }
      if (connStart == zero) {
        connStart = at(t.lookup);
        connDone = at(t.connect);
      }
      // A plain http hop reports handshake 0 and gets no TLS phase.
      if (t.handshake > 0 && tlsStart == zero) {
        tlsStart = at(t.connect);
        tlsDone = at(t.handshake);
      }
    }
    if (t.firstByte > 0) firstByte = at(t.firstByte);
  }

  model::Timings result(Clock::time_point end) const {
    // Time to first byte and the download both hinge on firstByte; left unset, both report 0.
    return {spanMs(dnsStart, dnsDone), spanMs(connStart, connDone), spanMs(tlsStart, tlsDone),
            spanMs(start, firstByte),  spanMs(firstByte, end),     spanMs(start, end)};
  }
};

// ---- the exchange ----------------------------------------------------------------------------

enum class Interrupt { none, cancelled, timedOut };

// The outcome of drive: libcurl's code counts only when no interrupt and no multiError are set.
struct Performed {
  CURLcode code = CURLE_OK;
  Interrupt interrupt = Interrupt::none;
  std::string multiError;
};

// Drains the queue until this handle's DONE message; other messages are lost.
std::optional<CURLcode> doneCode(CURLM* multi, CURL* easy) {
  int queued = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &queued))
    if (m->msg == CURLMSG_DONE && m->easy_handle == easy) return m->data.result;
  return std::nullopt;
}

// Runs the transfer until it ends, the execution is cancelled or the
// deadline passes. A cancel wakes the wait at once.
Performed drive(CURLM* multi, CURL* easy, const Execution& exec, Clock::time_point deadline) {
  // A failed add returns with only multiError set; the handle was never added.
  Performed p;
  if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
    p.multiError = curl_multi_strerror(mc);
    return p;
  }
  while (true) {
    if (exec.cancelled()) {
      p.interrupt = Interrupt::cancelled;
      break;
    }
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      p.interrupt = Interrupt::timedOut;
      break;
    }
    int running = 0;
    // A done code is sought only after a successful perform.
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc == CURLM_OK) {
      if (auto code = doneCode(multi, easy)) {
        p.code = *code;
        break;
      }
      // Rounded up and clamped to 1 ms through INT_MAX, so 0.3 ms left still waits 1 ms; the wait
      // ends early on a wakeup from cancel.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<int64_t>(ms, 1, INT_MAX)), nullptr);
    }
    if (mc != CURLM_OK) {
      p.multiError = curl_multi_strerror(mc);
      break;
    }
  }
  // Removed on every path after a successful add, so the handle is free for reset and reuse.
  curl_multi_remove_handle(multi, easy);
  return p;
}

// The text of a failed send: the deadline and a cancel explain any failure
// that follows them; otherwise the cause speaks for itself.
std::string describeError(const Execution& exec, Clock::time_point deadline, std::string cause) {
  // The deadline wins over a cancel. settle passes an empty cause for an interrupt, which one of
  // these two tests then replaces: the steady clock never goes back, and the flag is never
  // cleared.
  if (Clock::now() >= deadline) return "request timed out";
  if (exec.cancelled()) return "request cancelled";
  return cause;
}

std::string curlMessage(CURLcode code, const char* buffer) {
  // libcurl's detailed buffer when it holds text, else its generic text for the code.
  return ourForm(buffer && *buffer ? std::string(buffer) : std::string(curl_easy_strerror(code)));
}

// A pooled slot lent to one execution, whose multi handle Cancel can wake
// meanwhile; it goes back to the pool when the execution is done with it.
class SlotLease {
 public:
  // Attached at once, so a cancel can wake this multi handle for as long as the lease holds it.
  SlotLease(Transport& transport, Execution& exec, std::shared_ptr<Slot> slot)
      : transport_(transport), exec_(exec), slot_(std::move(slot)) {
    exec_.attach(slot_);
  }
  ~SlotLease() {
    // Detached first so a cancel no longer reaches a slot that another execution may take from the
    // pool; the reset comes before give for the same reason.
    exec_.detach();
    // Its options point into this execution; none may outlive it.
    curl_easy_reset(slot_->easy.get());
    transport_.give(std::move(slot_));
  }
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;

  CURLM* multi() const { return slot_->multi.get(); }
  CURL* easy() const { return slot_->easy.get(); }

 private:
  Transport& transport_;
  Execution& exec_;
  std::shared_ptr<Slot> slot_;
};

// One request of the chain: the first, or one made for a redirect.
struct Hop {
  std::string method;
  urls::url url;
  std::string host;  // host override
  // Not owned: it points at the Outgoing header map or at the bodyless one, both of which live
  // through run.
  const Values* header = nullptr;
  // False once a 301, 302 or 303 has turned the chain into a bodyless request.
  bool withBody = true;
};

// Matches the name without case.
bool hasHeader(const Values& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& kv) { return equalFoldASCII(kv.first, name); });
}

// Headers dropped from a hop whose authority differs from the first hop's.
bool isCredential(std::string_view name) {
  return equalFoldASCII(name, "Authorization") || equalFoldASCII(name, "Www-Authenticate") || equalFoldASCII(name, "Cookie") ||
         equalFoldASCII(name, "Cookie2");
}

std::string hostPort(const urls::url_view& u) { return hostOf(u) + ":" + portOf(u); }

// The captured form of a final response.
struct Captured {
  // Owns the final Transfer, whose status, headers and body fill reads.
  std::unique_ptr<Transfer> transfer;
  std::string proto;
  std::string remoteAddr;
  // Set when the body phase was cut short; the response then still carries its status and partial
  // body.
  std::optional<std::string> readError;
};

class Exchange {
 public:
  // Every reference must outlive the Exchange; its transfers point into the body and the timing.
  Exchange(Transport& transport, Execution& exec, const model::Settings& settings, BuiltBody& body,
           Clock::time_point deadline, Timing& timing)
      : transport_(transport), exec_(exec), settings_(settings), body_(body), deadline_(deadline), timing_(timing) {}

  // Sends the first hop and follows redirects as allowed. A failure is the
  // text of the send step.
  Result<Captured> run(Hop hop, const Values& bodylessHeader) {
    // A missing slot fails the whole send with its message run through describeError.
    auto slot = transport_.take();
    if (!slot) return failed(slot.error().message);
    // One multi handle for the whole chain, so that a redirect to the same
    // host goes over the same connection.
    SlotLease lease(transport_, exec_, std::move(*slot));
    // Fixed from the first hop: each later hop is compared with it, not with the one before, so a
    // chain from A to B and back to A sends credentials again on its third hop.
    const std::string origin = hostPort(hop.url);
    const int64_t limit = settings_.MaxRedirects > 0 ? settings_.MaxRedirects : kDefaultMaxRedirects;
    // requests counts hops sent; with the limit 10, a tenth response that is again a redirect
    // fails, so at most nine redirects are followed.
    for (int64_t requests = 1;; ++requests) {
      auto done = once(lease.multi(), lease.easy(), hop);
      // once already ran its error through describeError.
      if (!done) return std::unexpected(done.error());
      if (!done->transfer->redirect) return std::move(*done);
      const std::string& location = locationOf(*done->transfer);
      auto ref = urls::parse_uri_reference(location);
      urls::url next;
      if (!ref || !urls::resolve(hop.url, *ref, next))
        return failed("failed to parse Location header " + quote(location) + ": " + syntaxProblem(location));
      // The reparse lowers the scheme; if it fails the resolved URL is kept as it is.
      if (auto lowered = parseURL(next.buffer())) next = *lowered;
      // Checked after Location is parsed, so a bad Location is reported even on the last allowed
      // hop.
      if (requests >= limit) return failed("stopped after " + std::to_string(limit) + " redirects");
      redirects.emplace_back(next.buffer());
      int status = done->transfer->status;
      // 301, 302 and 303 drop the body and switch to GET (HEAD stays HEAD) with the headers
      // lacking the default Content-Type; 307 and 308 keep method, body and headers.
      if (status == 301 || status == 302 || status == 303) {
        if (hop.method != "HEAD") hop.method = "GET";
        hop.withBody = false;
        hop.header = &bodylessHeader;
      }
      // Credentials go to the host they were written for, and the host
      // override holds only while the chain stays on the same authority.
      if (ref->has_authority()) hop.host.clear();
      // Read by headerList when the next hop's headers are built.
      stripCredentials_ = hostPort(next) != origin;
      hop.url = std::move(next);
    }
  }

  // The URL of each redirect followed, in order; execute moves it into the response.
  std::vector<std::string> redirects;

 private:
  std::unexpected<Error> failed(std::string cause) const { return fail(describeError(exec_, deadline_, std::move(cause))); }

  // Returns the first Location header; the static empty string keeps the reference valid when
  // there is none.
  static const std::string& locationOf(const Transfer& t) {
    static const std::string none;
    for (const auto& [k, v] : t.headers)
      if (equalFoldASCII(k, "Location")) return v;
    return none;
  }

  Result<std::string> proxyFor(const urls::url& u) const {
    // A fixed proxy wins; otherwise the environment is read for each hop's URL, so a redirect to
    // another scheme or a bypassed host can change the proxy.
    if (!transport_.proxy().empty()) return transport_.proxy();
    return proxyFromEnvironment(u.buffer());
  }

  Result<SlistPtr> headerList(const Hop& hop, bool& askedGzip) const {
    SlistPtr list;
    bool ok = true;
    // The first successful append starts the list that list owns; later ones extend it. A failed
    // append only clears ok, which is checked once at the end.
    auto add = [&](const std::string& line) {
      curl_slist* head = curl_slist_append(list.get(), line.c_str());
      if (!head) ok = false;
      else if (!list) list.reset(head);
    };
    const Values& h = *hop.header;
    for (const auto& [name, values] : h) {
      // Credentials are skipped before the name check, so a stripped header is never validated.
      if (stripCredentials_ && isCredential(name)) continue;
      if (!isToken(name)) return fail("invalid header field name " + quote(name));
      // Framing belongs to the client; a stale length would corrupt the stream.
      if (equalFoldASCII(name, "Content-Length") || equalFoldASCII(name, "Transfer-Encoding")) continue;
      for (const auto& v : values) {
        if (!validHeaderValue(v)) return fail("invalid header field value for " + quote(name));
        // A header with an empty value is sent as "Name;", which libcurl turns into a header with
        // no value.
        add(v.empty() ? name + ";" : name + ": " + v);
      }
    }
    // The host override is checked and sent as a Host line of its own.
    if (!hop.host.empty()) {
      if (!validHostHeader(hop.host)) return fail("invalid Host header " + quote(hop.host));
      add("Host: " + hop.host);
    }
    // libcurl's own defaults that this client does not send.
    if (!hasHeader(h, "Accept")) add("Accept:");
    if (!hasHeader(h, "Expect")) add("Expect:");
    if (!hasHeader(h, "Content-Type")) add("Content-Type:");
    // gzip is asked for only when the user named no Accept-Encoding and no Range and the method is
    // not HEAD; Transfer decodes only what was asked for here.
    askedGzip = !hasHeader(h, "Accept-Encoding") && !hasHeader(h, "Range") && hop.method != "HEAD";
    if (askedGzip) add("Accept-Encoding: gzip");
    // Checked after every append, so one failure anywhere fails the list.
    if (!ok) return fail("create request: out of memory");
    return list;
  }

  Status setup(CURL* e, const Hop& hop, Transfer& t, const std::string& proxy, curl_slist* headers) const {
    CURLcode rc = CURLE_OK;
    // Stops setting options at the first failure; that one error is reported after the last of
    // them.
    auto opt = [&](CURLoption o, auto v) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(e, o, v);
    };
    // Insecure turns off both peer and name checks, for the target and for the proxy; 2 is
    // libcurl's full host-name check.
    const long verify = transport_.insecure() ? 0L : 1L;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    std::string url(hop.url.buffer());
    opt(CURLOPT_URL, url.c_str());
    // libcurl refuses any other scheme.
    opt(CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals, which the thread driving the transfer does not expect.
    opt(CURLOPT_NOSIGNAL, 1L);
    opt(CURLOPT_SHARE, transport_.share());
    // HTTP/2 is tried only over TLS; plain http stays HTTP/1.1.
    opt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    opt(CURLOPT_SSL_VERIFYPEER, verify);
    opt(CURLOPT_SSL_VERIFYHOST, verify * 2);
    opt(CURLOPT_PROXY_SSL_VERIFYPEER, verify);
    opt(CURLOPT_PROXY_SSL_VERIFYHOST, verify * 2);
    // An empty proxy string makes libcurl use no proxy, even with proxy variables set.
    opt(CURLOPT_PROXY, proxy.c_str());
    opt(CURLOPT_NOPROXY, "");  // the proxy was chosen above, NO_PROXY included
    opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Dot segments in the path are sent as typed.
    opt(CURLOPT_PATH_AS_IS, 1L);
    // Bodies arrive as sent; Transfer decodes gzip itself so the cap counts decoded bytes.
    opt(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    opt(CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
    opt(CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleTimeout.count()));
    // The deadline bounds every phase; this only lifts libcurl's own limit.
    opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(left, 0) + 1000));
    opt(CURLOPT_TCP_KEEPALIVE, 1L);
    // The error buffer and callbacks point into t, so t must outlive the transfer; the reset in
    // once and in SlotLease clears them.
    opt(CURLOPT_ERRORBUFFER, t.errorBuffer);
    opt(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    opt(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    opt(CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    opt(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    opt(CURLOPT_HTTPHEADER, headers);
    // A reader of length 0 sends no body; POST, PUT and PATCH then get an empty body instead.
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
    // The verb the options above already produce; any other gets CUSTOMREQUEST. PUT with a body
    // runs as a POST renamed PUT, DELETE without one as a GET renamed DELETE, and GET with a body
    // as a POST renamed GET.
    const bool builtIn = hop.method == "HEAD" || (hop.method == "POST" && (sendBody || emptyBody)) ||
                         (hop.method == "GET" && !sendBody && !emptyBody);
    if (!builtIn) opt(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    // Options before the buffer size are all required; the first refusal fails the hop.
    if (rc != CURLE_OK) return fail(curlMessage(rc, nullptr));
    // A larger receive buffer only speeds up big bodies. libcurl 7.88 keeps
    // the buffer of a transfer that failed in its name lookup allocated
    // (curl_easy_reset does not free it) and then refuses any new size with
    // CURLE_BAD_FUNCTION_ARGUMENT; the transfer runs fine with the buffer it
    // holds, which is never smaller than this one, so the refusal is ignored.
    (void)curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    return {};
  }

  // Microsecond offsets from the hop's start; any value libcurl cannot give stays 0. NUM_CONNECTS
  // counts connections this transfer opened, 0 on reuse.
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
    std::string host(ip);
    // An IPv6 address is bracketed: "2001:db8::1" on 443 gives "[2001:db8::1]:443".
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":" + std::to_string(port);
  }

  static std::string protoOf(CURL* e) {
    long v = 0;
    curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &v);
    // An unknown version gives an empty protocol, and fill then uses the standard reason phrase.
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
    // Through a proxy the lookup that counts is the proxy's host; a proxy URL that does not parse
    // counts as none.
    if (proxy.empty()) return target.host_type() == urls::host_type::name;
    auto p = urls::parse_uri_reference(proxy);
    return p && p->host_type() == urls::host_type::name;
  }

  // Sends one hop on the execution's multi handle.
  Result<Captured> once(CURLM* multi, CURL* easy, const Hop& hop) {
    std::string scheme(hop.url.scheme());
    // Checked on every hop, so a redirect to another scheme fails here.
    if (scheme != "http" && scheme != "https") return failed("unsupported protocol scheme " + quote(scheme));
    auto proxy = proxyFor(hop.url);
    if (!proxy) return failed(proxy.error().message);
    bool askedGzip = false;
    auto headers = headerList(hop, askedGzip);
    if (!headers) return failed(headers.error().message);
    const bool sendsBody = hop.withBody && body_.Reader && body_.Length > 0;
    // Rewound before each hop that sends it, so a 307 or 308 resends the body from its start.
    if (sendsBody) {
      if (auto st = body_.Reader->seek(0); !st) return failed(st.error().message);
    }
    auto t = std::make_unique<Transfer>(easy, body_.Reader.get(), settings_.FollowRedirects, askedGzip);
    // Clears every option the previous hop set before this hop's setup.
    curl_easy_reset(easy);
    if (auto st = setup(easy, hop, *t, *proxy, headers->get()); !st) return failed(st.error().message);

    // Taken after setup, so the hop's phases count from the moment it is driven.
    const auto hopStart = Clock::now();
    Performed p = drive(multi, easy, exec_, deadline_);
    return settle(easy, hop, *proxy, std::move(t), p, hopStart);
  }

  Result<Captured> settle(CURL* easy, const Hop& hop, const std::string& proxy, std::unique_ptr<Transfer> t,
                          const Performed& p, Clock::time_point hopStart) {
    // The final response's headers are in: an interrupt or failure from here on keeps the response
    // and reports the body as incomplete.
    const bool bodyPhase = t->headersDone && !t->redirect;
    std::optional<std::string> readError;
    if (p.interrupt != Interrupt::none) {
      // The empty cause becomes "request timed out" or "request cancelled" in describeError.
      if (!bodyPhase) return failed("");
      readError = p.interrupt == Interrupt::cancelled ? "cancelled" : "deadline exceeded";
    } else if (!p.multiError.empty()) {
      return failed(ourForm(p.multiError));
    } else if (p.code != CURLE_OK && !(p.code == CURLE_WRITE_ERROR && t->stopped)) {
      // The Transfer's own failure is more precise than libcurl's write or read error.
      std::string cause = t->failure ? t->failure->message : curlMessage(p.code, t->errorBuffer);
      if (!t->headersDone) return failed(cause);
      // A failure while draining a redirect body is ignored and the chain goes on.
      if (!t->redirect) readError = cause;
    } else if (!t->headersDone) {
      // libcurl finished without error but no complete header block arrived.
      return failed("server closed the connection without a response");
    } else {
      t->finish();
      if (t->failure && !t->redirect) readError = t->failure->message;
    }
    // Every hop that got this far adds its times, redirects included; a hop that failed earlier
    // adds none.
    timing_.addHop(hopStart, timesOf(easy), needsLookup(hop.url, proxy));
    Captured c;
    c.proto = protoOf(easy);
    c.remoteAddr = remoteAddrOf(easy);
    c.readError = std::move(readError);
    c.transfer = std::move(t);
    return c;
  }

  Transport& transport_;
  Execution& exec_;
  const model::Settings& settings_;
  BuiltBody& body_;
  Clock::time_point deadline_;
  Timing& timing_;
  // Set for each redirect hop by run and read by headerList.
  bool stripCredentials_ = false;
};

// ---- capture ---------------------------------------------------------------------------------

model::List<model::KV> flattenHeaders(const std::vector<std::pair<std::string, std::string>>& raw, bool decoded) {
  // The map sorts names and merges case variants under the canonical key, while the values of one
  // name keep their arrival order.
  std::map<std::string, std::vector<std::string>> byName;
  for (const auto& [name, value] : raw) {
    std::string key = canonicalHeaderKey(name);
    // The body handed back is the decoded one, so these describe nothing.
    if (decoded && (key == "Content-Encoding" || key == "Content-Length")) continue;
    byName[std::move(key)].push_back(value);
  }
  std::vector<model::KV> out;
  for (auto& [name, values] : byName)
    for (auto& v : values) out.push_back(model::KV{true, name, std::move(v)});
  return out;
}

void captureBody(model::Response& r, std::string body) {
  // Transfer keeps up to one byte past the cap: 64 MiB plus 1 is cut to 64 MiB and marked
  // truncated.
  bool truncated = body.size() > kMaxBodyBytes;
  if (truncated) body.resize(kMaxBodyBytes);
  r.Size = static_cast<int64_t>(body.size());
  r.BodyBase64 = base64Encode(body);
  // Text is given only for valid UTF-8, cut to 8 MiB; Size and the base64 copy still cover the
  // whole kept body.
  if (validUTF8(body)) {
    r.BodyIsText = true;
    if (body.size() > kMaxInlineText) {
      body.resize(kMaxInlineText);
      truncated = true;
    }
    r.BodyText = std::move(body);
  }
  r.BodyTruncated = truncated;
}

// Zero or negative means 30000 ms; more than a year is cut to a year.
int64_t timeoutMs(int64_t ms) { return ms <= 0 ? kDefaultTimeoutMs : std::min(ms, kMaxTimeoutMs); }

}  // namespace

// ---- assembly ------------------------------------------------------------------------------------

Result<std::string> buildURL(const model::Request& req) {
  std::string_view text = trimSpace(req.URL);
  if (text.empty()) return fail("URL is empty");
  std::string full = text.find("://") == std::string_view::npos ? "http://" + std::string(text) : std::string(text);
  auto parsed = parseURL(full);
  if (!parsed) return wrap("invalid URL", parsed.error());
  urls::url& u = *parsed;
  // A URL without a host fails here, before anything is sent.
  if (!u.has_authority() || u.encoded_host().empty()) return fail("invalid URL: no host in " + quote(req.URL));
  // The typed query is parsed, each enabled pair with a non-empty key is added, and the whole is
  // encoded again; an empty result removes the query.
  if (req.Query && !req.Query->empty()) {
    Values values = u.has_query() ? parseQuery(u.encoded_query()) : Values{};
    for (const auto& kv : *req.Query)
      if (kv.Enabled && !kv.Key.empty()) values[kv.Key].push_back(kv.Value);
    std::string query = encodeForm(values);
    if (query.empty()) u.remove_query();
    else u.set_encoded_query(query);
  }
  return std::string(u.buffer());
}

// Disabled and keyless headers are skipped, and Host goes to out.Host rather than the header map,
// the last one winning.
void applyHeaders(Outgoing& out, const model::Request& req, std::string_view defaultContentType) {
  bool contentType = false;
  if (req.Headers) {
    for (const auto& kv : *req.Headers) {
      if (!kv.Enabled || kv.Key.empty()) continue;
      std::string lower = toLowerASCII(kv.Key);
      if (lower == "host") {
        out.Host = kv.Value;
        continue;
      }
      if (lower == "content-type") contentType = true;
      out.Header[kv.Key].push_back(kv.Value);
    }
  }
  // The body's content type is a default only when the user gave none.
  if (!contentType && !defaultContentType.empty()) out.Header["Content-Type"] = {std::string(defaultContentType)};
  auto ua = out.Header.find("User-Agent");
  if (ua == out.Header.end() || ua->second.empty() || ua->second.front().empty())
    out.Header["User-Agent"] = {kUserAgent};
}

void applyAuth(Outgoing& out, const model::Auth& auth) {
  // Basic is always set, even with empty user and password; each case replaces any Authorization
  // header from applyHeaders, which runs first.
  if (auth.Type == "basic") {
    out.Header["Authorization"] = {"Basic " + base64Encode(auth.BasicUser + ":" + auth.BasicPass)};
    return;
  }
  if (auth.Type == "bearer") {
    if (!auth.BearerToken.empty()) out.Header["Authorization"] = {"Bearer " + auth.BearerToken};
    return;
  }
  // An API key with no name adds nothing.
  if (auth.Type != "apikey" || auth.APIKeyName.empty()) return;
  if (auth.APIKeyIn != "query") {
    out.Header[canonicalHeaderKey(auth.APIKeyName)] = {auth.APIKeyValue};
    return;
  }
  // The key is added to the query and replaces any value it had there; a URL that does not parse
  // leaves the request unchanged.
  auto u = parseURL(out.URL);
  if (!u) return;
  Values values = u->has_query() ? parseQuery(u->encoded_query()) : Values{};
  values[auth.APIKeyName] = {auth.APIKeyValue};
  u->set_encoded_query(encodeForm(values));
  out.URL = std::string(u->buffer());
}

Result<std::string> proxyFromEnvironment(std::string_view url) {
  auto u = parseURL(url);
  // A URL that does not parse, a scheme other than http or https, an unset variable or a bypassed
  // host all mean no proxy.
  if (!u) return std::string();
  std::string scheme(u->scheme());
  std::string proxy = scheme == "https" ? envEither("HTTPS_PROXY", "https_proxy")
                      : scheme == "http" ? envEither("HTTP_PROXY", "http_proxy")
                                         : std::string();
  if (proxy.empty() || bypassesProxy(hostOf(*u), portOf(*u))) return std::string();
  // A bare host:port from the environment is accepted as an http proxy.
  return checkProxy(proxy, true);
}

// ---- the engine ------------------------------------------------------------------------------------

class Engine::Impl {
 public:
  model::Response run(const std::string& execId, const model::Request& req) {
    model::Response resp;
    resp.ID = execId;
    resp.RequestID = req.ID;
    resp.Protocol = "http";
    // A blank method is GET; any other is upper-cased.
    resp.Method = upperASCII(orDefault(req.Method, "GET"));
    resp.At = Time::now();
    const auto at = Clock::now();
    auto exec = std::make_shared<Execution>();
    // Registered before any work, so Cancel can reach the execution during every step.
    Registration registration(*this, execId, exec);
    // An exception anywhere in the run becomes the response's error.
    try {
      execute(resp, *exec, req, at);
    } catch (const std::exception& e) {
      failStep(resp, at, ourForm(e.what()));
    }
    return resp;
  }

  void cancel(const std::string& execId) {
    std::shared_ptr<Execution> exec;
    {
      std::lock_guard lock(mu_);
      // The execution is copied out under the lock and cancelled after it is released.
      auto it = inflight_.find(execId);
      if (it != inflight_.end()) exec = it->second;
    }
    if (exec) exec->cancel();
  }

 private:
  // The in-flight entry of one execution. A later execution under the same
  // id replaces it, and then its removal must leave the newer entry alone.
  class Registration {
   public:
    Registration(Impl& impl, const std::string& id, std::shared_ptr<Execution> exec)
        : impl_(impl), id_(id), exec_(std::move(exec)) {
      std::lock_guard lock(impl_.mu_);
      // Replaces any entry under the same id.
      impl_.inflight_[id_] = exec_;
    }
    ~Registration() {
      std::lock_guard lock(impl_.mu_);
      auto it = impl_.inflight_.find(id_);
      // Only an entry that is still this execution's is removed.
      if (it != impl_.inflight_.end() && it->second == exec_) impl_.inflight_.erase(it);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    Impl& impl_;
    std::string id_;
    std::shared_ptr<Execution> exec_;
  };

  static void failStep(model::Response& resp, Clock::time_point at, std::string message) {
    resp.Error = std::move(message);
    // TotalMs counts from the run's start, so it covers the build steps too.
    resp.Timings.TotalMs = spanMs(at, Clock::now());
  }

  Result<std::shared_ptr<Transport>> transportFor(bool insecure, const std::string& proxy) {
    std::lock_guard lock(mu_);
    // Keyed by the raw proxy text; a proxy that fails the check is not stored and is checked again
    // on each call.
    auto key = std::make_pair(insecure, proxy);
    if (auto it = transports_.find(key); it != transports_.end()) return it->second;
    std::string fixed;
    if (!proxy.empty()) {
      auto checked = checkProxy(proxy, false);
      if (!checked) return std::unexpected(checked.error());
      fixed = *checked;
    }
    auto t = Transport::make(insecure, fixed);
    if (!t) return std::unexpected(t.error());
    transports_.emplace(key, *t);
    return *t;
  }

  void execute(model::Response& resp, Execution& exec, const model::Request& req, Clock::time_point at) {
    // The deadline runs from the run's start, so building the request uses up part of the timeout.
    const auto deadline = at + std::chrono::milliseconds(timeoutMs(req.Settings.TimeoutMs));
    auto url = buildURL(req);
    if (!url) return failStep(resp, at, url.error().message);
    resp.URL = *url;
    auto body = buildBody(req.Body);
    if (!body) return failStep(resp, at, body.error().message);
    auto transport = transportFor(req.Settings.InsecureSkipVerify, req.Settings.Proxy);
    if (!transport) return failStep(resp, at, transport.error().message);

    Timing timing;
    // Started after the transport is chosen, so the reported timings leave out URL and body
    // building.
    timing.start = Clock::now();
    if (!isToken(resp.Method)) return failStep(resp, at, "build request: invalid method " + quote(resp.Method));
    Outgoing out{resp.Method, *url, {}, {}};
    applyHeaders(out, req, body->ContentType);
    applyAuth(out, req.Auth);
    // Headers of a redirect that drops the body: no default content type.
    Outgoing bodyless{resp.Method, *url, {}, {}};
    applyHeaders(bodyless, req, "");
    applyAuth(bodyless, req.Auth);
    // out.URL, not resp.URL, is sent: applyAuth may have added an API key to its query after
    // resp.URL was set.
    auto target = parseURL(out.URL);
    if (!target) return failStep(resp, at, "build request: " + target.error().message);

    Exchange exchange(**transport, exec, req.Settings, *body, deadline, timing);
    auto captured = exchange.run(Hop{out.Method, std::move(*target), out.Host, &out.Header, true}, bodyless.Header);
    if (!captured) return failStep(resp, at, captured.error().message);
    const auto end = Clock::now();
    // The end time closes both the download phase and the total.
    fill(resp, *captured, std::move(exchange.redirects), timing.result(end));
  }

  static void fill(model::Response& resp, Captured& c, std::vector<std::string> redirects, model::Timings timings) {
    Transfer& t = *c.transfer;
    resp.Status = t.status;
    // HTTP/1 carries its reason phrase on the status line; other protocols get the standard phrase
    // for the code.
    resp.StatusText = c.proto.starts_with("HTTP/1") ? t.statusReason : standardReason(t.status);
    resp.Proto = c.proto;
    // When the body was decoded, its Content-Encoding and Content-Length headers are dropped.
    resp.Headers = flattenHeaders(t.headers, t.decoding);
    if (!redirects.empty()) resp.Redirects = std::move(redirects);
    resp.RemoteAddr = c.remoteAddr;
    resp.TLS = t.tls;
    resp.Timings = timings;
    captureBody(resp, std::move(t.body));
    // The status, headers and partial body stay, and the error says the body is incomplete.
    if (c.readError) resp.Error = "response body read incomplete: " + *c.readError;
  }

  std::mutex mu_;  // over the two maps; never held across I/O
  // Execution ids in flight, for Cancel.
  std::map<std::string, std::shared_ptr<Execution>> inflight_;
  // One Transport per TLS switch and proxy text, kept for the Engine's life.
  std::map<std::pair<bool, std::string>, std::shared_ptr<Transport>> transports_;
};

Engine::Engine() : impl_(std::make_unique<Impl>()) {}
Engine::~Engine() = default;

model::Response Engine::Do(const std::string& execId, const model::Request& req) {
  // On first use, not at start-up: initialising TLS costs megabytes of
  // memory that a session without HTTP sends never needs.
  globalInit();
  return impl_->run(execId, req);
}

// An unknown id, or one already finished, does nothing.
void Engine::Cancel(const std::string& execId) { impl_->cancel(execId); }

}  // namespace quorbel::httpx

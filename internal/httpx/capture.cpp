/*
 * Turns the libcurl callbacks of one transfer into a status, headers, a TLS summary and a body,
 * and then puts that capture into a Response. Each static callback casts its self pointer back to
 * the Transfer. onHeader passes every line to header(): a status line resets the state through
 * startResponse, and the blank line after a final head runs endHeaders, which settles the
 * redirect, stream kind, length and gzip decoding. onWrite then drains a redirect's body or keeps
 * the body up to one byte past the cap, decoding through Gunzip and feeding the reporter. onRead
 * and onSeek serve the upload from its BodyStream, and finish closes a successful body.
 */
#include "httpx/capture.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <map>

#include "common/ascii.h"
#include "common/base64.h"
#include "common/buffer.h"
#include "common/httptext.h"
#include "common/result.h"
#include "common/time.h"
#include "common/utf8.h"
#include "httpx/text.h"

namespace quorbel::httpx {

namespace {

constexpr size_t kMaxBodyBytes = model::kMaxCapturedBodyBytes;
constexpr size_t kMaxInlineText = model::kMaxInlineBodyTextBytes;
// A redirect's own body is drained up to this much so that its connection
// can serve the next hop; a longer one costs the connection instead.
constexpr size_t kRedirectBodySlurp = 2048;

// Formats the low 16 bits as "0x" and four upper-case hex digits, so 772 gives "0x0304"; any
// higher bits are dropped.
std::string hex4(unsigned v) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string s = "0x";
  for (int shift = 12; shift >= 0; shift -= 4) s.push_back(kHex[(v >> shift) & 15]);
  return s;
}

// ---- TLS summary ---------------------------------------------------------------------------

std::string tlsVersionName(int v) {
  switch (v) {
    case SSL3_VERSION: return "SSLv3";
    case TLS1_VERSION: return "TLS 1.0";
    case TLS1_1_VERSION: return "TLS 1.1";
    case TLS1_2_VERSION: return "TLS 1.2";
    case TLS1_3_VERSION: return "TLS 1.3";
    // An unknown version still gets a name in the summary, as its hex value.
    default: return hex4(static_cast<unsigned>(v));
  }
}

// The last common name, as a certificate parser that keeps one name reads it.
std::string commonName(const X509_NAME* name) {
  if (!name) return {};
  // Each lookup resumes after the previous index, so the loop ends holding the index of the last
  // common-name entry, or -1 when there is none.
  int last = -1;
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i))
    last = i;
  if (last < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::string s(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  // The UTF-8 buffer comes from OpenSSL and is freed once it has been copied.
  OPENSSL_free(utf8);
  return s;
}

Time asn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  // A missing or unparsable time leaves the default Time.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return Time{};
  Time out;
  // timegm reads the broken-down time as UTC.
  out.seconds = timegm(&tm);
  return out;
}

std::optional<model::TLSInfo> describeTLS(const SSL* ssl) {
  if (!ssl) return std::nullopt;
  model::TLSInfo info;
  info.Version = tlsVersionName(SSL_version(ssl));
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) {
    const char* name = SSL_CIPHER_standard_name(c);
    // When the library has no standard name for the cipher, its two-byte protocol ID is shown in
    // hex instead.
    info.CipherSuite = name ? name : hex4(SSL_CIPHER_get_protocol_id(c));
  }
  // The get0 call borrows the certificate, so nothing is freed here. Without a peer certificate,
  // Subject, Issuer and NotAfter keep their defaults.
  if (X509* leaf = SSL_get0_peer_certificate(ssl)) {
    info.Subject = commonName(X509_get_subject_name(leaf));
    info.Issuer = commonName(X509_get_issuer_name(leaf));
    info.NotAfter = asn1Time(X509_get0_notAfter(leaf));
  }
  return info;
}

// ---- one transfer --------------------------------------------------------------------------

std::string mebibytes(size_t n) { return std::to_string(n >> 20) + " MiB"; }

bool isRedirect(int status) {
  // 300 and 304 are left out, so those responses are captured as final answers.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// ---- reason phrases ----------------------------------------------------------------------

const char* standardReason(int code) {
  // fill in engine.cpp uses this table for any response whose protocol is not HTTP/1, because
  // those responses carry no reason phrase.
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

// ---- gzip ------------------------------------------------------------------------------------

Gunzip::~Gunzip() {
  // inflateEnd runs only after inflateInit2 has succeeded.
  if (started_) inflateEnd(&z_);
}

Status Gunzip::start() {
  // A decoder that has already started is reset rather than initialised again, and ended_ is
  // cleared so that the next body is judged on its own.
  if (started_) {
    ended_ = false;
    if (inflateReset(&z_) != Z_OK) return fail("gzip: cannot restart the decoder");
    return {};
  }
  // Adding 16 to the window bits makes zlib expect a gzip wrapper, and MAX_WBITS gives the largest
  // window.
  if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return fail("gzip: cannot start the decoder");
  started_ = true;
  return {};
}

Status Gunzip::feed(std::string_view in, std::string& out, size_t limit) {
  // zlib's input pointer is not const, but inflate only reads through it.
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_.avail_in = static_cast<uInt>(in.size());
  unsigned char buf[65536];
  while (out.size() < limit) {
    // When more input follows a member's end, it is taken as another gzip member: the decoder is
    // reset and the output goes on, so concatenated members yield one body. With no input left,
    // ended_ stays true for finish.
    if (ended_) {
      if (z_.avail_in == 0) return {};
      if (inflateReset(&z_) != Z_OK) return fail("gzip: cannot restart the decoder");
      ended_ = false;
    }
    z_.next_out = buf;
    z_.avail_out = sizeof buf;
    int rc = inflate(&z_, Z_NO_FLUSH);
    size_t got = sizeof buf - z_.avail_out;
    // Output past the limit is discarded. With limit 10, out at 8 and 5 bytes decoded, only 2 are
    // appended.
    out.append(reinterpret_cast<char*>(buf), std::min(got, limit - out.size()));
    if (rc == Z_STREAM_END) {
      ended_ = true;
      continue;
    }
    // Z_BUF_ERROR means no progress is possible until more input comes, so the call just returns
    // and waits for the next chunk.
    if (rc == Z_BUF_ERROR) return {};
    if (rc != Z_OK) return fail(std::string("gzip: ") + (z_.msg ? z_.msg : "invalid data"));
    // All input is used and the buffer was not filled, so nothing more can come out of this chunk.
    // Once out reaches limit, the loop stops even if input remains.
    if (z_.avail_in == 0 && z_.avail_out != 0) return {};
  }
  return {};
}

// ---- one transfer --------------------------------------------------------------------------

size_t Transfer::onHeader(char* data, size_t size, size_t n, void* self) noexcept {
  // Returning fewer bytes than given makes libcurl abort with a write error. Exceptions are caught
  // because they must not cross the C callback, and the message is kept in failure.
  auto* t = static_cast<Transfer*>(self);
  try {
    t->header(std::string_view(data, size * n));
    return size * n;
  } catch (const std::exception& e) {
    t->failure = Error{ourForm(e.what())};
    return 0;
  }
}

size_t Transfer::onWrite(char* data, size_t size, size_t n, void* self) noexcept {
  auto* t = static_cast<Transfer*>(self);
  try {
    // write returns false to stop the transfer on purpose: a redirect body past the drain limit,
    // an earlier failure, or a body past the cap.
    return t->write(std::string_view(data, size * n)) ? size * n : 0;
  } catch (const std::exception& e) {
    t->failure = Error{ourForm(e.what())};
    return 0;
  }
}

size_t Transfer::onRead(char* buf, size_t size, size_t n, void* self) noexcept {
  auto* t = static_cast<Transfer*>(self);
  auto got = t->upload_->read(buf, size * n);
  if (!got) {
    t->failure = got.error();
    return CURL_READFUNC_ABORT;
  }
  // A read of 0 bytes tells libcurl the upload is complete. The done flag is set when the bytes
  // sent equal the stream's length.
  if (*got > 0) {
    t->sent_ += static_cast<int64_t>(*got);
    const int64_t total = t->upload_->length();
    t->reporter_.progress(kPhaseUpload, t->sent_, total, t->sent_ == total);
  }
  return *got;
}

int Transfer::onSeek(void* self, curl_off_t offset, int origin) noexcept {
  auto* t = static_cast<Transfer*>(self);
  // Only absolute positions are supported, which is all that a rewind of the body needs.
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (!t->upload_->seek(offset)) return CURL_SEEKFUNC_FAIL;
  // After a rewind, the progress count restarts from the new position.
  t->sent_ = offset;
  return CURL_SEEKFUNC_OK;
}

void Transfer::finish() {
  // A gzip body that never reached its end, and was neither cut at the cap nor already failed, is
  // reported as truncated.
  if (decoding && !full && !gunzip_.ended() && !failure) failure = Error{"unexpected EOF"};
  // Redirect, capped and failed bodies do not end the reporter's stream here.
  if (redirect || full || failure) return;
  reporter_.finishStream();
  // A body that arrived in full; a HEAD answer's length describes none.
  if (received_ > 0) reporter_.progress(kPhaseDownload, received_, expected_, true);
}

std::string Transfer::cutText() const {
  // mebibytes divides with a shift, so 3,500,000 bytes reads "3 MiB".
  std::string text = "response body exceeds " + mebibytes(kMaxBodyBytes) + "; stream ended";
  if (reporter_.holdsOversizedEvent())
    text += "; event larger than " + mebibytes(EventStream::kMaxLineBytes) + " dropped";
  return text;
}

int Transfer::onDebug(CURL*, curl_infotype type, char* data, size_t size, void* self) noexcept {
  // Only outgoing header blocks are read. Every other kind of trace is ignored, and 0 is always
  // returned so that the transfer goes on.
  if (type != CURLINFO_HEADER_OUT) return 0;
  try {
    static_cast<Transfer*>(self)->sentHead({data, size});
  } catch (const std::exception&) {
    // Out of memory for one word: the scheme goes unreported, the request on.
  }
  return 0;
}

// A request head as sent; a CONNECT to a proxy is not the request.
void Transfer::sentHead(std::string_view head) {
  // Each head that is sent clears answeredWith, so it describes only the last request. The first
  // Authorization line, matched without regard to case, sets it to its first word in lower case:
  // "Authorization: Digest username=…" gives "digest".
  if (head.starts_with("CONNECT ")) return;
  answeredWith.clear();
  while (!head.empty()) {
    size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    constexpr std::string_view kField = "authorization:";
    if (line.size() < kField.size() || !equalFoldASCII(line.substr(0, kField.size()), kField)) continue;
    std::string_view value = trimASCIISpace(line.substr(kField.size()));
    answeredWith = toLowerASCII(value.substr(0, value.find(' ')));
    return;
  }
}

void Transfer::header(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    startResponse(line);
    return;
  }
  // Header lines after a final head has ended are trailers and are ignored.
  if (headersDone) return;  // trailers are not headers
  if (trimASCIISpace(line).empty()) {
    // A blank line ends the headers only for a final status. The headers of a 1xx head stay until
    // the next status line clears them.
    if (status >= 200) endHeaders();
    return;
  }
  // A line that starts with a space continues the previous field, and is joined to it with one
  // space.
  if (isHTTPSpace(line.front())) {
    if (!headers.empty()) headers.back().second.append(" ").append(trimASCIISpace(line));
    return;
  }
  size_t colon = line.find(':');
  // Lines with no colon are dropped.
  if (colon == std::string_view::npos) return;
  headers.emplace_back(std::string(line.substr(0, colon)), std::string(trimASCIISpace(line.substr(colon + 1))));
}

void Transfer::startResponse(std::string_view line) {
  // A transfer can hold more than one final head: the 401 that libcurl
  // answers for a challenge kind, then the answer. Only the last one
  // describes the body.
  headers.clear();
  // This resets every field that endHeaders or the body derive, so nothing from an earlier head
  // leaks into the next one.
  headersDone = false;
  redirect = false;
  decoding = false;
  streamKind_ = StreamKind::none;
  expected_ = -1;
  status = 0;
  statusReason.clear();
  line = trimASCIISpace(line);
  size_t sp = line.find(' ');
  std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  size_t i = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') status = status * 10 + (rest[i++] - '0');
  statusReason = std::string(trimASCIISpace(rest.substr(i)));
  // The TLS summary is taken again at every head, so it matches the connection of the last hop.
  captureTLS();
}

void Transfer::captureTLS() {
  curl_tlssessioninfo* info = nullptr;
  // It is cleared first, so a plain-HTTP hop after an HTTPS one reports no TLS.
  tls.reset();
  if (curl_easy_getinfo(easy_, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info) return;
  // Only the OpenSSL backend hands over an SSL pointer that describeTLS can read. With any other
  // backend, tls stays empty.
  if (info->backend != CURLSSLBACKEND_OPENSSL || !info->internals) return;
  tls = describeTLS(static_cast<const SSL*>(info->internals));
}

// Returns the first match, ignoring case. The pointer goes stale when headers changes.
const std::string* Transfer::first(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFoldASCII(k, name)) return &v;
  return nullptr;
}

void Transfer::endHeaders() {
  headersDone = true;
  const std::string* location = first("Location");
  // A redirect is followed only when following is on, the status is one of the redirect codes and
  // Location is not empty. Nothing else is set up for its body, since that body is only drained.
  redirect = follow_ && isRedirect(status) && location && !location->empty();
  if (redirect) return;
  if (const std::string* type = first("Content-Type")) streamKind_ = streamKindOf(*type);
  reporter_.startStream(streamKind_);
  if (const std::string* length = first("Content-Length")) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(length->c_str(), &end, 10);
    // The whole value must parse and must fit in int64, so "12abc" or an overflowing length leaves
    // expected_ at -1.
    if (end && end != length->c_str() && *end == '\0' && n <= static_cast<unsigned long long>(INT64_MAX))
      expected_ = static_cast<int64_t>(n);
  }
  const std::string* encoding = first("Content-Encoding");
  // Decoding needs gzip to have been asked for and the encoding to be exactly "gzip", ignoring
  // case; "gzip, br" is kept as it arrived.
  decoding = askedGzip_ && encoding && equalFoldASCII(*encoding, "gzip");
  if (decoding) {
    if (auto st = gunzip_.start(); !st) failure = st.error();
    return;
  }
  // The reservation is bounded at the cap plus one, so a huge declared length cannot allocate
  // beyond what is kept. A decoded body's size is unknown, so nothing is reserved for it.
  if (expected_ >= 0) reserveLarge(body, static_cast<size_t>(std::min<int64_t>(expected_, kMaxBodyBytes + 1)));
}

bool Transfer::write(std::string_view data) {
  if (redirect) {
    // The drain counts across calls: 1500 then 600 bytes make 2100, which is past 2048, so the
    // transfer stops and gives up its connection.
    drained_ += data.size();
    if (drained_ <= kRedirectBodySlurp) return true;
    stopped = true;
    return false;
  }
  if (failure) return false;
  received_ += static_cast<int64_t>(data.size());
  const size_t before = body.size();
  if (!keep(data)) return false;
  // Only the bytes kept by this call, within the cap, go to the reporter. A body that grows from
  // 10 to 25 bytes feeds 15.
  if (streams()) reporter_.feed(std::string_view(body).substr(0, kMaxBodyBytes).substr(before));
  if (body.size() <= kMaxBodyBytes) {
    reporter_.progress(kPhaseDownload, received_, expected_, false);
    return true;
  }
  // Reaching the cap plus one byte marks the body full. Returning false aborts libcurl, and
  // stopped marks that abort as deliberate.
  full = true;
  stopped = true;
  return false;
}

// Appends data to the body, decoded, up to one byte past the cap.
bool Transfer::keep(std::string_view data) {
  // Keeping one byte past the cap is what shows the body was longer. body.size() is at most the
  // cap here, so the subtraction cannot wrap.
  const size_t limit = kMaxBodyBytes + 1;
  if (!decoding) {
    body.append(data.substr(0, limit - body.size()));
    return true;
  }
  if (auto st = gunzip_.feed(data, body, limit); !st) {
    failure = st.error();
    return false;
  }
  return true;
}

// ---- capture ---------------------------------------------------------------------------------

model::List<model::KV> flattenHeaders(const std::vector<std::pair<std::string, std::string>>& raw, bool decoded) {
  // The std::map orders the output by canonical name, while the values under each name keep the
  // order in which they arrived.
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
  // Size, the Base64 and the text all describe the capped bytes, not what came on the wire.
  bool truncated = body.size() > kMaxBodyBytes;
  if (truncated) body.resize(kMaxBodyBytes);
  r.Size = static_cast<int64_t>(body.size());
  r.BodyBase64 = base64Encode(body);
  if (validUTF8(body)) {
    r.BodyIsText = true;
    // The text form has its own, separate limit, and cutting it also marks the body truncated.
    if (body.size() > kMaxInlineText) {
      body.resize(kMaxInlineText);
      truncated = true;
    }
    r.BodyText = std::move(body);
  }
  r.BodyTruncated = truncated;
}

}  // namespace quorbel::httpx

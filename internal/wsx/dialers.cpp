/*
 * Opens tunnels through proxies over an already connected TCP socket: HTTP CONNECT with Basic or
 * Digest proxy authentication, and SOCKS5 with or without a user name and password. Each handshake
 * is an object held by shared_ptr whose asynchronous steps chain one into the next. Every pending
 * callback captures shared_from_this, so the object lives until the last step calls the
 * DialHandler. The socket is only borrowed by reference and must outlive the handshake. The lower
 * part parses Proxy-Authenticate challenges and builds the Digest answer that HTTPConnect sends on
 * a 407.
 */
#include "wsx/dialers.h"

#include <openssl/evp.h>

#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <memory>
#include <optional>
#include <vector>

#include "common/ascii.h"
#include "common/base64.h"
#include "common/httptext.h"
#include "common/net.h"
#include "common/random.h"
#include "common/result.h"

namespace quorbel::wsx {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Groups the ways a peer can stop sending: plain EOF, Beast's end of stream or partial message,
// and a TLS stream cut without close_notify. All of them are reported as one message.
bool endOfStream(const boost::system::error_code& ec) {
  return ec == net::error::eof || ec == http::error::end_of_stream || ec == net::ssl::error::stream_truncated ||
         ec == http::error::partial_message;
}

std::string errorText(const boost::system::error_code& ec) {
  // Any end-of-stream code gets one uniform text instead of the library's varied wording.
  if (endOfStream(ec)) return "unexpected EOF";
  std::string m = ec.message();
  // Library texts start with a capital ("Connection refused"); ours do not.
  // An acronym ("SSL routines") keeps its case.
  if (m.size() > 1 && std::isupper(static_cast<unsigned char>(m[0])) && std::islower(static_cast<unsigned char>(m[1])))
    m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  // For example "Connection refused" becomes "connection refused", while "SSL routines" stays
  // unchanged because its second letter is uppercase.
  return m;
}

namespace {

// Limits the header bytes of a CONNECT answer; the Beast parser fails the read with an error once
// the limit is passed.
constexpr size_t kProxyHeaderLimit = 16384;

// Builds the host:port form used both as the CONNECT request target and as its Host header. The
// host passes through bracketIPv6 first.
std::string authority(const std::string& host, uint16_t port) {
  return bracketIPv6(host).append(":").append(std::to_string(port));
}

// Limits the body of a 407 answer, which is read only when the connection is reused for the Digest
// retry.
constexpr size_t kProxyBodyLimit = 65536;
// Passed to randomHex to make the Digest client nonce.
constexpr uint64_t kCNonceBytes = 16;

// ---- Digest ------------------------------------------------------------------------

struct DigestHash {
  // Set to the OpenSSL digest once an algorithm is recognised.
  const EVP_MD* md = nullptr;
  // True for the "-sess" variants, which rehash HA1 with both nonces.
  bool sess = false;
  int strength = 0;  // the higher, the better
};

// An absent algorithm means MD5, and matching ignores case. For example, "SHA-256-sess" gives
// sha256 with sess set and strength 2. Any other name gives nullopt, so that challenge is passed
// over.
std::optional<DigestHash> digestHashOf(std::string_view algorithm) {
  std::string a = toLowerASCII(algorithm.empty() ? "MD5" : algorithm);
  bool sess = a.ends_with("-sess");
  if (sess) a.resize(a.size() - 5);
  if (a == "md5") return DigestHash{EVP_md5(), sess, 1};
  if (a == "sha-256") return DigestHash{EVP_sha256(), sess, 2};
  return std::nullopt;
}

std::string hexDigest(const EVP_MD* md, std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // A failed digest yields an empty string rather than an error.
  if (EVP_Digest(text.data(), text.size(), out, &n, md, nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(n * 2);
  // Writes each byte as two lowercase hex digits, high nibble first; for example 0xA7 becomes
  // "a7".
  for (unsigned int i = 0; i < n; ++i) hex.append({kHex[out[i] >> 4], kHex[out[i] & 15]});
  return hex;
}

// Wraps the text in quotes and escapes only quote and backslash; for example a"b becomes "a\"b".
std::string quotedString(std::string_view v) {
  std::string q = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') q.push_back('\\');
    q.push_back(c);
  }
  q.push_back('"');
  return q;
}

// The qop to answer with from the offered list ("auth, auth-int"): "auth"
// when offered, else "auth-int" (a CONNECT has no body), else none at all
// when the challenge names none.
std::optional<std::string> pickQop(std::string_view offered) {
  // An empty string, as distinct from nullopt, means the challenge had no qop. The answer then
  // uses the older response form without nc and cnonce.
  if (trimHTTPSpace(offered).empty()) return std::string();
  bool integrity = false;
  while (!offered.empty()) {
    size_t comma = offered.find(',');
    std::string_view item = trimHTTPSpace(offered.substr(0, comma));
    if (equalFoldASCII(item, "auth")) return std::string("auth");
    if (equalFoldASCII(item, "auth-int")) integrity = true;
    // Moves past the comma; the last item ends the loop.
    offered = comma == std::string_view::npos ? std::string_view() : offered.substr(comma + 1);
  }
  if (integrity) return std::string("auth-int");
  // A qop list naming neither auth nor auth-int makes the challenge unusable.
  return std::nullopt;
}

// ---- HTTP CONNECT ------------------------------------------------------------------

class HTTPConnect : public std::enable_shared_from_this<HTTPConnect> {
 public:
  HTTPConnect(tcp::socket& socket, std::string target, std::optional<ProxyCredentials> credentials, DialHandler done)
      : socket_(socket), target_(std::move(target)), credentials_(std::move(credentials)), done_(std::move(done)) {}

  void run() {
    boost::system::error_code ec;
    // Saved so reconnect() can reach the same proxy again; the error is ignored.
    proxy_ = socket_.remote_endpoint(ec);
    // The Basic value is computed once up front, whereas a Digest value is built only after a 407
    // supplies the challenge.
    if (credentials_ && !credentials_->digest)
      authorization_ = "Basic " + base64Encode(credentials_->user + ":" + credentials_->password);
    do_write();
  }

 private:
  void do_write() {
    // Rebuilt on every attempt so the retry carries the newest authorization. The member keeps the
    // buffer alive until async_write completes.
    request_ = "CONNECT " + target_ + " HTTP/1.1\r\nHost: " + target_ + "\r\n";
    if (!authorization_.empty()) request_ += "Proxy-Authorization: " + authorization_ + "\r\n";
    request_ += "\r\n";
    net::async_write(socket_, net::buffer(request_),
                     [self = shared_from_this()](boost::system::error_code ec, size_t) { self->on_write(ec); });
  }

  void on_write(boost::system::error_code ec) {
    if (ec) return done_(fail("proxy: send CONNECT: " + errorText(ec)));
    do_read();
  }

  void do_read() {
    // Each answer gets a fresh parser, so a second answer is never mixed with the state of the
    // first.
    parser_.emplace();
    parser_->header_limit(kProxyHeaderLimit);
    parser_->body_limit(kProxyBodyLimit);
    // Only the header is read here; a body stays unread unless answer() reuses the connection.
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) return done_(fail("proxy: read CONNECT answer: " + errorText(ec)));
    const auto& res = parser_->get();
    unsigned code = res.result_int();
    // Only one Digest retry is made: answered_ turns a second 407 into a refusal. A 407 under
    // Basic credentials is refused at once.
    if (code == 407 && credentials_ && credentials_->digest && !answered_) return answer();
    // Informational 1xx answers are also treated as refusals.
    if (code < 200 || code > 299) return done_(fail(refusal()));
    // Whatever follows the answer belongs to the tunnel; the target speaks
    // only after our first bytes, so anything here means a confused proxy.
    if (buffer_.size() > 0) return done_(fail("proxy: unexpected data after the CONNECT answer"));
    // Success is signalled with a default-constructed result.
    done_({});
  }

  std::string refusal() const {
    const auto& res = parser_->get();
    // For example: "proxy: CONNECT example.org:443: 407 Proxy Authentication Required".
    return "proxy: CONNECT " + target_ + ": " + std::to_string(res.result_int()) + " " + std::string(res.reason());
  }

  // Answers the 407's Digest challenge with a second CONNECT.
  void answer() {
    answered_ = true;
    std::vector<AuthChallenge> offered;
    // Gathers every Proxy-Authenticate field; one field may hold several challenges.
    for (const auto& f : parser_->get())
      if (f.name() == http::field::proxy_authenticate)
        for (auto& c : parseChallenges(f.value())) offered.push_back(std::move(c));
    auto cnonce = randomHex(kCNonceBytes);
    if (!cnonce) return done_(fail(refusal() + ": " + cnonce.error().message));
    // The Digest uri is the CONNECT target, the same host:port string placed in the request line.
    auto a = digestAnswer(offered, *credentials_, "CONNECT", target_, *cnonce);
    if (!a) return done_(fail(refusal() + ": " + a.error().message));
    authorization_ = std::move(*a);
    const auto& res = parser_->get();
    // The refusal's body must be read to reuse the connection, which needs
    // its length; without one only a new connection is sure to be clean.
    bool framed = res.has_content_length() || res.chunked();
    // With no keep-alive or no known body length, the body's end cannot be found, so a new
    // connection is opened instead.
    if (!res.keep_alive() || !framed) return reconnect();
    // Reads the remaining body into the same parser, up to kProxyBodyLimit.
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
    // A read error or extra bytes after the body does not fail the dial; it only forces a fresh
    // connection.
    if (ec || buffer_.size() > 0) return reconnect();
    do_write();
  }

  void reconnect() {
    boost::system::error_code ignored;
    // Clearing the buffer drops bytes from the old connection. answered_ stays set, so a further
    // 407 on the new connection ends as a refusal.
    socket_.close(ignored);
    buffer_.clear();
    socket_.async_connect(proxy_, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return self->done_(fail("proxy: connect again: " + errorText(ec)));
      self->do_write();
    });
  }

  tcp::socket& socket_;
  std::string target_;
  std::optional<ProxyCredentials> credentials_;
  DialHandler done_;
  tcp::endpoint proxy_;
  std::string authorization_;  // the Proxy-Authorization value; empty: none
  bool answered_ = false;
  std::string request_;
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::string_body>> parser_;
};

class SOCKS5Connect : public std::enable_shared_from_this<SOCKS5Connect> {
 public:
  SOCKS5Connect(tcp::socket& socket, std::string host, uint16_t port, std::optional<ProxyCredentials> credentials,
                DialHandler done)
      : socket_(socket),
        host_(std::move(host)),
        port_(port),
        credentials_(std::move(credentials)),
        done_(std::move(done)) {}

  // Runs in order: greeting, optional user/password, CONNECT request, then the reply with the
  // bound address.
  void run() { do_greet(); }

 private:
  using Step = void (SOCKS5Connect::*)();

  static constexpr uint8_t kVersion = 5;
  static constexpr uint8_t kNoAuth = 0;
  static constexpr uint8_t kUserPass = 2;
  static constexpr uint8_t kNoAcceptable = 0xff;

  void do_greet() {
    // Sends version, number of methods and the methods. User/password is offered only when
    // credentials exist.
    out_ = credentials_ ? std::vector<uint8_t>{kVersion, 2, kNoAuth, kUserPass}
                        : std::vector<uint8_t>{kVersion, 1, kNoAuth};
    send(&SOCKS5Connect::on_greet);
  }

  // The server's choice is two bytes: version and method.
  void on_greet() { receive(2, &SOCKS5Connect::on_method); }

  void on_method() {
    if (in_[0] != kVersion) return failWith("unexpected protocol version " + std::to_string(in_[0]));
    if (in_[1] == kNoAuth) return do_request();
    // If the server picks user/password that was not offered, it falls through to the
    // unsupported-method error.
    if (in_[1] == kUserPass && credentials_) return do_auth();
    if (in_[1] == kNoAcceptable) return failWith("no acceptable authentication methods");
    failWith("unsupported authentication method " + std::to_string(in_[1]));
  }

  void do_auth() {
    const auto& c = *credentials_;
    // Each length must fit in one byte, and an empty user name is refused before anything is sent.
    if (c.user.empty() || c.user.size() > 255 || c.password.size() > 255)
      return failWith("invalid user name or password length");
    // Subnegotiation version 1. For example, user "bob" with password "pw" gives 01 03 b o b 02 p
    // w.
    out_ = {1, static_cast<uint8_t>(c.user.size())};
    out_.insert(out_.end(), c.user.begin(), c.user.end());
    out_.push_back(static_cast<uint8_t>(c.password.size()));
    out_.insert(out_.end(), c.password.begin(), c.password.end());
    send(&SOCKS5Connect::on_auth_sent);
  }

  void on_auth_sent() { receive(2, &SOCKS5Connect::on_auth); }

  void on_auth() {
    // Only the status byte is checked; zero means accepted.
    if (in_[1] != 0) return failWith("user name and password authentication failed");
    do_request();
  }

  void do_request() {
    // Version, command and a reserved zero byte, followed by the address.
    out_ = {kVersion, 1 /* CONNECT */, 0};
    boost::system::error_code ec;
    // IPv4 and IPv6 literals go as address types 1 and 4. Any other host goes as a domain name
    // (type 3) for the proxy to resolve.
    auto addr = net::ip::make_address(host_, ec);
    if (!ec && addr.is_v4()) {
      auto b = addr.to_v4().to_bytes();
      out_.push_back(1);
      out_.insert(out_.end(), b.begin(), b.end());
    } else if (!ec) {
      auto b = addr.to_v6().to_bytes();
      out_.push_back(4);
      out_.insert(out_.end(), b.begin(), b.end());
    } else {
      if (host_.size() > 255) return failWith("host name too long");
      out_.push_back(3);
      out_.push_back(static_cast<uint8_t>(host_.size()));
      out_.insert(out_.end(), host_.begin(), host_.end());
    }
    // The port is sent big-endian; for example 443 becomes 0x01 0xBB.
    out_.push_back(static_cast<uint8_t>(port_ >> 8));
    out_.push_back(static_cast<uint8_t>(port_ & 0xff));
    send(&SOCKS5Connect::on_request);
  }

  // Reads the fixed part first: version, reply code, reserved byte and address type, which fixes
  // how many bytes follow.
  void on_request() { receive(4, &SOCKS5Connect::on_reply); }

  void on_reply() {
    if (in_[0] != kVersion) return failWith("unexpected protocol version " + std::to_string(in_[0]));
    if (in_[1] != 0) return failWith(replyText(in_[1]));
    switch (in_[3]) {
      // Four IPv4 bytes plus two port bytes.
      case 1: return receive(4 + 2, &SOCKS5Connect::on_bound);
      case 4: return receive(16 + 2, &SOCKS5Connect::on_bound);
      case 3: return receive(1, &SOCKS5Connect::on_bound_name_length);
      default: return failWith("unknown address type " + std::to_string(in_[3]));
    }
  }

  // The name's length byte was just read; the name and two port bytes follow. For example, a
  // length of 11 reads 13 bytes.
  void on_bound_name_length() { receive(size_t{in_[0]} + 2, &SOCKS5Connect::on_bound); }

  // The address the proxy bound for us is of no use here; reading it leaves
  // the socket at the first byte of the tunnel.
  void on_bound() { done_({}); }

  static std::string replyText(uint8_t code) {
    switch (code) {
      case 1: return "general server failure";
      case 2: return "connection not allowed by ruleset";
      case 3: return "network unreachable";
      case 4: return "host unreachable";
      case 5: return "connection refused";
      case 6: return "ttl expired";
      case 7: return "command not supported";
      case 8: return "address type not supported";
      default: return "unknown reply code " + std::to_string(code);
    }
  }

  // out_ must stay unchanged until the write completes; each step fills it just before calling
  // send.
  void send(Step next) {
    net::async_write(socket_, net::buffer(out_),
                     [self = shared_from_this(), next](boost::system::error_code ec, size_t) {
                       if (ec) return self->failWith(errorText(ec));
                       ((*self).*next)();
                     });
  }

  // async_read completes only after exactly n bytes or an error, so the next step may index in_
  // freely.
  void receive(size_t n, Step next) {
    in_.resize(n);
    net::async_read(socket_, net::buffer(in_), [self = shared_from_this(), next](boost::system::error_code ec, size_t) {
      if (ec) return self->failWith(errorText(ec));
      ((*self).*next)();
    });
  }

  // Every SOCKS5 failure gets the same prefix and ends the dial.
  void failWith(const std::string& why) { done_(fail("proxy: socks5: " + why)); }

  tcp::socket& socket_;
  std::string host_;
  uint16_t port_;
  std::optional<ProxyCredentials> credentials_;
  DialHandler done_;
  std::vector<uint8_t> out_;
  std::vector<uint8_t> in_;
};

}  // namespace

void asyncHTTPConnect(tcp::socket& socket, std::string host, uint16_t port, std::optional<ProxyCredentials> credentials,
                      DialHandler done) {
  // The target becomes host:port before the handshake starts.
  std::make_shared<HTTPConnect>(socket, authority(host, port), std::move(credentials), std::move(done))->run();
}

void asyncSOCKS5Connect(tcp::socket& socket, std::string host, uint16_t port,
                        std::optional<ProxyCredentials> credentials, DialHandler done) {
  // The raw host is kept so do_request can choose between address and name encoding.
  std::make_shared<SOCKS5Connect>(socket, std::move(host), port, std::move(credentials), std::move(done))->run();
}

// ---- proxy challenges ----------------------------------------------------------------

namespace {

void skipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && isHTTPSpace(s[i])) ++i;
}

// Returns an empty string when s[i] is not a token character, leaving i unchanged.
std::string readToken(std::string_view s, size_t& i) {
  size_t start = i;
  while (i < s.size() && isTokenChar(s[i])) ++i;
  return std::string(s.substr(start, i - start));
}

// A quoted-string at s[i] == '"', unescaped; i ends after the closing quote.
std::string readQuoted(std::string_view s, size_t& i) {
  std::string v;
  for (++i; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    v.push_back(s[i]);
  }
  if (i < s.size()) ++i;
  return v;
}

// One "name=value" at i; false (i unchanged) when the text there is no
// parameter, which starts the next challenge.
bool readParam(std::string_view s, size_t& i, AuthChallenge& c) {
  size_t at = i;
  std::string name = readToken(s, i);
  skipSpace(s, i);
  if (name.empty() || i >= s.size() || s[i] != '=') {
    // The position is restored so the caller can read this token as the next challenge's scheme.
    i = at;
    return false;
  }
  ++i;
  skipSpace(s, i);
  std::string value = i < s.size() && s[i] == '"' ? readQuoted(s, i) : readToken(s, i);
  // Names are lowercased and values keep their case.
  c.params.emplace_back(toLowerASCII(name), std::move(value));
  return true;
}

}  // namespace

// Returns the first match, or an empty string when the name is absent. Names are stored lowercase,
// so lookups must use lowercase.
std::string AuthChallenge::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

// For example, `Digest realm="r", nonce="n", Basic realm="x"` gives a digest challenge with two
// parameters and a basic challenge with one.
std::vector<AuthChallenge> parseChallenges(std::string_view s) {
  std::vector<AuthChallenge> out;
  size_t i = 0;
  auto skipSeparators = [&] {
    while (i < s.size() && (isHTTPSpace(s[i]) || s[i] == ',')) ++i;
  };
  while (true) {
    skipSeparators();
    AuthChallenge c;
    c.scheme = toLowerASCII(readToken(s, i));
    // Also stops at any text that does not start with a token.
    if (c.scheme.empty()) return out;
    // Parameters until a token without "=": the next challenge's scheme.
    do {
      skipSeparators();
    } while (readParam(s, i, c));
    out.push_back(std::move(c));
  }
}

Result<std::string> digestAnswer(const std::vector<AuthChallenge>& offered, const ProxyCredentials& credentials,
                                 std::string_view method, std::string_view uri, std::string_view cnonce) {
  const AuthChallenge* best = nullptr;
  DigestHash hash;
  std::string qop;
  for (const auto& c : offered) {
    if (c.scheme != "digest") continue;
    auto h = digestHashOf(c.param("algorithm"));
    auto q = pickQop(c.param("qop"));
    // Keeps the strongest usable digest challenge; on equal strength the first offered wins, and
    // its qop choice goes with it.
    if (!h || !q || (best && h->strength <= hash.strength)) continue;
    best = &c, hash = *h, qop = std::move(*q);
  }
  if (!best) return fail("no digest challenge with a supported algorithm and qop");
  const std::string realm = best->param("realm"), nonce = best->param("nonce");
  auto H = [&](std::string_view text) { return hexDigest(hash.md, text); };
  // HA1 hashes user:realm:password. The -sess variants hash it again with the server and client
  // nonces.
  std::string ha1 = H(credentials.user + ":" + realm + ":" + credentials.password);
  if (hash.sess) ha1 = H(ha1 + ":" + nonce + ":" + std::string(cnonce));
  std::string a2 = std::string(method) + ":" + std::string(uri);
  // CONNECT carries no body, so auth-int appends the hash of an empty body.
  if (qop == "auth-int") a2 += ":" + H("");
  // The nonce count is fixed, since each challenge is answered only once.
  const std::string nc = "00000001";
  // Without qop the response is H(HA1:nonce:HA2); with qop, nc, cnonce and qop are inserted
  // between the nonce and HA2.
  std::string response = qop.empty()
                             ? H(ha1 + ":" + nonce + ":" + H(a2))
                             : H(ha1 + ":" + nonce + ":" + nc + ":" + std::string(cnonce) + ":" + qop + ":" + H(a2));
  const bool userhash = equalFoldASCII(best->param("userhash"), "true");
  // With userhash the user name is sent as H(user:realm) instead of in the clear.
  std::string v = "Digest username=" + quotedString(userhash ? H(credentials.user + ":" + realm) : credentials.user);
  v += ", realm=" + quotedString(realm) + ", nonce=" + quotedString(nonce) + ", uri=" + quotedString(uri);
  // The algorithm is echoed unquoted exactly as offered, and omitted when the challenge gave none.
  if (!best->param("algorithm").empty()) v += ", algorithm=" + best->param("algorithm");
  v += ", response=" + quotedString(response);
  // qop and nc are written unquoted; only cnonce is quoted.
  if (!qop.empty()) v += ", qop=" + qop + ", nc=" + nc + ", cnonce=" + quotedString(cnonce);
  if (!best->param("opaque").empty()) v += ", opaque=" + quotedString(best->param("opaque"));
  if (userhash) v += ", userhash=true";
  return v;
}

}  // namespace quorbel::wsx

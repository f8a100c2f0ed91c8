/*
 * Signs HTTP requests with AWS Signature Version 4. sign splits the URL into authority, path and
 * query, and collects the headers to sign. It adds host from the URL when the request has none,
 * plus its own X-Amz- headers in header mode. It then builds the canonical request from
 * canonicalPath, canonicalQuery, canonicalHeaders and the payload hash. That request's SHA-256
 * goes into the string to sign, which is HMACed under a key derived in four steps from the secret,
 * date, region and service. The signature leaves as an Authorization header or as presigned URL
 * parameters, and PayloadHash streams a body's SHA-256 through an OpenSSL context it owns.
 */
#include "auth/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "common/ascii.h"

namespace quorbel::auth::sigv4 {

namespace {

// Lower-case hex is for digests and signatures; the upper-case table below is for percent escapes,
// so a space becomes "%20".
constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kUpperHex = "0123456789ABCDEF";

using Digest = std::array<unsigned char, 32>;

// The RFC 3986 unreserved set: letters, digits and "-_.~"; the encoders below escape every other
// byte.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  // High nibble first, then low nibble, so "/" (0x2F) becomes "%2F".
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 15]);
}

// Every byte but the unreserved ones (and "/" when keepSlash) as %XX.
void appendEncoded(std::string& out, std::string_view s, bool keepSlash) {
  for (unsigned char c : s) {
    if (isUnreserved(c) || (keepSlash && c == '/'))
      out.push_back(static_cast<char>(c));
    else
      appendEscaped(out, c);
  }
}

// The text with each valid %XX replaced by its byte; a "+" stays a "+".
std::string percentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A "%" needs two more characters after it, and a negative result marks a non-hex character,
    // so "%4" at the end or "%zz" is copied unchanged.
    int hi = s[i] == '%' && i + 2 < s.size() ? hexDigitValue(s[i + 1]) : -1;
    int lo = hi >= 0 ? hexDigitValue(s[i + 2]) : -1;
    if (lo < 0) {
      out.push_back(s[i]);
      continue;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits just consumed, so "a%2Fb" decodes to "a/b".
    i += 2;
  }
  return out;
}

std::string hexOf(const unsigned char* p, size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHexDigits[p[i] >> 4]);
    out.push_back(kHexDigits[p[i] & 15]);
  }
  return out;
}

Digest hmac(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  // HMAC-SHA256 yields 32 bytes, exactly the Digest size, so len is not needed.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

// Lets a raw digest serve as the key of the next HMAC in the derivation chain.
std::string_view viewOf(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

struct Parts {
  std::string_view authority;
  std::string_view path;
  std::string_view query;
  size_t queryEnd = 0;  // where a fragment (or the URL) ends the query
  bool hasQuery = false;
};

Parts split(std::string_view url) {
  Parts p;
  size_t pos = 0;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos && url.find_first_of("/?#") > scheme) {
    size_t start = scheme + 3;
    pos = std::min(url.find_first_of("/?#", start), url.size());
    p.authority = url.substr(start, pos - start);
    if (auto at = p.authority.rfind('@'); at != std::string_view::npos) p.authority.remove_prefix(at + 1);
  }
  size_t pathEnd = std::min(url.find_first_of("?#", pos), url.size());
  p.path = url.substr(pos, pathEnd - pos);
  p.queryEnd = std::min(url.find('#', pathEnd), url.size());
  // "/a#x?y" has no query, because the "?" lies inside the fragment.
  if (pathEnd < url.size() && url[pathEnd] == '?') {
    p.hasQuery = true;
    p.query = url.substr(pathEnd + 1, p.queryEnd - pathEnd - 1);
  }
  return p;
}

// "20150830T123600Z" and "20150830" for the instant, in UTC.
std::pair<std::string, std::string> stampsOf(const Time& at) {
  using namespace std::chrono;
  // at.seconds is read as seconds since the Unix epoch; flooring to days separates the date from
  // the time of day.
  const sys_seconds secs{seconds(at.seconds)};
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  std::string stamp;
  auto digits = [&stamp](long v, int width) {
    // Digits are pushed lowest first and then reversed in place, so 2015 at width 4 pushes "5102"
    // and ends as "2015"; 7 at width 2 gives "07".
    for (int i = width - 1; i >= 0; --i, v /= 10) stamp.push_back(static_cast<char>('0' + v % 10));
    std::reverse(stamp.end() - width, stamp.end());
  };
  digits(static_cast<int>(ymd.year()), 4);
  digits(static_cast<unsigned>(ymd.month()), 2);
  digits(static_cast<unsigned>(ymd.day()), 2);
  stamp.push_back('T');
  digits(hms.hours().count(), 2);
  digits(hms.minutes().count(), 2);
  digits(hms.seconds().count(), 2);
  stamp.push_back('Z');
  // The date is the stamp's first eight characters.
  return {stamp, stamp.substr(0, 8)};
}

// Headers the client or a proxy may add or change after signing, and the
// ones the signature itself puts on the request.
bool isUnsigned(std::string_view lower) {
  // Callers pass names already lower-cased, so plain comparison is enough here.
  return lower == "user-agent" || lower == "expect" || lower == "x-amzn-trace-id" || isSignatureHeader(lower);
}

std::string foldedValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool space = false;
  // Trims both ends, then turns each run of inner white space into one space: "  a \t b " gives "a
  // b".
  for (char c : trimASCIISpace(v)) {
    if (isASCIISpace(c)) {
      space = true;
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

std::string normalizedPath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  // The loop runs once past the last "/" so the final segment is handled; ".." pops the previous
  // segment and never climbs above the root, so "/a/./b/../c/" gives "/a/c/" and "/.." gives "/".
  while (start <= path.size()) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string_view seg = path.substr(start, end - start);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (auto seg : segments) out.append("/").append(seg);
  if (out.empty()) return "/";
  // A trailing slash survives normalisation, while "/" alone returns above without being doubled.
  if (path.ends_with('/')) out.push_back('/');
  return out;
}

std::string credentialScope(std::string_view date, const Config& c) {
  std::string s(date);
  s.append("/").append(c.region).append("/").append(c.service).append("/aws4_request");
  return s;
}

std::string encodedComponent(std::string_view s) {
  std::string out;
  appendEncoded(out, s, false);
  return out;
}

// The hex HMAC of the string to sign under the key derived for the day,
// region and service.
std::string signatureOf(const Config& c, std::string_view date, std::string_view stringToSign) {
  // The SigV4 key chain HMACs date, region, service and "aws4_request" in that order, each step
  // keyed by the previous digest; changing the order changes every signature.
  Digest key = hmac("AWS4" + c.secretKey, date);
  key = hmac(viewOf(key), c.region);
  key = hmac(viewOf(key), c.service);
  key = hmac(viewOf(key), "aws4_request");
  const Digest sig = hmac(viewOf(key), stringToSign);
  return hexOf(sig.data(), sig.size());
}

// The signature's own query parameters, in the order they are sent, up to
// the expiry.
std::string presignParams(const Config& c, std::string_view stamp, std::string_view scope,
                          std::string_view signedNames) {
  // The sent URL keeps this order, but canonicalQuery sorts the signed copy. Encoding escapes the
  // Credential's "/" as "%2F" and the ";" between signed names as "%3B".
  std::string p("X-Amz-Algorithm=");
  p.append(kAlgorithm);
  p.append("&X-Amz-Credential=").append(encodedComponent(c.accessKey + "/" + std::string(scope)));
  p.append("&X-Amz-Date=").append(stamp);
  p.append("&X-Amz-SignedHeaders=").append(encodedComponent(signedNames));
  p.append("&X-Amz-Expires=").append(std::to_string(c.expires));
  return p;
}

// The URL with params joined to its query, before any fragment.
std::string withQueryParams(std::string_view url, const Parts& parts, std::string_view params) {
  std::string out(url.substr(0, parts.queryEnd));
  // With no "?" one is added; an existing "?" with an empty query takes the params directly;
  // otherwise they follow "&", so "/p#f" becomes "/p?X-Amz-...#f".
  if (!parts.hasQuery)
    out.push_back('?');
  else if (!parts.query.empty())
    out.push_back('&');
  out.append(params).append(url.substr(parts.queryEnd));
  return out;
}

}  // namespace

bool isSignatureHeader(std::string_view name) {
  return equalFoldASCII(name, "authorization") || equalFoldASCII(name, "x-amz-date") ||
         equalFoldASCII(name, "x-amz-security-token") || equalFoldASCII(name, "x-amz-content-sha256");
}

Config configFor(std::string service) {
  Config c;
  // One comparison sets both flags, so any service other than "s3" gets normalised, twice-encoded
  // paths.
  c.normalizePath = c.encodePathAgain = service != "s3";
  c.service = std::move(service);
  return c;
}

std::string sha256Hex(std::string_view bytes) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr);
  return hexOf(d.data(), d.size());
}

PayloadHash::PayloadHash() : ctx_(EVP_MD_CTX_new()) {
  // A failed allocation leaves ctx_ null; update then does nothing and finish returns an empty
  // string.
  if (ctx_) EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

PayloadHash::~PayloadHash() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void PayloadHash::update(std::string_view bytes) {
  if (ctx_) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::string PayloadHash::finish() {
  Digest d{};
  unsigned int len = 0;
  // An empty result also marks a failed finalisation.
  if (!ctx_ || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &len) != 1) return {};
  return hexOf(d.data(), d.size());
}

std::string canonicalPath(std::string_view path, bool normalize, bool encodeAgain) {
  // A path is absolute on the wire (an asterisk or authority form has none).
  std::string p;
  if (normalize) {
    p = normalizedPath(path);
  } else {
    // Without normalisation, only a missing leading "/" is added and dot segments stay.
    if (!path.starts_with('/')) p.push_back('/');
    p.append(path);
  }
  std::string out;
  out.reserve(p.size() + 16);
  // Every byte except unreserved ones and "/" is escaped, "%" included, so "%2F" in the path
  // becomes "%252F".
  if (encodeAgain) {
    appendEncoded(out, p, true);
    return out;
  }
  // Encoded once: an escape in the path stands for its byte, which is
  // escaped again only when it must be (so "%2F" stays "%2F").
  for (size_t i = 0; i < p.size(); ++i) {
    int hi = p[i] == '%' && i + 2 < p.size() ? hexDigitValue(p[i + 1]) : -1;
    int lo = hi >= 0 ? hexDigitValue(p[i + 2]) : -1;
    if (lo < 0) {
      appendEncoded(out, std::string_view(p).substr(i, 1), true);
      continue;
    }
    // The escape is decoded, then written as its byte when unreserved, else re-escaped in upper
    // case: "%41" gives "A", "%2f" gives "%2F", a raw space gives "%20".
    const auto b = static_cast<unsigned char>(hi * 16 + lo);
    if (isUnreserved(b))
      out.push_back(static_cast<char>(b));
    else
      appendEscaped(out, b);
    i += 2;
  }
  return out;
}

std::string canonicalQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (start <= rawQuery.size()) {
    size_t end = std::min(rawQuery.find('&', start), rawQuery.size());
    std::string_view piece = rawQuery.substr(start, end - start);
    start = end + 1;
    // Skips empty pieces from "&&" or a trailing "&".
    if (piece.empty()) continue;
    size_t eq = std::min(piece.find('='), piece.size());
    // A piece without "=" gets an empty value, so "a&b=2" signs as "a=&b=2".
    std::string_view value = eq < piece.size() ? piece.substr(eq + 1) : std::string_view{};
    // Decoding then re-encoding gives each byte one spelling: "%7e" and "~" both become "~", and
    // "+" becomes "%2B" rather than a space.
    pairs.emplace_back(encodedComponent(percentDecoded(piece.substr(0, eq))), encodedComponent(percentDecoded(value)));
  }
  // Pairs sort by encoded key, then by value, so repeated keys are all kept, ordered by value.
  std::ranges::sort(pairs);
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out.append(k).append("=").append(v);
  }
  return out;
}

std::pair<std::string, std::string> canonicalHeaders(const HeaderList& headers) {
  std::vector<std::pair<std::string, std::string>> rows;
  rows.reserve(headers.size());
  for (const auto& [name, value] : headers) rows.emplace_back(toLowerASCII(trimASCIISpace(name)), foldedValue(value));
  // Stable: repeated names keep the order they were sent in.
  std::ranges::stable_sort(rows, {}, &std::pair<std::string, std::string>::first);
  std::string canonical, names;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0 && rows[i].first == rows[i - 1].first) {
      // A repeated name replaces the previous row's newline with ",": ("a","1") and ("a","2") give
      // "a:1,2\n", and names lists "a" once.
      canonical.back() = ',';
      canonical.append(rows[i].second).push_back('\n');
      continue;
    }
    canonical.append(rows[i].first).append(":").append(rows[i].second).push_back('\n');
    if (!names.empty()) names.push_back(';');
    names.append(rows[i].first);
  }
  return {canonical, names};
}

Result<Signed> sign(const Config& c, const Request& req, const Time& at) {
  if (c.accessKey.empty() || c.secretKey.empty()) return fail("aws signature: access key and secret key are required");
  if (c.region.empty() || c.service.empty()) return fail("aws signature: region and service are required");
  // Expiry is checked only in query mode.
  if (c.inQuery && (c.expires < 1 || c.expires > kMaxExpires))
    return fail("aws signature: expires must be 1 to " + std::to_string(kMaxExpires) + " seconds");
  const Parts parts = split(req.url);
  const auto [stamp, date] = stampsOf(at);
  const std::string scope = credentialScope(date, c);
  // A token that is not signed is still sent, but it is added only after signing.
  const bool tokenSigned = !c.sessionToken.empty() && c.signSessionToken;

  HeaderList toSign;
  bool host = false;
  if (req.headers) {
    for (const auto& [name, value] : *req.headers) {
      std::string lower = toLowerASCII(trimASCIISpace(name));
      // Headers that may change in transit, and any signature headers the caller already set, are
      // dropped, so only the signature's own versions are signed.
      if (isUnsigned(lower)) continue;
      host = host || lower == "host";
      toSign.emplace_back(std::move(lower), value);
    }
  }
  // With no Host header, the URL's authority stands in; for an origin-form URL it is empty.
  if (!host) toSign.emplace_back("host", std::string(parts.authority));
  Signed out;
  if (!c.inQuery) {
    if (tokenSigned) out.headers.emplace_back("X-Amz-Security-Token", c.sessionToken);
    out.headers.emplace_back("X-Amz-Date", stamp);
    if (c.contentHashHeader) out.headers.emplace_back("x-amz-content-sha256", std::string(req.payloadHash));
    // The headers sign adds are signed too, lower-cased, so X-Amz-Date and the content hash are
    // covered.
    for (const auto& h : out.headers) toSign.emplace_back(toLowerASCII(h.first), h.second);
  }
  const auto [headerBlock, signedNames] = canonicalHeaders(toSign);

  std::string added = c.inQuery ? presignParams(c, stamp, scope, signedNames) : std::string();
  // The raw query is joined with the presign params; canonicalQuery later decodes and re-encodes
  // all of it.
  std::string signedQuery(parts.query);
  if (c.inQuery) {
    if (!signedQuery.empty()) signedQuery.push_back('&');
    signedQuery.append(added);
    if (tokenSigned) signedQuery.append("&X-Amz-Security-Token=").append(encodedComponent(c.sessionToken));
  }

  out.canonicalRequest.append(req.method).push_back('\n');
  out.canonicalRequest.append(canonicalPath(parts.path, c.normalizePath, c.encodePathAgain)).push_back('\n');
  out.canonicalRequest.append(canonicalQuery(signedQuery)).push_back('\n');
  // headerBlock already ends in a newline, so this adds the blank line before the signed names.
  out.canonicalRequest.append(headerBlock).push_back('\n');
  out.canonicalRequest.append(signedNames).push_back('\n');
  out.canonicalRequest.append(req.payloadHash);

  out.stringToSign.append(kAlgorithm).push_back('\n');
  out.stringToSign.append(stamp).push_back('\n');
  out.stringToSign.append(scope).push_back('\n');
  // The last line is the lower-case hex SHA-256 of the whole canonical request.
  out.stringToSign.append(sha256Hex(out.canonicalRequest));

  out.signature = signatureOf(c, date, out.stringToSign);

  if (!c.inQuery) {
    if (!c.sessionToken.empty() && !tokenSigned)
      out.headers.emplace(out.headers.begin(), "X-Amz-Security-Token", c.sessionToken);
    std::string authz(kAlgorithm);
    authz.append(" Credential=").append(c.accessKey).append("/").append(scope);
    authz.append(", SignedHeaders=").append(signedNames).append(", Signature=").append(out.signature);
    out.headers.emplace_back("Authorization", std::move(authz));
    out.url = std::string(req.url);
    return out;
  }
  // In query mode the token goes on the URL whenever present, signed or not, and the signature
  // always comes last.
  if (!c.sessionToken.empty()) added.append("&X-Amz-Security-Token=").append(encodedComponent(c.sessionToken));
  added.append("&X-Amz-Signature=").append(out.signature);
  out.url = withQueryParams(req.url, parts, added);
  return out;
}

}  // namespace quorbel::auth::sigv4

#pragma once
// AWS Signature Version 4 over a request as it goes on the wire: the
// canonical request, the string to sign, and either the headers that carry
// the signature or a presigned URL.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/time.h"

namespace quorbel::auth::sigv4 {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
inline constexpr int64_t kDefaultExpires = 3600;       // seconds a presigned URL lasts unless told
inline constexpr int64_t kMaxExpires = 7 * 24 * 3600;  // the longest AWS accepts

struct Config {
  std::string accessKey;
  std::string secretKey;
  std::string sessionToken;  // empty: none
  std::string region;
  std::string service;
  bool inQuery = false;               // a presigned URL instead of an Authorization header
  int64_t expires = kDefaultExpires;  // query mode: seconds the URL is valid
  // Dot segments and empty segments of the path are removed (every service
  // but S3).
  bool normalizePath = true;
  // The path as sent is URI-encoded once more (every service but S3, whose
  // canonical path is the path as sent).
  bool encodePathAgain = true;
  // The session token is part of the signature; false puts it on the
  // request after signing.
  bool signSessionToken = true;
  // Header mode: an x-amz-content-sha256 header carries the payload hash.
  bool contentHashHeader = true;
  // The sender signs "UNSIGNED-PAYLOAD" instead of hashing the body.
  bool unsignedPayload = false;
};

// Whether a header is one the signature itself sets (Authorization and the
// x-amz- headers it adds), in any letter case: a sender drops the request's
// own so that each goes out once.
bool isSignatureHeader(std::string_view name);

// The config for a service: S3 paths are neither normalised nor encoded twice.
Config configFor(std::string service);

struct Request {
  std::string_view method;
  std::string_view url;                 // as sent: "scheme://authority/path?query" or "/path?query"
  const HeaderList* headers = nullptr;  // as sent, Host among them (or taken from the URL)
  std::string_view payloadHash;         // lower-case hex SHA-256 of the body, or kUnsignedPayload
};

struct Signed {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signature;
  HeaderList headers;  // header mode: what to add, in order (Authorization last)
  std::string url;     // query mode: the URL with the signature's parameters; else the URL unchanged
};

Result<Signed> sign(const Config& config, const Request& req, const Time& at);

// Lower-case hex SHA-256 of bytes, and of a stream of them.
std::string sha256Hex(std::string_view bytes);
class PayloadHash {
 public:
  PayloadHash();
  ~PayloadHash();
  PayloadHash(const PayloadHash&) = delete;
  PayloadHash& operator=(const PayloadHash&) = delete;
  void update(std::string_view bytes);
  std::string finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// The canonical parts, each as the string to sign has it.
std::string canonicalPath(std::string_view path, bool normalize, bool encodeAgain);
std::string canonicalQuery(std::string_view rawQuery);
// Headers sorted by lower-case name, values trimmed with inner white space
// folded, repeated names joined with ","; the second string lists the names.
std::pair<std::string, std::string> canonicalHeaders(const HeaderList& headers);

}  // namespace quorbel::auth::sigv4

#pragma once
// JSON Web Tokens signed with a private key (RFC 7519, JWS compact form of
// RFC 7515): RS256 (RSASSA-PKCS1-v1_5 with SHA-256) and ES256 (ECDSA on
// P-256 with SHA-256) of RFC 7518 3.3 and 3.4. The key is read from its
// PEM file at every signing: a JWT is made once per token request.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quorbel::auth {

// The most a key file may hold; a PEM private key is a few KB.
inline constexpr int64_t kMaxKeyFileBytes = int64_t{1} << 20;

// header.claims.signature: the header {"alg","typ":"JWT"} with "kid" when
// kid is not empty, the claims as given (a JSON object's text), signed with
// the unencrypted PEM private key in keyFile. alg is "RS256" or "ES256";
// empty, it follows the key: RS256 for an RSA key, ES256 for an EC key. An
// ES256 signature is R||S, 32 bytes each (RFC 7518 3.4). A key that cannot
// sign with alg (another type, another curve, an RSA key under 2048 bits, a
// public key, an encrypted or unreadable file) fails naming the file.
Result<std::string> signJWT(std::string_view claims, const std::string& keyFile, std::string_view alg = {},
                            std::string_view kid = {});

}  // namespace quorbel::auth

#pragma once
// Signing keys made at test time, as the PEM files a user would give
// (private keys of each type, their public halves, encrypted forms), and a
// JWT taken apart to be read.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/base64.h"
#include "support/tls.h"

namespace testing_support {

struct SigningKey {
  std::string privatePem;       // PKCS#8, unencrypted
  std::string publicPem;        // SubjectPublicKeyInfo
  std::string lockedPem;        // PKCS#8 encrypted with AES-256 under "pw"
  std::string legacyLockedPem;  // the traditional form, "Proc-Type: 4,ENCRYPTED"
};

// type: "RSA" (size: bits) or "EC" (curve: "P-256", "P-384"), or a type
// without parameters ("ED25519").
inline SigningKey makeSigningKey(const std::string& type, unsigned bits = 2048, const char* curve = "P-256") {
  detail::KeyPtr key(type == "RSA"  ? EVP_RSA_gen(bits)
                     : type == "EC" ? EVP_EC_gen(curve)
                                    : EVP_PKEY_Q_keygen(nullptr, nullptr, type.c_str()),
                     EVP_PKEY_free);
  if (!key) throw std::runtime_error("generate " + type + " key");
  char pass[] = "pw";
  SigningKey out;
  out.privatePem = detail::pemOf(
      [&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  out.publicPem = detail::pemOf([&](BIO* b) { return PEM_write_bio_PUBKEY(b, key.get()); });
  out.lockedPem = detail::pemOf([&](BIO* b) {
    return PEM_write_bio_PKCS8PrivateKey(b, key.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr, pass);
  });
  if (type == "RSA" || type == "EC")
    out.legacyLockedPem = detail::pemOf([&](BIO* b) {
      return PEM_write_bio_PrivateKey_traditional(b, key.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr, pass);
    });
  return out;
}

// The decoded parts of a compact JWS (header, claims, signature); a part
// that is not base64url without padding reads "<not base64url>".
inline std::vector<std::string> jwtParts(const std::string& jwt) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = jwt.find('.', start);
    std::string s = jwt.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    bool url = s.find_first_of("+/=") == std::string::npos;
    for (char& c : s) {
      if (c == '-') c = '+';
      if (c == '_') c = '/';
    }
    while (s.size() % 4 != 0) s.push_back('=');
    parts.push_back(url ? quorbel::base64Decode(s).value_or("<not base64url>") : "<not base64url>");
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace testing_support

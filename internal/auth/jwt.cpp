/*
 * Signs JWTs with a PEM private key through OpenSSL. signJWT checks the requested alg, reads the
 * key (readPrivateKey), and matches it to an alg (algOf). It then builds
 * base64url(header).base64url(claims) as the signing input, signs it with SHA-256, and appends the
 * base64url signature. Every OpenSSL object is held in a unique_ptr whose deleter frees it, so
 * each early return releases what was allocated. Key errors carry the file path through keyError.
 */
#include "auth/jwt.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <memory>

#include "common/base64.h"
#include "common/fs.h"
#include "json/json.h"
#include "tls/identity.h"

namespace quorbel::auth {

namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct BioDeleter {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
struct ECDSASigDeleter {
  void operator()(ECDSA_SIG* s) const noexcept { ECDSA_SIG_free(s); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
using ECDSASigPtr = std::unique_ptr<ECDSA_SIG, ECDSASigDeleter>;

constexpr std::string_view kRS256 = "RS256";
constexpr std::string_view kES256 = "ES256";
constexpr int kMinRSABits = 2048;  // RFC 7518 3.3
// An ES256 signature is therefore 64 bytes: R and S, each left-padded to this width.
constexpr int kP256Bytes = 32;     // each of R and S (RFC 7518 3.4)

struct Header {
  std::string Alg;
  std::string Typ;
  std::string Kid;
};
// The JSON layout of Header: "alg" and "typ" are always written, and "kid" is left out when it is
// empty.
constexpr auto jsonFields(std::type_identity<Header>) {
  using json::field;
  return std::tuple{field("alg", &Header::Alg), field("typ", &Header::Typ),
                    field("kid", &Header::Kid, json::kOmitEmpty)};
}

std::unexpected<Error> keyError(const std::string& path, std::string_view why) {
  return fail("key file " + path + ": " + std::string(why));
}

// A read-only memory BIO over data's bytes, which are not copied. data must outlive the BIO, and
// the callers meet this by keeping the PEM string in scope.
BioPtr memoryBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Answers OpenSSL's request for a passphrase with none, noting that it came:
// the key is encrypted. OpenSSL would otherwise ask on the terminal.
int refusePassphrase(char*, int, int, void* asked) noexcept {
  *static_cast<bool*>(asked) = true;
  // A negative return makes OpenSSL give up the read instead of decrypting.
  return -1;
}

Result<KeyPtr> readPrivateKey(const std::string& path) {
  auto pem = readRegularFile(path, kMaxKeyFileBytes);
  if (!pem) return std::unexpected(pem.error());
  bool asked = false;
  BioPtr bio = memoryBio(*pem);
  // A null BIO leaves key null and falls through to the error messages below.
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, &asked) : nullptr);
  if (key) return key;
  // The callback ran, so the PEM held an encrypted key.
  if (asked) return keyError(path, "the key is encrypted; a passphrase is not supported here");
  // The first read consumed the BIO, so a fresh one is made to test for a public key. That test
  // only changes the error message.
  bio = memoryBio(*pem);
  if (bio && KeyPtr(PEM_read_bio_PUBKEY(bio.get(), nullptr, refusePassphrase, &asked)))
    return keyError(path, "holds a public key, not a private key");
  return keyError(path, "holds no PEM private key");
}

std::string typeOf(EVP_PKEY* key) {
  const char* name = EVP_PKEY_get0_type_name(key);
  // OpenSSL may give no name; "unknown" keeps the message readable.
  return name ? name : "unknown";
}

// The alg the key signs with: the one asked for when the key fits it.
Result<std::string_view> algOf(EVP_PKEY* key, std::string_view alg, const std::string& path) {
  const bool rsa = EVP_PKEY_is_a(key, "RSA") == 1;
  const bool ec = EVP_PKEY_is_a(key, "EC") == 1;
  if (alg.empty()) {
    if (!rsa && !ec) return keyError(path, "its " + typeOf(key) + " key signs neither RS256 nor ES256");
    // With no alg asked for, an RSA key picks RS256 and an EC key picks ES256.
    alg = rsa ? kRS256 : kES256;
  }
  if (alg == kRS256) {
    if (!rsa) return keyError(path, "its " + typeOf(key) + " key cannot sign RS256");
    // A 1024-bit RSA key, for example, fails with "its 1024-bit RSA key is too small for RS256
    // (2048 bits or more)".
    if (int bits = EVP_PKEY_get_bits(key); bits < kMinRSABits)
      return keyError(path, "its " + std::to_string(bits) + "-bit RSA key is too small for RS256 (2048 bits or more)");
    return kRS256;
  }
  if (!ec) return keyError(path, "its " + typeOf(key) + " key cannot sign ES256");
  std::array<char, 64> group{};
  size_t len = 0;
  // A failed lookup leaves len at 0, so the message says "an unnamed curve".
  if (EVP_PKEY_get_group_name(key, group.data(), group.size(), &len) != 1) len = 0;
  std::string_view curve(group.data(), len);
  // SN_X9_62_prime256v1 is OpenSSL's short name for P-256.
  if (curve != SN_X9_62_prime256v1)
    return keyError(path, "its EC key on " + std::string(curve.empty() ? "an unnamed curve" : curve) +
                              " cannot sign ES256 (P-256 only)");
  return kES256;
}

// ECDSA's DER signature as the fixed-size R||S a JWS carries.
Result<std::string> rawECDSA(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSASigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return fail("unreadable ECDSA signature");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string out(2 * kP256Bytes, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  // BN_bn2binpad fails when a number needs more than 32 bytes. Shorter numbers are zero-padded on
  // the left, which keeps the 64-byte layout.
  if (BN_bn2binpad(r, bytes, kP256Bytes) != kP256Bytes || BN_bn2binpad(s, bytes + kP256Bytes, kP256Bytes) != kP256Bytes)
    return fail("ECDSA signature out of range");
  return out;
}

Result<std::string> sign(EVP_PKEY* key, std::string_view input, std::string_view alg) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  size_t len = 0;
  // This first EVP_DigestSign, with a null buffer, only reports the largest signature length.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, data, input.size()) != 1)
    return fail("the key refused to sign");
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, data, input.size()) != 1)
    return fail("the key refused to sign");
  // The real length can be shorter than the reported bound, as a DER ECDSA signature often is.
  sig.resize(len);
  // RS256 keeps OpenSSL's output as is; ES256 converts the DER form to R||S.
  if (alg == kES256) return rawECDSA(sig);
  return sig;
}

}  // namespace

Result<std::string> signJWT(std::string_view claims, const std::string& keyFile, std::string_view alg,
                            std::string_view kid) {
  // Checked before the file is read, so a bad alg fails without touching the key.
  if (!alg.empty() && alg != kRS256 && alg != kES256)
    return fail("unsupported alg " + quote(alg) + " (RS256 or ES256)");
  OpenSSLErrorGuard clear;
  auto key = readPrivateKey(keyFile);
  if (!key) return std::unexpected(key.error());
  auto signingAlg = algOf(key->get(), alg, keyFile);
  if (!signingAlg) return std::unexpected(signingAlg.error());
  // The header records the alg actually chosen, so an empty request still yields a concrete "alg".
  std::string jwt = base64url(json::encode(Header{std::string(*signingAlg), "JWT", std::string(kid)}));
  jwt.append(".").append(base64url(claims));
  auto sig = sign(key->get(), jwt, *signingAlg);
  // Signing errors are rewrapped to name the key file.
  if (!sig) return keyError(keyFile, sig.error().message);
  return jwt.append(".").append(base64url(*sig));
}

}  // namespace quorbel::auth

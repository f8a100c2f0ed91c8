// JWTs signed with RS256 and ES256, checked by an independent verifier (the
// openssl command line) with the public key; keys that cannot sign fail
// naming their file.

#include "auth/jwt.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "support/jwt_keys.h"
#include "support/servers.h"
#include "support/tempdir.h"

namespace quorbel::auth {
namespace {

using testing_support::writeText;

constexpr const char* kOpenSSL = "/usr/bin/openssl";

// An R||S signature as the DER ECDSA-Sig-Value openssl verifies.
std::string derOfRaw(const std::string& raw) {
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  ECDSA_SIG_set0(sig.get(), BN_bin2bn(p, 32, nullptr), BN_bin2bn(p + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(sig.get(), &der);
  std::string out(reinterpret_cast<char*>(der), n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_free(der);
  return out;
}

class JWT : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing_support::TempDir;
    auto rsa = testing_support::makeSigningKey("RSA");
    auto ec = testing_support::makeSigningKey("EC");
    std::map<std::string, std::string> files{
        {"rsa.pem", rsa.privatePem},
        {"rsa.pub", rsa.publicPem},
        {"rsa-locked.pem", rsa.lockedPem},
        {"rsa-legacy-locked.pem", rsa.legacyLockedPem},
        {"ec.pem", ec.privatePem},
        {"ec.pub", ec.publicPem},
        {"ec-locked.pem", ec.legacyLockedPem},
        {"rsa1024.pem", testing_support::makeSigningKey("RSA", 1024).privatePem},
        {"p384.pem", testing_support::makeSigningKey("EC", 0, "P-384").privatePem},
        {"ed25519.pem", testing_support::makeSigningKey("ED25519").privatePem},
        {"junk.pem", "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n"},
    };
    for (const auto& [name, text] : files) writeText(path(name), text);
    std::filesystem::create_directory(path("dir.pem"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (::access(kOpenSSL, X_OK) != 0) GTEST_SKIP() << "no openssl command line to verify with";
  }

  static std::string path(const std::string& name) { return *dir_ / name; }

  // Whether openssl finds sig (DER for EC) a SHA-256 signature of input by pub.
  static bool opensslVerifies(const std::string& pub, const std::string& input, const std::string& sig) {
    writeText(path("input"), input);
    writeText(path("sig"), sig);
    std::string cmd = std::string(kOpenSSL) + " dgst -sha256 -verify " + path(pub) + " -signature " + path("sig") +
                      " " + path("input") + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }

  static inline testing_support::TempDir* dir_ = nullptr;
};

// The header names alg (chosen by the key when not given) and kid; the
// claims go as given; the signature verifies over "header.claims" and not
// over anything else.
TEST_F(JWT, SignsWhatTheirPublicKeyVerifies) {
  struct Case {
    std::string key, alg, kid, header;
    size_t signatureBytes;
  } cases[] = {
      {"rsa", "", "", R"({"alg":"RS256","typ":"JWT"})", 256},
      {"rsa", "RS256", "key-1", R"({"alg":"RS256","typ":"JWT","kid":"key-1"})", 256},
      {"ec", "", "", R"({"alg":"ES256","typ":"JWT"})", 64},
      {"ec", "ES256", "ec/2", R"({"alg":"ES256","typ":"JWT","kid":"ec/2"})", 64},
  };
  const std::string claims = R"({"iss":"me","aud":"https://as.test/token?x=1","n":"\u00fc~~~?>"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.alg + " " + c.kid);
    auto jwt = signJWT(claims, path(c.key + ".pem"), c.alg, c.kid);
    ASSERT_TRUE(jwt) << jwt.error().message;
    auto parts = testing_support::jwtParts(*jwt);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], c.header);
    EXPECT_EQ(parts[1], claims);
    std::string sig = parts[2];
    ASSERT_EQ(sig.size(), c.signatureBytes);
    if (c.key == "ec") sig = derOfRaw(sig);
    const std::string input = jwt->substr(0, jwt->rfind('.'));
    EXPECT_TRUE(opensslVerifies(c.key + ".pub", input, sig));
    EXPECT_FALSE(opensslVerifies(c.key + ".pub", input + "x", sig));
  }
}

// R and S are 32 bytes each even when one starts with zero bytes (about one
// signature in 128): signing until one does shows it keeps its place.
TEST_F(JWT, ES256KeepsLeadingZerosOfRAndS) {
  for (int i = 0; i < 4000; ++i) {
    auto jwt = signJWT(R"({"i":)" + std::to_string(i) + "}", path("ec.pem"));
    ASSERT_TRUE(jwt) << jwt.error().message;
    std::string sig = testing_support::jwtParts(*jwt).at(2);
    ASSERT_EQ(sig.size(), 64u);
    if (sig[0] != 0 && sig[32] != 0) continue;
    EXPECT_TRUE(opensslVerifies("ec.pub", jwt->substr(0, jwt->rfind('.')), derOfRaw(sig)));
    return;
  }
  FAIL() << "no signature with a leading zero byte in 4000";
}

// Each refusal names the file and why, and never shows what the file holds.
TEST_F(JWT, KeysThatCannotSignFailNamingTheFile) {
  struct Case {
    std::string file, alg, error;
  } cases[] = {
      {"missing.pem", "", "open " + path("missing.pem") + ": no such file or directory"},
      {"dir.pem", "", "read " + path("dir.pem") + ": not a regular file"},
      {"junk.pem", "", "key file " + path("junk.pem") + ": holds no PEM private key"},
      {"rsa.pub", "", "key file " + path("rsa.pub") + ": holds a public key, not a private key"},
      {"rsa-locked.pem", "",
       "key file " + path("rsa-locked.pem") + ": the key is encrypted; a passphrase is not supported here"},
      {"rsa-legacy-locked.pem", "RS256",
       "key file " + path("rsa-legacy-locked.pem") + ": the key is encrypted; a passphrase is not supported here"},
      {"ec-locked.pem", "ES256",
       "key file " + path("ec-locked.pem") + ": the key is encrypted; a passphrase is not supported here"},
      {"rsa.pem", "ES256", "key file " + path("rsa.pem") + ": its RSA key cannot sign ES256"},
      {"ec.pem", "RS256", "key file " + path("ec.pem") + ": its EC key cannot sign RS256"},
      {"p384.pem", "", "key file " + path("p384.pem") + ": its EC key on secp384r1 cannot sign ES256 (P-256 only)"},
      {"rsa1024.pem", "",
       "key file " + path("rsa1024.pem") + ": its 1024-bit RSA key is too small for RS256 (2048 bits or more)"},
      {"ed25519.pem", "", "key file " + path("ed25519.pem") + ": its ED25519 key signs neither RS256 nor ES256"},
      {"ed25519.pem", "ES256", "key file " + path("ed25519.pem") + ": its ED25519 key cannot sign ES256"},
      {"rsa.pem", "HS256", R"(unsupported alg "HS256" (RS256 or ES256))"},
      {"rsa.pem", "rs256", R"(unsupported alg "rs256" (RS256 or ES256))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.alg);
    auto jwt = signJWT("{}", path(c.file), c.alg);
    ASSERT_FALSE(jwt);
    EXPECT_EQ(jwt.error().message, c.error);
  }
}

}  // namespace
}  // namespace quorbel::auth

/*
 * Makes certificates and keys with OpenSSL in memory and returns them as PEM text in TestCert, so
 * peers can write them to files. makeSelfSignedCert builds a standalone RSA certificate. The
 * detail helpers parse PEM back into objects, add extensions and sign, and issue drives them to
 * make a P-256 certificate that is either self-signed or signed with another TestCert's key.
 * makeCA, makeServerCert and makeClientCert choose the extension sets, while encryptedKeyPem and
 * pkcs12Of repackage an existing certificate's key.
 */
#pragma once
// A self-signed certificate made at test time, for the TLS peers of the tests.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace testing_support {

struct TestCert {
  std::string certPem;  // the certificate, also its own issuer
  std::string keyPem;   // its private key
};

// A certificate for "localhost" and 127.0.0.1 whose subject and issuer
// common name is commonName, valid for days days from now.
inline TestCert makeSelfSignedCert(const std::string& commonName = "quorbel-test", int days = 30) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) throw std::runtime_error("generate key");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // Version field 2 means an X.509 v3 certificate, which the extension added below requires.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour in the past to allow for clock differences; the end is days times 86400
  // seconds, so the default 30 gives 2,592,000 seconds.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  // Issuer name equal to the subject, together with signing by the certificate's own key, makes it
  // self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> san(
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"), X509_EXTENSION_free);
  X509_add_ext(cert.get(), san.get(), -1);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("sign certificate");

  auto toPem = [](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    write(bio.get());
    char* data = nullptr;
    // A memory BIO's data is not NUL-terminated, so the returned length bounds the string.
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  };
  TestCert out;
  out.certPem = toPem([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); });
  out.keyPem = toPem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return out;
}

// ---- a private CA and the certificates it issues ----------------------------------------------

namespace detail {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

inline std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

template <class Write>
std::string pemOf(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // Unlike toPem above, a failed write throws instead of yielding an empty or partial string.
  if (write(bio.get()) != 1) throw std::runtime_error("write PEM");
  return bioText(bio.get());
}

inline KeyPtr readKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")), EVP_PKEY_free);
}

inline CertPtr readCert(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return CertPtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

inline void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The signer goes into the context as issuer and cert as subject, so extensions that refer to
  // the issuer can be resolved.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value),
                                                                      X509_EXTENSION_free);
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) throw std::runtime_error("add extension");
}

// A P-256 certificate for commonName, signed by the issuer (itself when
// issuer is null) with the given extensions.
inline TestCert issue(const std::string& commonName, const TestCert* issuer,
                      std::initializer_list<std::pair<int, const char*>> exts) {
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) throw std::runtime_error("generate key");
  CertPtr cert(X509_new(), X509_free);
  // Shared by every call in the process and incremented before use: the first certificate gets
  // serial 101, each later one the next number.
  static long serial = 100;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // The issuer's PEM is parsed back into objects; with no issuer both stay null and the
  // certificate signs itself.
  CertPtr issuerCert = issuer ? readCert(issuer->certPem) : CertPtr(nullptr, X509_free);
  KeyPtr issuerKey = issuer ? readKey(issuer->keyPem) : KeyPtr(nullptr, EVP_PKEY_free);
  X509* signer = issuer ? issuerCert.get() : cert.get();
  // The issuer name is copied from the signer's subject, so a chain links by name.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  for (const auto& [nid, value] : exts) addExt(cert.get(), signer, nid, value);
  // Signed with the issuer's private key, or with the new key when self-signed.
  if (X509_sign(cert.get(), issuer ? issuerKey.get() : key.get(), EVP_sha256()) == 0)
    throw std::runtime_error("sign certificate");
  TestCert out;
  out.certPem = pemOf([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  out.keyPem =
      pemOf([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return out;
}

}  // namespace detail

// A CA certificate named commonName.
inline TestCert makeCA(const std::string& commonName) {
  // Critical basic constraints with CA:TRUE and a key usage allowing certificate and CRL signing
  // let verifiers use it as an issuing CA.
  return detail::issue(commonName, nullptr,
                       {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}});
}

// A server certificate for the names in san ("DNS:api.test,IP:127.0.0.1").
inline TestCert makeServerCert(const TestCert& ca, const std::string& commonName, const char* san) {
  return detail::issue(
      commonName, &ca,
      {{NID_basic_constraints, "CA:FALSE"}, {NID_ext_key_usage, "serverAuth"}, {NID_subject_alt_name, san}});
}

// A client certificate named commonName.
inline TestCert makeClientCert(const TestCert& ca, const std::string& commonName) {
  // Extended key usage clientAuth limits it to client authentication, as serverAuth does for
  // server certificates.
  return detail::issue(commonName, &ca, {{NID_basic_constraints, "CA:FALSE"}, {NID_ext_key_usage, "clientAuth"}});
}

// The key of cert encrypted with passphrase (AES-256), as PEM.
inline std::string encryptedKeyPem(const TestCert& cert, const std::string& passphrase) {
  auto key = detail::readKey(cert.keyPem);
  return detail::pemOf([&](BIO* b) {
    // No callback is given, so OpenSSL's default callback receives the passphrase as its user
    // argument and uses it as the password.
    return PEM_write_bio_PrivateKey(b, key.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                    const_cast<char*>(passphrase.c_str()));
  });
}

// cert and its key as a PKCS#12 file's bytes, under passphrase.
inline std::string pkcs12Of(const TestCert& cert, const std::string& passphrase) {
  auto key = detail::readKey(cert.keyPem);
  auto x = detail::readCert(cert.certPem);
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(
      PKCS12_create(passphrase.c_str(), "client", key.get(), x.get(), nullptr, 0, 0, 0, 0, 0), PKCS12_free);
  if (!p12) throw std::runtime_error("create PKCS#12");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  i2d_PKCS12_bio(bio.get(), p12.get());
  // DER bytes, not text: the string carries the binary content by length, embedded NUL bytes
  // included.
  return detail::bioText(bio.get());
}

}  // namespace testing_support

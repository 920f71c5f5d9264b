/*
 * Builds X.509 certificates and their keys in memory and returns them as PEM text. MakeTestCA and
 * MakeTestCert follow the same path: NewKey, NewCert, the issuer name, the extensions, then
 * Finish, which must come last because the signature covers everything set before it. They differ
 * in the signer: a CA signs itself, while a leaf is signed with the key parsed back from the CA's
 * PEM. OpenSSL objects sit in unique_ptr wrappers, so an exception from Throw at any step still
 * frees them.
 */
#include "testing/test_certs.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>
#include <stdexcept>

namespace bx::testing {

namespace {

// The free function is a template argument, so the deleter has no state and each pointer type
// releases its object without being handed a function at run time.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Throws with OpenSSL's last queued reason, which names what went wrong.
[[noreturn]] void Throw(std::string_view what) {
  char reason[256] = "no reason queued";
  if (unsigned long code = ERR_get_error(); code != 0) {
    ERR_error_string_n(code, reason, sizeof reason);
  }
  // Drops any entries left, so that a later failure is not explained by this one.
  ERR_clear_error();
  throw std::runtime_error("test certificate: " + std::string(what) + ": " + reason);
}

// Fits OpenSSL calls that return exactly 1 on success; 0 and negative values both throw. Calls
// returning a pointer or a length are tested where they are made.
void Check(int ok, std::string_view what) {
  if (ok != 1) Throw(what);
}

std::string Pem(const std::function<int(BIO*)>& write) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) Throw("write PEM");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO and carry no terminating NUL, so they are copied by length before
  // it is freed.
  return std::string(data, static_cast<size_t>(len));
}

// The BIO reads straight from the memory of `pem` without copying it, so the string must outlive
// the result.
BioPtr ReadBio(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) Throw("read PEM");
  return bio;
}

PKeyPtr NewKey() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) Throw("make P-256 key");
  return key;
}

// `value` uses OpenSSL's configuration syntax, where a leading "critical," sets the critical flag.
// X509_add_ext stores a copy, so `ext` is freed here; -1 appends it at the end.
void AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value.c_str()));
  if (!ext) Throw("extension " + value);
  Check(X509_add_ext(cert, ext.get(), -1), "add extension " + value);
}

// A certificate for `key` named `commonName`, with a random serial and the
// given validity, not yet extended or signed.
X509Ptr NewCert(EVP_PKEY* key, std::string_view commonName, std::chrono::seconds notBefore,
                std::chrono::seconds notAfter) {
  X509Ptr cert(X509_new());
  if (!cert) Throw("new certificate");
  Check(X509_set_version(cert.get(), X509_VERSION_3), "set version");
  // A random serial: two certificates of one CA must not share one.
  unsigned char raw[8];
  Check(RAND_bytes(raw, sizeof raw), "random serial");
  // BN_bin2bn takes the first byte as the highest, so clearing its top bit keeps the serial below
  // 2^63: 0xff becomes 0x7f. It then encodes in at most eight bytes, with no extra leading zero.
  raw[0] &= 0x7f;
  BnPtr serial(BN_bin2bn(raw, sizeof raw, nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    Throw("set serial");
  }
  // Both offsets count seconds from now, so minus one hour is passed as -3600.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(notBefore.count())) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(notAfter.count()))) {
    Throw("set validity");
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.data()),
                                   static_cast<int>(commonName.size()), -1, 0),
        "set common name");
  Check(X509_set_pubkey(cert.get(), key), "set public key");
  return cert;
}

// `signer` makes the signature, while `key` is the certificate's own and the one returned. They
// are the same for a CA; for a leaf the CA's key stays out of the result.
TestCert Finish(X509* cert, EVP_PKEY* signer, EVP_PKEY* key) {
  // X509_sign returns the signature's length, not 1, so Check would not fit.
  if (X509_sign(cert, signer, EVP_sha256()) <= 0) Throw("sign");
  TestCert out;
  out.CertPem = Pem([&](BIO* b) { return PEM_write_bio_X509(b, cert); });
  out.KeyPem = Pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

}  // namespace

TestCert MakeTestCA(std::string_view commonName) {
  PKeyPtr key = NewKey();
  X509Ptr cert =
      NewCert(key.get(), commonName, -std::chrono::hours(1), std::chrono::hours(24 * 365 * 10));
  Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())), "set issuer");
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject here, as it signs itself.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  AddExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  // "hash" derives the identifier from the public key, which NewCert has already set. Certificates
  // signed by this CA refer to it.
  AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  return Finish(cert.get(), key.get(), key.get());
}

TestCert MakeTestCert(const TestCert& ca, std::string_view commonName,
                      const std::vector<std::string>& altNames, std::chrono::seconds notBefore,
                      std::chrono::seconds notAfter) {
  BioPtr ca_cert_bio = ReadBio(ca.CertPem);
  X509Ptr ca_cert(PEM_read_bio_X509(ca_cert_bio.get(), nullptr, nullptr, nullptr));
  BioPtr ca_key_bio = ReadBio(ca.KeyPem);
  PKeyPtr ca_key(PEM_read_bio_PrivateKey(ca_key_bio.get(), nullptr, nullptr, nullptr));
  if (!ca_cert || !ca_key) Throw("read the CA");

  PKeyPtr key = NewKey();
  X509Ptr cert = NewCert(key.get(), commonName, notBefore, notAfter);
  // Verification looks for the issuer by this name, so it must equal the CA's subject.
  Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get())), "set issuer");
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Naming the CA as issuer lets the authority key identifier below be taken from the CA's subject
  // key identifier; "keyid:always" fails if it has none.
  X509V3_set_ctx(&ctx, ca_cert.get(), cert.get(), nullptr, nullptr, 0);
  AddExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature");
  AddExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth,clientAuth");
  AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  AddExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  // With no names the extension is left out altogether.
  if (!altNames.empty()) {
    std::string names;
    for (const std::string& n : altNames) names += (names.empty() ? "" : ",") + n;
    AddExtension(cert.get(), &ctx, NID_subject_alt_name, names);
  }
  return Finish(cert.get(), ca_key.get(), key.get());
}

}  // namespace bx::testing

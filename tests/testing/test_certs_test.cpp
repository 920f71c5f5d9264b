// The test certificates are what a TLS peer would take them for: a leaf
// verifies against its own CA only, within its validity, for either end of a
// connection, and names exactly the hosts it was made for.
#include "testing/test_certs.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace bx::testing {
namespace {

using namespace std::chrono_literals;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr ParseCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

// X509_V_OK, or the reason `leaf` fails verification for the given purpose
// against a store that trusts only `trusted`.
int Verify(const TestCert& leaf, const std::vector<const TestCert*>& trusted, int purpose) {
  X509Ptr leaf_cert = ParseCert(leaf.CertPem);
  if (!leaf_cert) return -1;
  X509_STORE* store = X509_STORE_new();
  for (const TestCert* t : trusted) {
    X509Ptr cert = ParseCert(t->CertPem);
    if (!cert || X509_STORE_add_cert(store, cert.get()) != 1) ADD_FAILURE() << "bad trusted cert";
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf_cert.get(), nullptr);
  X509_STORE_CTX_set_purpose(ctx, purpose);
  int result = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return result;
}

TEST(TestCertsTest, ALeafVerifiesAgainstItsOwnCAWhileValid) {
  const TestCert ca = MakeTestCA("test CA");
  const TestCert other_ca = MakeTestCA("other CA");
  // Same name as `ca`, another key: the name alone must not be enough.
  const TestCert impostor_ca = MakeTestCA("test CA");
  const TestCert leaf = MakeTestCert(ca, "localhost", {"DNS:localhost"});
  struct Case {
    const char* name;
    const TestCert& leaf;
    std::vector<const TestCert*> trusted;
    int purpose;
    int want;
  };
  const TestCert expired = MakeTestCert(ca, "localhost", {"DNS:localhost"}, -48h, -24h);
  const TestCert future = MakeTestCert(ca, "localhost", {"DNS:localhost"}, 1h, 24h);
  const TestCert leaf_signed = MakeTestCert(leaf, "x", {"DNS:x"});
  const Case cases[] = {
      {"as server", leaf, {&ca}, X509_PURPOSE_SSL_SERVER, X509_V_OK},
      {"as client", leaf, {&ca}, X509_PURPOSE_SSL_CLIENT, X509_V_OK},
      {"another CA",
       leaf,
       {&other_ca},
       X509_PURPOSE_SSL_SERVER,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"impostor CA",
       leaf,
       {&impostor_ca},
       X509_PURPOSE_SSL_SERVER,
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"expired", expired, {&ca}, X509_PURPOSE_SSL_SERVER, X509_V_ERR_CERT_HAS_EXPIRED},
      {"not yet valid", future, {&ca}, X509_PURPOSE_SSL_SERVER, X509_V_ERR_CERT_NOT_YET_VALID},
      // A leaf is no CA: it cannot vouch for another certificate.
      {"signed by a leaf",
       leaf_signed,
       {&leaf, &ca},
       X509_PURPOSE_SSL_SERVER,
       X509_V_ERR_INVALID_CA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int got = Verify(c.leaf, c.trusted, c.purpose);
    EXPECT_EQ(got, c.want) << X509_verify_cert_error_string(got);
  }
}

TEST(TestCertsTest, ALeafNamesExactlyItsAltNamesAndMatchesItsKey) {
  const TestCert ca = MakeTestCA("test CA");
  const TestCert leaf = MakeTestCert(ca, "node", {"DNS:localhost", "IP:127.0.0.1"});
  X509Ptr cert = ParseCert(leaf.CertPem);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
  EXPECT_NE(X509_check_host(cert.get(), "other.example", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_ip_asc(cert.get(), "127.0.0.2", 0), 1);

  BIO* bio = BIO_new_mem_buf(leaf.KeyPem.data(), static_cast<int>(leaf.KeyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(X509_check_private_key(cert.get(), key), 1);
  EVP_PKEY_free(key);
}

}  // namespace
}  // namespace bx::testing

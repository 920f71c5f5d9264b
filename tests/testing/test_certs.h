// Certificates for TLS tests, made in process with OpenSSL: a CA and
// certificates it signs, as PEM text that a test hands to a server or writes
// to a file. Keys are EC P-256, so making one takes well under a millisecond.
// A failure inside OpenSSL throws std::runtime_error (a broken test set-up,
// not a result to check).
//
//   TestCert ca = MakeTestCA("test CA");
//   TestCert leaf = MakeTestCert(ca, "localhost", {"DNS:localhost", "IP:127.0.0.1"});
//   TestCert expired = MakeTestCert(ca, "old", {"DNS:localhost"}, -48h, -24h);
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace bx::testing {

struct TestCert {
  std::string CertPem;
  std::string KeyPem;  // PKCS#8, unencrypted
};

// A self-signed CA certificate (basicConstraints CA:TRUE, keyCertSign), valid
// from an hour ago for ten years.
TestCert MakeTestCA(std::string_view commonName);

// A certificate signed by `ca` for `altNames` (subjectAltName entries such as
// "DNS:localhost", "IP:127.0.0.1"), valid from now+notBefore to now+notAfter
// (negative offsets give an expired certificate), with extendedKeyUsage
// serverAuth and clientAuth, so one certificate serves either end.
TestCert MakeTestCert(const TestCert& ca, std::string_view commonName,
                      const std::vector<std::string>& altNames,
                      std::chrono::seconds notBefore = -std::chrono::hours(1),
                      std::chrono::seconds notAfter = std::chrono::hours(24));

}  // namespace bx::testing

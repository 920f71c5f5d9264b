/*
 * Makes a fresh HTTP client for each call, so neither check keeps state; one sends a request, the
 * other only asks the new client for its TLS set-up error.
 */
#include "node/master_check.h"

#include "common/format.h"

namespace bx::node {

Error CheckMasterConnectivity(const std::string& masterEndpoint, const net::TlsClientOptions& tls) {
  if (masterEndpoint.empty()) return Error();
  net::HttpClient client(kMasterCheckTimeout, tls);
  Result<net::HttpResponse> res = client.GetStatus(masterEndpoint + "/health");
  if (!res) return Errorf("cannot connect to master at %s: %w", masterEndpoint, res.error());
  // A 404 still proves that an HTTP server answers there.
  if (res->Status != 200 && res->Status != 404) {
    return Errorf("master returned unexpected status: %d", res->Status);
  }
  return Error();
}

Error CheckMasterTrust(const net::TlsClientOptions& tls) {
  return net::HttpClient(kMasterCheckTimeout, tls).TlsError();
}

}  // namespace bx::node

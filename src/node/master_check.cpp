#include "node/master_check.h"

#include "common/format.h"
#include "net/http_client.h"

namespace bx::node {

Error CheckMasterConnectivity(const std::string& masterEndpoint) {
  if (masterEndpoint.empty()) return Error();
  net::HttpClient client(kMasterCheckTimeout);
  Result<net::HttpResponse> res = client.GetStatus(masterEndpoint + "/health");
  if (!res) return Errorf("cannot connect to master at %s: %w", masterEndpoint, res.error());
  if (res->Status != 200 && res->Status != 404) {
    return Errorf("master returned unexpected status: %d", res->Status);
  }
  return Error();
}

}  // namespace bx::node

// The start-up check of the master node's reachability; the other start-up
// checks are in node/startup_checks.h.
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"
#include "net/http_client.h"

namespace bx::node {

// The whole-request time-out of the probe.
inline constexpr std::chrono::seconds kMasterCheckTimeout{5};

// GET `masterEndpoint` + "/health" (the base address has no trailing "/"),
// trusting an https:// master as `tls` says. Only the status is used: the
// reply's body is never read. Passes on 200 or 404 and when the address is
// empty; otherwise fails with "cannot connect to master at <address>:
// <cause>" or "master returned unexpected status: <status>".
Error CheckMasterConnectivity(const std::string& masterEndpoint,
                              const net::TlsClientOptions& tls = {});

// Loads the certificates an https:// master is trusted with (the CA file,
// or the system's store when it is empty), so that a file that cannot be
// used stops the start instead of failing every call to the master. Fails
// with the client's reason, e.g. "tls: cannot load CA file /x.pem: open
// /x.pem: no such file or directory".
Error CheckMasterTrust(const net::TlsClientOptions& tls);

}  // namespace bx::node

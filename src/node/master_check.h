// The start-up check of the master node's reachability; the other start-up
// checks are in node/startup_checks.h.
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"

namespace bx::node {

// The whole-request time-out of the probe.
inline constexpr std::chrono::seconds kMasterCheckTimeout{5};

// GET `masterEndpoint` + "/health" (the base address has no trailing "/").
// Only the status is used: the reply's body is never read. Passes on 200 or 404 and when the
// address is empty; otherwise fails with "cannot connect to master at <address>: <cause>" or
// "master returned unexpected status: <status>".
Error CheckMasterConnectivity(const std::string& masterEndpoint);

}  // namespace bx::node

// The monitoring routes of the health listener, beside /health:
//   GET /             a self-contained HTML page showing the node's state,
//                     refreshing itself from /status.json every few seconds
//   GET /status.json  the NodeStatus document the page renders
//   GET /metrics      the Prometheus exposition
// Any other path still gets the plain-text 404. Like /health, the routes
// answer whatever the method.
#pragma once

#include <memory>
#include <string_view>

#include "api/router.h"
#include "node/node_metrics.h"

namespace bx::node {

// `metrics` must outlive the handlers built from `health`.
void RegisterMonitoringRoutes(api::Router& health, std::shared_ptr<const NodeMetrics> metrics);

// The page itself: HTML with its style and script inline, nothing fetched
// but the status document.
std::string_view StatusPageHTML();

}  // namespace bx::node

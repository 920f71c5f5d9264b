// The node's figures for monitoring: the Prometheus exposition served at
// /metrics on the health listener, and the state the status page shows.
// Most figures are read from their components at the moment of asking; the
// HTTP ones are counted as requests pass the API router (Http()).
//
//   NodeMetrics metrics(sources);
//   apiRouter.Observe(metrics.Http());
//   std::string text = metrics.Exposition();   // Prometheus text format
#pragma once

#include <prometheus/registry.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "metrics/http_metrics.h"
#include "net/http_server.h"
#include "node/heartbeat_sender.h"
#include "node/node_registrar.h"
#include "storage/chunk_store.h"
#include "storage/disk_scanner.h"

namespace bx::node {

// Where the figures come from. Components may be null (left at zero); the
// server figures are asked through functions because the servers are made
// after the metrics.
struct NodeMetricSources {
  std::string nodeID;
  std::string apiAddress;
  std::string healthAddress;
  std::string masterURL;
  int64_t capacity = 0;  // configured; 0 or less: unlimited
  std::shared_ptr<storage::ChunkStore> store;
  std::shared_ptr<storage::DiskScanner> scanner;
  const HeartbeatSender* heartbeat = nullptr;
  NodeRegistrar* registrar = nullptr;
  std::function<net::HttpServer::Stats()> apiStats;
  std::function<net::HttpServer::Stats()> healthStats;
};

// The state the status page shows.
struct NodeStatus {
  struct Heartbeat {
    bool registered = false;
    bool lastOk = false;
    int64_t lastSuccessUnix = 0;  // 0: never
    int64_t sent = 0;
    int64_t failed = 0;
    static constexpr auto kJsonFields = std::make_tuple(
        json::Field("registered", &Heartbeat::registered),
        json::Field("last_ok", &Heartbeat::lastOk),
        json::Field("last_success_unix", &Heartbeat::lastSuccessUnix),
        json::Field("sent", &Heartbeat::sent), json::Field("failed", &Heartbeat::failed));
  };
  struct Space {
    int64_t used = 0;
    int64_t capacity = 0;
    int64_t available = 0;
    static constexpr auto kJsonFields = std::make_tuple(
        json::Field("used", &Space::used), json::Field("capacity", &Space::capacity),
        json::Field("available", &Space::available));
  };
  struct Requests {
    int64_t count = 0;  // in the window
    int64_t windowSeconds = 0;
    int64_t meanMicros = 0;
    int64_t maxMicros = 0;
    static constexpr auto kJsonFields =
        std::make_tuple(json::Field("count", &Requests::count),
                        json::Field("window_seconds", &Requests::windowSeconds),
                        json::Field("mean_latency_us", &Requests::meanMicros),
                        json::Field("max_latency_us", &Requests::maxMicros));
  };
  struct Scan {
    bool done = false;  // false until a pass has finished
    int64_t startedUnix = 0;
    int64_t durationMillis = 0;
    int64_t verified = 0;
    int64_t mismatches = 0;
    int64_t failures = 0;
    static constexpr auto kJsonFields = std::make_tuple(
        json::Field("done", &Scan::done), json::Field("started_unix", &Scan::startedUnix),
        json::Field("duration_ms", &Scan::durationMillis), json::Field("verified", &Scan::verified),
        json::Field("mismatches", &Scan::mismatches), json::Field("failures", &Scan::failures));
  };
  struct Damaged {
    std::string chunkID;
    std::string reason;
    static constexpr auto kJsonFields = std::make_tuple(json::Field("chunk_id", &Damaged::chunkID),
                                                        json::Field("reason", &Damaged::reason));
  };

  std::string nodeID;
  std::string version;
  int64_t startedUnix = 0;
  int64_t uptimeSeconds = 0;
  std::string apiAddress;
  std::string healthAddress;
  std::string master;
  Heartbeat heartbeat;
  Space space;
  int64_t chunks = 0;
  Requests requests;
  Scan scan;
  int64_t damagedCount = 0;
  std::vector<Damaged> damaged;  // the first kDamagedShown, by identifier

  static constexpr size_t kDamagedShown = 100;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("node_id", &NodeStatus::nodeID), json::Field("version", &NodeStatus::version),
      json::Field("started_unix", &NodeStatus::startedUnix),
      json::Field("uptime_seconds", &NodeStatus::uptimeSeconds),
      json::Field("api_address", &NodeStatus::apiAddress),
      json::Field("health_address", &NodeStatus::healthAddress),
      json::Field("master", &NodeStatus::master), json::Field("heartbeat", &NodeStatus::heartbeat),
      json::Field("space", &NodeStatus::space), json::Field("chunks", &NodeStatus::chunks),
      json::Field("requests", &NodeStatus::requests), json::Field("scan", &NodeStatus::scan),
      json::Field("damaged_count", &NodeStatus::damagedCount),
      json::Field("damaged", &NodeStatus::damaged));
};

class NodeMetrics {
 public:
  explicit NodeMetrics(NodeMetricSources sources);

  // The observer to give the API router.
  std::shared_ptr<metrics::HttpMetrics> Http() const { return http_; }

  // Every metric in the Prometheus text format (version 0.0.4).
  std::string Exposition() const;
  NodeStatus Status() const;

 private:
  NodeMetricSources sources_;
  const std::chrono::system_clock::time_point started_;
  std::shared_ptr<prometheus::Registry> registry_;
  std::shared_ptr<metrics::HttpMetrics> http_;
};

}  // namespace bx::node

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
  std::string NodeID;
  std::string APIAddress;
  std::string HealthAddress;
  std::string MasterURL;
  int64_t Capacity = 0;  // configured; 0 or less: unlimited
  std::shared_ptr<storage::ChunkStore> Store;
  std::shared_ptr<storage::DiskScanner> Scanner;
  const HeartbeatSender* Heartbeat = nullptr;
  NodeRegistrar* Registrar = nullptr;
  std::function<net::HttpServer::Stats()> APIStats;
  std::function<net::HttpServer::Stats()> HealthStats;
};

// The state the status page shows.
struct NodeStatus {
  struct HeartbeatState {
    bool Registered = false;
    bool LastOk = false;
    int64_t LastSuccessUnix = 0;  // 0: never
    int64_t Sent = 0;
    int64_t Failed = 0;
    static constexpr auto kJsonFields = std::make_tuple(
        json::Field("registered", &HeartbeatState::Registered),
        json::Field("last_ok", &HeartbeatState::LastOk),
        json::Field("last_success_unix", &HeartbeatState::LastSuccessUnix),
        json::Field("sent", &HeartbeatState::Sent), json::Field("failed", &HeartbeatState::Failed));
  };
  struct SpaceFigures {
    int64_t Used = 0;
    int64_t Capacity = 0;
    int64_t Available = 0;
    static constexpr auto kJsonFields = std::make_tuple(
        json::Field("used", &SpaceFigures::Used), json::Field("capacity", &SpaceFigures::Capacity),
        json::Field("available", &SpaceFigures::Available));
  };
  struct RequestFigures {
    int64_t Count = 0;  // in the window
    int64_t WindowSeconds = 0;
    int64_t MeanMicros = 0;
    int64_t MaxMicros = 0;
    static constexpr auto kJsonFields =
        std::make_tuple(json::Field("count", &RequestFigures::Count),
                        json::Field("window_seconds", &RequestFigures::WindowSeconds),
                        json::Field("mean_latency_us", &RequestFigures::MeanMicros),
                        json::Field("max_latency_us", &RequestFigures::MaxMicros));
  };
  struct ScanFigures {
    bool Done = false;  // false until a pass has finished
    int64_t StartedUnix = 0;
    int64_t DurationMillis = 0;
    int64_t Verified = 0;
    int64_t Mismatches = 0;
    int64_t Failures = 0;
    static constexpr auto kJsonFields =
        std::make_tuple(json::Field("done", &ScanFigures::Done),
                        json::Field("started_unix", &ScanFigures::StartedUnix),
                        json::Field("duration_ms", &ScanFigures::DurationMillis),
                        json::Field("verified", &ScanFigures::Verified),
                        json::Field("mismatches", &ScanFigures::Mismatches),
                        json::Field("failures", &ScanFigures::Failures));
  };
  struct DamagedEntry {
    std::string ChunkID;
    std::string Reason;
    static constexpr auto kJsonFields =
        std::make_tuple(json::Field("chunk_id", &DamagedEntry::ChunkID),
                        json::Field("reason", &DamagedEntry::Reason));
  };

  std::string NodeID;
  std::string Version;
  int64_t StartedUnix = 0;
  int64_t UptimeSeconds = 0;
  std::string APIAddress;
  std::string HealthAddress;
  std::string Master;
  HeartbeatState Heartbeat;
  SpaceFigures Space;
  int64_t Chunks = 0;
  RequestFigures Requests;
  ScanFigures Scan;
  int64_t DamagedCount = 0;
  std::vector<DamagedEntry> Damaged;  // the first kDamagedShown, by identifier

  static constexpr size_t kDamagedShown = 100;
  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("node_id", &NodeStatus::NodeID), json::Field("version", &NodeStatus::Version),
      json::Field("started_unix", &NodeStatus::StartedUnix),
      json::Field("uptime_seconds", &NodeStatus::UptimeSeconds),
      json::Field("api_address", &NodeStatus::APIAddress),
      json::Field("health_address", &NodeStatus::HealthAddress),
      json::Field("master", &NodeStatus::Master), json::Field("heartbeat", &NodeStatus::Heartbeat),
      json::Field("space", &NodeStatus::Space), json::Field("chunks", &NodeStatus::Chunks),
      json::Field("requests", &NodeStatus::Requests), json::Field("scan", &NodeStatus::Scan),
      json::Field("damaged_count", &NodeStatus::DamagedCount),
      json::Field("damaged", &NodeStatus::Damaged));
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

// What the storage node runs with: the validated configuration and the
// values derived from it, each worked out here once. Every other part reads
// these instead of deriving its own.
//
//   Result<Config> cfg = InitConfig(path, flags);   // every layer, validated
//   NodeOptions options = ResolveNodeOptions(std::move(*cfg));
//   options.masterURL;                              // "http://127.0.0.1:9000"
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "config/config.h"

namespace bx::config {

// The heartbeat interval used when the configured one is not positive: a
// periodic task needs a positive period, and stopping the node over it would
// be worse than heartbeating at the usual pace.
inline constexpr std::chrono::seconds kFallbackHeartbeatInterval{10};

struct NodeOptions {
  config::Config Config;
  // storage.chunk_dir; node.data_dir when that is empty.
  std::string ChunkRoot;
  // "http://<storage.master_host>:<storage.master_port>" ("https://" with
  // storage.master_tls); storage.master_endpoint plays no part.
  std::string MasterURL;
  // "<node.listen_host>:<node.listen_port>", and the port above it.
  std::string APIAddress;
  std::string HealthAddress;
  // storage.heartbeat_interval; storage.report_interval when that is 0;
  // kFallbackHeartbeatInterval when the result is not positive. Always
  // positive, and kept as configured even beyond the steady clock's range:
  // the heartbeat sender saturates its period and names this value in its
  // start line.
  std::chrono::seconds HeartbeatInterval{0};
  // The non-positive interval that was replaced, for the warning.
  std::optional<int64_t> ReplacedHeartbeatInterval;
};

NodeOptions ResolveNodeOptions(Config config);

}  // namespace bx::config

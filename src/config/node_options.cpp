/*
 * Derives the node's chunk directory, URL, addresses and heartbeat interval from a finished Config
 * and returns them together with it.
 */
#include "config/node_options.h"

#include <utility>

#include "common/format.h"

namespace bx::config {

NodeOptions ResolveNodeOptions(Config config) {
  NodeOptions out;
  const NodeConfig& node = config.Node;
  const StorageConfig& storage = config.Storage;
  out.ChunkRoot = storage.ChunkDir.empty() ? node.DataDir : storage.ChunkDir;
  out.MasterURL = Format("%s://%s:%d", storage.MasterTLS ? "https" : "http", storage.MasterHost,
                         storage.MasterPort);
  out.APIAddress = Format("%s:%d", node.ListenHost, node.ListenPort);
  // A listen port of 9000 puts the health address on 9001.
  out.HealthAddress = Format("%s:%d", node.ListenHost, node.ListenPort + 1);
  // Only 0 selects the report interval. A heartbeat interval of -5 skips it, giving the 10-second
  // fallback with -5 recorded as replaced.
  const int64_t interval =
      storage.HeartbeatInterval == 0 ? storage.ReportInterval : storage.HeartbeatInterval;
  if (interval > 0) {
    out.HeartbeatInterval = std::chrono::seconds(interval);
  } else {
    out.HeartbeatInterval = kFallbackHeartbeatInterval;
    out.ReplacedHeartbeatInterval = interval;
  }
  // Must stay last: node and storage refer into config, which is moved from here.
  out.Config = std::move(config);
  return out;
}

}  // namespace bx::config

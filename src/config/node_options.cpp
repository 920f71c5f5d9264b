#include "config/node_options.h"

#include <utility>

#include "common/format.h"

namespace bx::config {

NodeOptions ResolveNodeOptions(Config config) {
  NodeOptions out;
  const NodeConfig& node = config.Node;
  const StorageConfig& storage = config.Storage;
  out.chunkRoot = storage.ChunkDir.empty() ? node.DataDir : storage.ChunkDir;
  out.masterURL = Format("http://%s:%d", storage.MasterHost, storage.MasterPort);
  out.apiAddress = Format("%s:%d", node.ListenHost, node.ListenPort);
  out.healthAddress = Format("%s:%d", node.ListenHost, node.ListenPort + 1);
  const int64_t interval =
      storage.HeartbeatInterval == 0 ? storage.ReportInterval : storage.HeartbeatInterval;
  if (interval > 0) {
    out.heartbeatInterval = std::chrono::seconds(interval);
  } else {
    out.heartbeatInterval = kFallbackHeartbeatInterval;
    out.replacedHeartbeatInterval = interval;
  }
  out.config = std::move(config);
  return out;
}

}  // namespace bx::config

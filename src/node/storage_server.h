// The storage node as one object: it owns the chunk store, the chunk API,
// the master link, the integrity scanner and the two HTTP listeners, and it
// starts and stops them in order. The health listener also serves the
// node's metrics and status page.
//
//   auto server = NewStorageServer(options);   // config/node_options.h
//   server->Init();    // builds the components, loads the chunk index
//   server->Start();   // registers, launches the listeners and loops
//   ...
//   server->Reload();  // on SIGHUP: the log file reopened, TLS files read again
//   server->Stop();    // loops signalled, listeners shut down (30 s deadline)
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "api/chunk_handler.h"
#include "common/error.h"
#include "config/config.h"
#include "config/node_options.h"
#include "net/http_server.h"
#include "net/tls_context.h"
#include "node/heartbeat_sender.h"
#include "node/node_metrics.h"
#include "node/node_registrar.h"
#include "storage/chunk_store.h"
#include "storage/disk_scanner.h"

namespace bx::node {

class StorageServer {
 public:
  // Time-outs of both listeners: without them a client could hold the
  // health listener's connections with unfinished requests for ever, and
  // with them its endpoint.
  static constexpr std::chrono::seconds kReadTimeout{30};
  static constexpr std::chrono::seconds kWriteTimeout{600};
  static constexpr std::chrono::seconds kIdleTimeout{60};
  // Connections the health listener holds at once, so that it cannot take
  // the descriptors the API listener needs.
  static constexpr int64_t kHealthMaxConnections = 1024;
  // Shared by the two listeners' graceful shutdowns.
  static constexpr std::chrono::seconds kShutdownTimeout{30};
  // Period of the temporary-file sweep.
  static constexpr std::chrono::seconds kCleanupInterval{86400};

  // `options` must outlive the server.
  explicit StorageServer(const config::NodeOptions& options);
  ~StorageServer();
  StorageServer(const StorageServer&) = delete;
  StorageServer& operator=(const StorageServer&) = delete;

  // Loads the TLS files when security.enable_tls is on, creates the chunk
  // root and log directory, opens the store and builds the components.
  Error Init();
  // Registers with the master (a failure only warns), binds both listener
  // ports (each accepts once Start returns), then serves them on threads of
  // their own and launches the background loops.
  void Start();
  // Stops the loops, then shuts the listeners down within one deadline.
  void Stop();
  // Reopens the log file (log rotation) and, with TLS on, reads the
  // certificate, key and client CA files again: new connections use them,
  // open ones keep theirs. A failure keeps what was loaded and logs an
  // ERROR naming the file.
  void Reload();
  // Null before Init.
  std::shared_ptr<const NodeMetrics> Metrics() const { return metrics_; }

 private:
  // Binds `server` on the calling thread, then serves it on the thread it
  // returns (none when the bind failed, which is logged).
  std::thread startListener(net::HttpServer& server, bool isAPI, const std::string& addr);

  const config::NodeOptions& options_;
  const config::Config& config_;  // options_.config
  std::shared_ptr<storage::ChunkStore> chunkStore_;
  std::unique_ptr<api::StorageHTTPHandler> chunkHandler_;
  std::unique_ptr<NodeRegistrar> registrar_;
  std::unique_ptr<HeartbeatSender> heartbeat_;
  std::shared_ptr<storage::DiskScanner> diskScanner_;
  std::shared_ptr<NodeMetrics> metrics_;
  std::shared_ptr<net::TlsCredentials> tls_;  // null when TLS is off
  std::unique_ptr<net::HttpServer> httpServer_;
  std::unique_ptr<net::HttpServer> healthServer_;
  std::thread apiListener_;
  std::thread healthListener_;
};

inline std::unique_ptr<StorageServer> NewStorageServer(const config::NodeOptions& options) {
  return std::make_unique<StorageServer>(options);
}

}  // namespace bx::node

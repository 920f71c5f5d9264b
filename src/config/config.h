// The node's configuration record: five sections, each the record of one INI
// section. Built once at start-up (defaults, INI file, environment, then the
// command-line overrides) and read-only afterwards.
//
// Every field's INI key, kind and default are declared once, in the field
// tables of config_fields.cpp; the records' constructors apply those
// defaults, so a default-constructed record is exactly DefaultConfig().
//
//   config::Config cfg = config::DefaultConfig();
//   cfg.Node.ListenPort;      // 9000
//   cfg.Storage.ChunkDir;     // "./data/storage/chunks"
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bx::config {

// Section "node".
struct NodeConfig {
  NodeConfig();
  bool operator==(const NodeConfig&) const = default;
  std::string Type;        // "master" or "storage"; stored lower-cased by validation
  std::string ID;          // the node's identifier, sent to the master node
  std::string ListenHost;  // host of the API and health listeners
  int64_t ListenPort = 0;  // API port; the health listener uses this + 1
  std::string DataDir;     // chunk root when storage.chunk_dir is empty
  std::string LogDir;      // created and checked at start; the logger ignores it
  std::string LogLevel;    // not read by the storage node
  // API connections open at once; past it new ones are closed at once.
  // 0 or less: derived from the descriptor limit.
  int64_t MaxConnections = 0;
};

// Section "master": serves the master node; here it is only validated.
struct MasterConfig {
  MasterConfig();
  bool operator==(const MasterConfig&) const = default;
  int64_t ReplicationFactor = 0;
  int64_t ChunkSize = 0;
  int64_t HeartbeatTimeout = 0;
  int64_t NodeCleanupInterval = 0;
  int64_t RebalanceInterval = 0;
  std::string MetadataDir;
  int64_t MaxFileSize = 0;
  int64_t APIPort = 0;
  int64_t ScanInterval = 0;
  int64_t ScanBatchSize = 0;
  int64_t RateLimitCapacity = 0;
  int64_t RateLimitRate = 0;
  int64_t MaxRequestSize = 0;
  int64_t SessionTTL = 0;
  std::string SessionDir;
  int64_t SessionCleanupInterval = 0;
};

// Section "storage".
struct StorageConfig {
  StorageConfig();
  bool operator==(const StorageConfig&) const = default;
  int64_t MaxCapacity = 0;     // not read
  int64_t ReportInterval = 0;  // heartbeat seconds when HeartbeatInterval is 0
  int64_t TransferThreads = 0;
  int64_t ReadBufferSize = 0;
  int64_t WriteBufferSize = 0;
  std::string MasterHost;  // the master node is http(s)://MasterHost:MasterPort
  int64_t MasterPort = 0;
  std::string MasterEndpoint;     // not read: the address is built from host and port
  bool MasterTLS = false;         // reach the master node over https
  std::string MasterCAFile;       // CA bundle for the master's certificate; empty: the system's
  int64_t HeartbeatInterval = 0;  // seconds; resolved in node_options.h
  int64_t Capacity = 0;           // bytes
  std::string ChunkDir;           // chunk root; empty means Node.DataDir
  int64_t UploadTimeout = 0;
  int64_t DownloadTimeout = 0;
  int64_t MaxUploadWorkers = 0;
  int64_t MaxDownloadWorkers = 0;
  int64_t SyncInterval = 0;
  int64_t MaxRequestSize = 0;  // largest request body; <= 0 switches the limit off
  bool SyncWrites = false;     // flush each write and delete before acknowledging it
  bool VerifyReads = false;    // check every read against the chunk's block checksums
  int64_t ScanInterval = 0;    // seconds between integrity passes
  int64_t ScanRate = 0;        // bytes per second a pass may read; 0: unpaced
};

// Section "security".
struct SecurityConfig {
  SecurityConfig();
  bool operator==(const SecurityConfig&) const = default;
  bool EnableAuth = false;  // bearer-token check
  std::string Token;
  bool EnableTLS = false;               // both listeners speak HTTPS only
  std::string CertFile;                 // PEM certificate chain, the node's own first
  std::string KeyFile;                  // PEM private key of that certificate
  std::string ClientCAFile;             // when set, clients must present a certificate it signed
  std::vector<std::string> AllowedIPs;  // used when EnableIPWhitelist
  bool EnableIPWhitelist = false;
};

// Section "log".
struct LogConfig {
  LogConfig();
  bool operator==(const LogConfig&) const = default;
  std::string Level;    // debug, info, warn, error or fatal (any case)
  std::string File;     // empty: standard output
  int64_t MaxSize = 0;  // the rotation settings are carried, never acted on
  int64_t MaxBackups = 0;
  int64_t MaxAge = 0;
  bool Compress = false;
};

struct Config {
  bool operator==(const Config&) const = default;
  NodeConfig Node;
  MasterConfig Master;
  StorageConfig Storage;
  SecurityConfig Security;
  LogConfig Log;
};

// A new record holding every built-in default; each call is independent.
Config DefaultConfig();

}  // namespace bx::config

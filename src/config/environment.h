// The environment variables that override configuration values. Each name
// spells its section and key: BX_<SECTION>_<KEY>, e.g. BX_NODE_LISTEN_HOST
// sets listen_host of the node section.
#pragma once

#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/loader.h"

namespace bx::config {

// The only variables read; others of the same shape have no effect.
inline constexpr std::string_view kEnvironmentVariables[] = {
    "BX_NODE_TYPE",
    "BX_NODE_ID",
    "BX_NODE_LISTEN_HOST",
    "BX_NODE_LISTEN_PORT",
    "BX_NODE_DATA_DIR",
    "BX_NODE_LOG_DIR",
    "BX_NODE_LOG_LEVEL",
    "BX_NODE_MAX_CONNECTIONS",
    "BX_MASTER_REPLICATION_FACTOR",
    "BX_MASTER_CHUNK_SIZE",
    "BX_MASTER_HEARTBEAT_TIMEOUT",
    "BX_MASTER_API_PORT",
    "BX_STORAGE_MAX_CAPACITY",
    "BX_STORAGE_REPORT_INTERVAL",
    "BX_STORAGE_MASTER_ENDPOINT",
    "BX_STORAGE_MASTER_TLS",
    "BX_STORAGE_MASTER_CA_FILE",
    "BX_STORAGE_SYNC_WRITES",
    "BX_STORAGE_VERIFY_READS",
    "BX_STORAGE_SCAN_INTERVAL",
    "BX_STORAGE_SCAN_RATE",
    "BX_LOG_LEVEL",
    "BX_LOG_FILE",
    "BX_SECURITY_TOKEN",
    "BX_SECURITY_ENABLE_TLS",
    "BX_SECURITY_CERT_FILE",
    "BX_SECURITY_KEY_FILE",
    "BX_SECURITY_CLIENT_CA_FILE",
};

// Applies every variable that is set and not empty. Values are taken exactly
// as set (neither trimmed nor cut at ";" or "#") and converted like file
// values; those that do not convert are added to `rejected` when given.
void applyEnvironmentOverrides(Config& cfg, std::vector<RejectedValue>* rejected = nullptr);

}  // namespace bx::config

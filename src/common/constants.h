// Named constants shared by the node: product identity and the defaults that
// other parts refer to by name. The configuration defaults use the same
// values (config/config_fields.cpp), so the two can never disagree.
#pragma once

#include <cstdint>
#include <string_view>

namespace bx {

// The product name and version printed by -version ("Brindlebox v1.0.0").
inline constexpr std::string_view kProductName = "Brindlebox";
inline constexpr std::string_view kVersion = "1.0.0";

inline constexpr int64_t kDefaultChunkSize = 67108864;  // 64 MiB
inline constexpr int64_t kDefaultReplicationFactor = 3;
inline constexpr int64_t kDefaultHeartbeatTimeout = 30;     // seconds
inline constexpr int64_t kDefaultReportInterval = 10;       // seconds
inline constexpr int64_t kDefaultBufferSize = 4194304;      // 4 MiB
inline constexpr int64_t kDefaultCleanupInterval = 60;      // seconds, node_cleanup_interval
inline constexpr int64_t kDefaultRebalanceInterval = 3600;  // seconds
inline constexpr int64_t kDefaultScanInterval = 86400;      // seconds

}  // namespace bx

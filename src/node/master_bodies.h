// The two JSON bodies the node sends to the master node: its registration
// and each heartbeat. The master's replies come in the common envelope
// (api/models.h).
//
// Records keep their field order on the wire; fields declared OmitEmpty are
// dropped when empty.
//
//   json::Marshal(HeartbeatRequest{.NodeID = "n1", .Status = "active"});
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "common/json.h"

namespace bx::node {

// The registration body sent to the master node.
struct NodeRegisterRequest {
  std::string NodeID;
  std::string Host;
  int64_t Port = 0;
  int64_t Capacity = 0;
  std::vector<std::string> Tags;
  std::string Version;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("node_id", &NodeRegisterRequest::NodeID),
                      json::Field("host", &NodeRegisterRequest::Host),
                      json::Field("port", &NodeRegisterRequest::Port),
                      json::Field("capacity", &NodeRegisterRequest::Capacity),
                      json::OmitEmpty("tags", &NodeRegisterRequest::Tags),
                      json::Field("version", &NodeRegisterRequest::Version));
};

// The body of each heartbeat sent to the master node.
struct HeartbeatRequest {
  std::string NodeID;
  int64_t UsedSpace = 0;
  int64_t AvailableSpace = 0;
  int64_t ChunkCount = 0;
  std::string Status;
  int64_t Load = 0;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("node_id", &HeartbeatRequest::NodeID),
                      json::Field("used_space", &HeartbeatRequest::UsedSpace),
                      json::Field("available_space", &HeartbeatRequest::AvailableSpace),
                      json::Field("chunk_count", &HeartbeatRequest::ChunkCount),
                      json::Field("status", &HeartbeatRequest::Status),
                      json::OmitEmpty("load", &HeartbeatRequest::Load));
};

}  // namespace bx::node

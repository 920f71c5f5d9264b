// The JSON bodies of the node's API: the reply envelope of every JSON reply
// and the replicate records. The bodies sent to the master node are in
// node/master_bodies.h.
//
// Records keep their field order on the wire; fields declared OmitEmpty are
// dropped when empty.
//
//   WriteJSON(w, 200, NewSuccessResponse(meta));
//   WriteJSON(w, 404, NewErrorResponse(404, err.Text()));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "common/json.h"

namespace bx::api {

// The envelope of every JSON reply. `Code` repeats the reply's HTTP status.
struct APIResponse {
  int64_t Code = 0;
  bool Success = false;
  std::string Message;                 // never filled by the node; accepted from peers
  std::optional<json::RawValue> Data;  // payload of a success reply
  std::string Error;                   // error text of a failure reply

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field("code", &APIResponse::Code), json::Field("success", &APIResponse::Success),
      json::OmitEmpty("message", &APIResponse::Message),
      json::OmitEmpty("data", &APIResponse::Data), json::OmitEmpty("error", &APIResponse::Error));
};

// A replication task announced to the node; every key is optional.
struct ReplicateRequest {
  std::string ChunkID;
  std::string SourceNodeID;
  std::string TargetNodeID;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("chunk_id", &ReplicateRequest::ChunkID),
                      json::Field("source_node_id", &ReplicateRequest::SourceNodeID),
                      json::Field("target_node_id", &ReplicateRequest::TargetNodeID));
};

// The payload of the replicate acknowledgement; `message` is always written.
struct ReplicateResponse {
  bool Success = false;
  std::string Message;

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field("success", &ReplicateResponse::Success),
                      json::Field("message", &ReplicateResponse::Message));
};

// A failure envelope: Code = code, Success false, Error = message.
APIResponse NewErrorResponse(int64_t code, std::string message);

// A success envelope: Code 200, Success true, Data = `data` encoded.
template <class T>
APIResponse NewSuccessResponse(const T& data) {
  APIResponse resp;
  resp.Code = 200;
  resp.Success = true;
  resp.Data = json::RawValue::From(data);
  return resp;
}

}  // namespace bx::api

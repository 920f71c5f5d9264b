// The node's chunk API: turns requests under /internal into chunk-store
// operations and answers with raw chunk bytes or a JSON envelope.
//
//   StorageHTTPHandler api(store);
//   Router router = api::BuildInternalRouter();
//   api.RegisterRoutes(router);
//
// The router checks each route's method and hands the handler the chunk id
// from the path. The handler keeps no state of its own; one instance serves
// every request and must outlive the handlers built from the router.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/router.h"
#include "net/http_types.h"
#include "storage/chunk_store.h"

namespace bx::api {

class StorageHTTPHandler {
 public:
  explicit StorageHTTPHandler(std::shared_ptr<storage::ChunkStore> chunkStore)
      : chunkStore_(std::move(chunkStore)) {}

  // Adds the chunk routes, relative to the router's prefix.
  void RegisterRoutes(api::Router& router);

  // POST /chunk/write?chunk_id=&file_id=&index=, body = the chunk's bytes.
  void handleChunkWrite(net::ResponseWriter& w, net::Request& r);
  // GET /chunk/read/<id>: the whole chunk, or a range when Range is set.
  // Both are sent straight from the chunk's file.
  void handleChunkRead(net::ResponseWriter& w, net::Request& r, std::string_view chunkID);
  void handleRangeRead(net::ResponseWriter& w, net::Request& r, const std::string& chunkID,
                       std::string_view rangeHeader);
  // DELETE /chunk/delete/<id>
  void handleChunkDelete(net::ResponseWriter& w, net::Request& r, std::string_view chunkID);
  // GET /chunk/checksum/<id>
  void handleChunkChecksum(net::ResponseWriter& w, net::Request& r, std::string_view chunkID);
  // POST /chunk/replicate: logs and acknowledges the task, copies nothing.
  void handleReplicate(net::ResponseWriter& w, net::Request& r);
  // GET /chunk/damaged: every chunk marked damaged, with the reason.
  void handleDamagedList(net::ResponseWriter& w, net::Request& r);
  // /status, any method: chunk count, used and available space.
  void handleStatus(net::ResponseWriter& w, net::Request& r);
  // The health listener's bare reply.
  void HealthCheck(net::ResponseWriter& w, net::Request& r);

 private:
  std::shared_ptr<storage::ChunkStore> chunkStore_;
};

inline std::unique_ptr<StorageHTTPHandler> NewStorageHTTPHandler(
    std::shared_ptr<storage::ChunkStore> chunkStore) {
  return std::make_unique<StorageHTTPHandler>(std::move(chunkStore));
}

}  // namespace bx::api

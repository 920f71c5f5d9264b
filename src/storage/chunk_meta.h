// The metadata record of one stored chunk. The same record is the index
// entry, the content of the chunk's metadata file and the data of a write
// reply. It is never changed after creation, so it is shared between tasks
// as std::shared_ptr<const StoredChunkMeta> without a lock.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "common/json.h"

namespace bx::storage {

struct StoredChunkMeta {
  std::string ChunkID;       // index key and stem of the chunk's file names
  std::string FileID;        // as supplied by the writer, never interpreted
  int64_t Index = 0;         // as supplied by the writer, never interpreted
  int64_t Size = 0;          // bytes of chunk data
  std::string Checksum;      // SHA-256, 64 lowercase hex digits, no prefix
  std::string ChecksumType;  // "sha256" in records written by this node
  std::string StoredAt;      // never filled by this node

  // Key order of the metadata file; every key is always written.
  static constexpr auto kJsonFields =
      std::make_tuple(bx::json::Field("chunk_id", &StoredChunkMeta::ChunkID),
                      bx::json::Field("file_id", &StoredChunkMeta::FileID),
                      bx::json::Field("index", &StoredChunkMeta::Index),
                      bx::json::Field("size", &StoredChunkMeta::Size),
                      bx::json::Field("checksum", &StoredChunkMeta::Checksum),
                      bx::json::Field("checksum_type", &StoredChunkMeta::ChecksumType),
                      bx::json::Field("stored_at", &StoredChunkMeta::StoredAt));
};

}  // namespace bx::storage

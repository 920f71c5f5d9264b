// The position of a walk over the chunk index in batches (ChunkIndex::walk,
// ChunkStore::ListChunksBatch). Start from a default one and pass it back
// unchanged until `done`.
#pragma once

#include <cstdint>

namespace bx::storage {

struct IndexCursor {
  uint64_t next = 0;  // hash prefix of the first record not yet visited
  bool done = false;
  bool started = false;
  uint64_t firstNewStamp = 0;  // records stamped from here on came later
};

}  // namespace bx::storage

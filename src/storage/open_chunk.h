// A chunk file opened for reading, shared by the reads that use it and the
// store's cache of recently opened files. Use the descriptor only at explicit
// offsets (pread, sendfile), never through its file position.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "common/fileutil.h"

namespace bx::storage {

struct OpenChunk {
  OpenChunk() = default;
  ~OpenChunk();
  OpenChunk(const OpenChunk&) = delete;
  OpenChunk& operator=(const OpenChunk&) = delete;

  UniqueFd Fd;
  std::chrono::steady_clock::time_point Opened;
  // The chunk's block checksums, when reads are checked and a whole set was
  // found for this chunk; set before the file is shared, never changed.
  std::optional<std::vector<uint32_t>> Sums;

  // A read-only mapping of the first `size` bytes of the file, made on the
  // first call and kept while the file is; nullptr when it cannot be made.
  // The file may shrink behind the store's back: read the mapping only under
  // RunGuardedAgainstBusError.
  const char* Mapping(int64_t size) const;

 private:
  mutable std::once_flag mapOnce_;
  mutable void* map_ = nullptr;
  mutable size_t mapLength_ = 0;
};

}  // namespace bx::storage

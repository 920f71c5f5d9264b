// A chunk file opened for reading, shared by the reads that use it and the
// store's cache of recently opened files. Use the descriptor only at explicit
// offsets (pread, sendfile), never through its file position.
#pragma once

#include <chrono>

#include "common/fileutil.h"

namespace bx::storage {

struct OpenChunk {
  UniqueFd Fd;
  std::chrono::steady_clock::time_point Opened;
};

}  // namespace bx::storage

// Descriptors of recently read chunk files, so that a run of reads of one
// chunk does not open, stat and close the file for every request.
//
// An entry is used for at most `maxAge` after its file was opened, and the
// store checks that a cached file still has a link before each use. The
// store drops an identifier's entry whenever the identifier leaves the index
// and fills entries only while it holds its index lock, so a cached
// descriptor always belongs to the indexed chunk of that name.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/fileutil.h"

namespace bx::storage {

struct OpenChunk {
  UniqueFd Fd;
  std::chrono::steady_clock::time_point Opened;
};

class OpenChunkCache {
 public:
  using Ptr = std::shared_ptr<const OpenChunk>;

  OpenChunkCache(size_t capacity, std::chrono::steady_clock::duration maxAge)
      : capacity_(capacity), maxAge_(maxAge) {}

  // The entry for `chunkID` when present and young enough, else nullptr.
  Ptr Get(const std::string& chunkID, std::chrono::steady_clock::time_point now);
  // Adds or replaces the entry; a full cache first forgets one entry.
  void Put(const std::string& chunkID, Ptr file);
  void Drop(const std::string& chunkID);

 private:
  const size_t capacity_;
  const std::chrono::steady_clock::duration maxAge_;
  std::mutex mu_;
  std::unordered_map<std::string, Ptr> files_;
};

}  // namespace bx::storage

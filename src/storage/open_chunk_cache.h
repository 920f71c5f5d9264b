// Descriptors of recently read chunk files, so that a run of reads of one
// chunk does not open, stat and close the file for every request.
//
// An entry is forgotten once unused for `maxAge` (a file in steady use stays
// open, and a chunk locked in memory stays locked), and the store checks
// that a cached file still has a link, its change time and the chunk's size
// before using it, at most once per kRestatInterval. The store drops an
// identifier's entry whenever the identifier leaves the index and fills
// entries only while it holds its index lock, so a cached descriptor always
// belongs to the indexed chunk of that name.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/mutex.h"
#include "storage/open_chunk.h"

namespace bx::storage {

class OpenChunkCache {
 public:
  using Ptr = std::shared_ptr<const OpenChunk>;

  OpenChunkCache(size_t capacity, std::chrono::steady_clock::duration maxAge)
      : capacity_(capacity), maxAge_(maxAge) {}

  // The entry for `chunkID` when present and used within maxAge before
  // `now`, else nullptr; a use counts from `now`.
  Ptr Get(const std::string& chunkID, std::chrono::steady_clock::time_point now);
  // Adds or replaces the entry; a full cache first forgets one entry.
  void Put(const std::string& chunkID, Ptr file);
  void Drop(const std::string& chunkID);
  // Forgets every entry unused for maxAge before `now`.
  void ForgetIdle(std::chrono::steady_clock::time_point now);

 private:
  const size_t capacity_;
  const std::chrono::steady_clock::duration maxAge_;
  Mutex mu_;
  struct Entry {
    Ptr file;
    std::chrono::steady_clock::time_point used;  // the last use, or the open
  };
  std::unordered_map<std::string, Entry> files_ GUARDED_BY(mu_);
};

}  // namespace bx::storage

#include "storage/open_chunk_cache.h"

#include <algorithm>
#include <vector>

namespace bx::storage {

OpenChunkCache::Ptr OpenChunkCache::Get(const std::string& chunkID,
                                        std::chrono::steady_clock::time_point now) {
  MutexLock lock(mu_);
  auto it = files_.find(chunkID);
  if (it == files_.end()) return nullptr;
  Entry& e = it->second;
  if (now - e.used >= maxAge_) {
    files_.erase(it);
    return nullptr;
  }
  e.used = std::max(e.used, now);
  return e.file;
}

void OpenChunkCache::Put(const std::string& chunkID, Ptr file) {
  if (capacity_ == 0) return;
  MutexLock lock(mu_);
  const auto opened = file->Opened;
  auto it = files_.find(chunkID);
  if (it != files_.end()) {
    it->second = Entry{std::move(file), opened};
    return;
  }
  // Readers still holding an evicted entry keep its descriptor until done.
  if (files_.size() >= capacity_) files_.erase(files_.begin());
  files_.emplace(chunkID, Entry{std::move(file), opened});
}

void OpenChunkCache::Drop(const std::string& chunkID) {
  MutexLock lock(mu_);
  files_.erase(chunkID);
}

void OpenChunkCache::ForgetIdle(std::chrono::steady_clock::time_point now) {
  // Closed after the lock is let go: unmapping a file locked in memory
  // takes a while, and readers look up the cache meanwhile.
  std::vector<Ptr> idle;
  MutexLock lock(mu_);
  for (auto it = files_.begin(); it != files_.end();) {
    if (now - it->second.used >= maxAge_) {
      idle.push_back(std::move(it->second.file));
      it = files_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace bx::storage

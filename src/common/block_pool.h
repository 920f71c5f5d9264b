// Large buffers of one size kept for reuse. A buffer freed to the allocator
// at that size goes back to the kernel, and the next one costs a page fault
// for every 4 KiB it is filled with: for a 1 MiB upload block, a few hundred
// faults, as much CPU as copying the block once more.
//
//   auto pool = std::make_shared<BlockPool>(1 << 20, 16);
//   AlignedBlock block = pool->Take();
//   ...
//   pool->Give(std::move(block));
//
// Buffers start on a kBlockAlignment boundary, so that they can be written
// to a file opened for direct I/O. At most `maxSpare` buffers are kept; the
// spares are freed once none has been taken for a while (ReleaseIdle), so
// that an idle process holds none. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace bx {

// Direct I/O (O_DIRECT) takes buffers, file offsets and lengths on the
// device's logical block boundaries; no device in use has larger ones.
inline constexpr size_t kBlockAlignment = 4096;

struct AlignedBlockDelete {
  void operator()(char* block) const;
};
// A buffer that starts on a kBlockAlignment boundary.
using AlignedBlock = std::unique_ptr<char[], AlignedBlockDelete>;
// A new buffer of `size` bytes, left as it comes from the allocator.
AlignedBlock NewAlignedBlock(size_t size);

class BlockPool {
 public:
  using Clock = std::chrono::steady_clock;

  BlockPool(size_t blockSize, size_t maxSpare);
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  size_t BlockSize() const { return blockSize_; }

  // A spare buffer of BlockSize() bytes, or a new one; its bytes are
  // whatever they were.
  AlignedBlock Take();
  // Keeps `block` (of BlockSize() bytes, from Take) as a spare, or frees it
  // when maxSpare are kept already.
  void Give(AlignedBlock block);
  // Frees every spare when no buffer was taken within `idle` before `now`.
  void ReleaseIdle(Clock::time_point now, Clock::duration idle);

  size_t SpareCount() const;
  // Buffers taken and not yet given back.
  size_t LentCount() const;

 private:
  const size_t blockSize_;
  const size_t maxSpare_;
  mutable Mutex mu_;
  std::vector<AlignedBlock> spare_ GUARDED_BY(mu_);
  Clock::time_point lastTake_ GUARDED_BY(mu_);
  size_t lent_ GUARDED_BY(mu_) = 0;
};

}  // namespace bx

/*
 * Recycles equal-sized aligned buffers through a mutex-guarded stack: Take pops or allocates, Give
 * pushes or frees, ReleaseIdle empties it.
 */
#include "common/block_pool.h"

#include <new>
#include <utility>

namespace bx {

// Must pass the same alignment as the new[] in NewAlignedBlock; a plain delete[] would be
// undefined behaviour.
void AlignedBlockDelete::operator()(char* block) const {
  ::operator delete[](block, std::align_val_t(kBlockAlignment));
}

AlignedBlock NewAlignedBlock(size_t size) {
  return AlignedBlock(
      static_cast<char*>(::operator new[](size, std::align_val_t(kBlockAlignment))));
}

BlockPool::BlockPool(size_t blockSize, size_t maxSpare)
    : blockSize_(blockSize), maxSpare_(maxSpare) {}

AlignedBlock BlockPool::Take() {
  {
    MutexLock lock(mu_);
    lastTake_ = Clock::now();
    ++lent_;
    if (!spare_.empty()) {
      AlignedBlock block = std::move(spare_.back());
      spare_.pop_back();
      return block;
    }
  }
  return NewAlignedBlock(blockSize_);
}

void BlockPool::Give(AlignedBlock block) {
  if (!block) return;
  MutexLock lock(mu_);
  --lent_;
  if (spare_.size() < maxSpare_) {
    spare_.push_back(std::move(block));
    return;
  }
  lock.Unlock();  // the block is freed on the way out, without the lock
}

void BlockPool::ReleaseIdle(Clock::time_point now, Clock::duration idle) {
  // Outlives the lock's scope, so the swapped-out buffers are freed after mu_ is released.
  std::vector<AlignedBlock> freed;
  {
    MutexLock lock(mu_);
    // Give does not refresh lastTake_: with idle at 60 s, a block taken at 0 s and returned at 90
    // s is freed by a call at 91 s.
    if (now - lastTake_ < idle) return;
    freed.swap(spare_);
  }
}

size_t BlockPool::SpareCount() const {
  MutexLock lock(mu_);
  return spare_.size();
}

size_t BlockPool::LentCount() const {
  MutexLock lock(mu_);
  return lent_;
}

}  // namespace bx

#include "common/block_pool.h"

#include <utility>

namespace bx {

BlockPool::BlockPool(size_t blockSize, size_t maxSpare)
    : blockSize_(blockSize), maxSpare_(maxSpare) {}

std::unique_ptr<char[]> BlockPool::Take() {
  {
    MutexLock lock(mu_);
    lastTake_ = Clock::now();
    ++lent_;
    if (!spare_.empty()) {
      std::unique_ptr<char[]> block = std::move(spare_.back());
      spare_.pop_back();
      return block;
    }
  }
  return std::make_unique_for_overwrite<char[]>(blockSize_);
}

void BlockPool::Give(std::unique_ptr<char[]> block) {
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
  std::vector<std::unique_ptr<char[]>> freed;
  {
    MutexLock lock(mu_);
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

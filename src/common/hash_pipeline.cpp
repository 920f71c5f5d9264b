#include "common/hash_pipeline.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <utility>
#include <vector>

#include "common/cpu_helpers.h"
#include "common/mutex.h"

namespace bx {

namespace {
// How long a producer with no free buffer waits for a helper to take the
// next queued block before hashing it itself.
constexpr std::chrono::microseconds kHelperGrace{500};
}  // namespace

struct HashPipeline::State {
  struct Block {
    AlignedBlock data;
    size_t size = 0;
  };

  State(std::unique_ptr<Hasher> h, size_t blockSize, size_t depth, bool helpers,
        std::shared_ptr<BlockPool> pool)
      : hasher(std::move(h)),
        blockSize(blockSize),
        depth(depth),
        useHelpers(helpers),
        pool(std::move(pool)) {}

  AlignedBlock newBuffer() const {
    // On the heap: the caller may run on a small coroutine stack.
    return pool ? pool->Take() : NewAlignedBlock(blockSize);
  }
  void dropBuffer(AlignedBlock buffer) const {
    if (pool) pool->Give(std::move(buffer));
  }

  // Hashes the oldest queued block with the lock stepped out of; the
  // caller saw the queue non-empty and nobody hashing.
  void hashOne() REQUIRES(mu) {
    Block block = std::move(queued.front());
    queued.pop_front();
    hashing = true;
    mu.unlock();
    hasher->Update(block.data.get(), block.size);
    mu.lock();
    hashing = false;
    if (abandoned) {
      dropBuffer(std::move(block.data));
    } else {
      spare.push_back(std::move(block.data));
    }
    done.NotifyAll();
  }

  // Makes sure a helper will get to the queued blocks.
  void ensureJob(const std::shared_ptr<State>& self) REQUIRES(mu) {
    if (queued.empty() || jobPosted) return;
    jobPosted = true;
    PostToCpuHelper([self] { self->drain(); });
  }

  // A helper's turn: hashes queued blocks until none is left or the
  // producer has taken one over.
  void drain() {
    MutexLock lock(mu);
    while (!queued.empty() && !hashing) hashOne();
    jobPosted = false;
  }

  // The hasher is used only by whoever set `hashing`, or by the producer
  // once nothing is queued or being hashed.
  const std::unique_ptr<Hasher> hasher;
  const size_t blockSize;
  const size_t depth;
  const bool useHelpers;
  const std::shared_ptr<BlockPool> pool;  // null: buffers of the heap's own

  Mutex mu;
  CondVar done;  // a block has been hashed
  std::deque<Block> queued GUARDED_BY(mu);
  std::vector<AlignedBlock> spare GUARDED_BY(mu);
  size_t allocated GUARDED_BY(mu) = 0;
  bool hashing GUARDED_BY(mu) = false;
  bool jobPosted GUARDED_BY(mu) = false;
  bool abandoned GUARDED_BY(mu) = false;
};

HashPipeline::HashPipeline(std::unique_ptr<Hasher> hasher, size_t blockSize, size_t depth,
                           bool useHelpers)
    : state_(std::make_shared<State>(std::move(hasher), blockSize, std::max<size_t>(depth, 1),
                                     useHelpers && CpuHelperCount() > 0, nullptr)) {}

HashPipeline::HashPipeline(std::unique_ptr<Hasher> hasher, std::shared_ptr<BlockPool> pool,
                           size_t depth)
    : state_(std::make_shared<State>(std::move(hasher), pool->BlockSize(),
                                     std::max<size_t>(depth, 1), CpuHelperCount() > 0, pool)) {}

HashPipeline::~HashPipeline() {
  State& s = *state_;
  MutexLock lock(s.mu);
  s.abandoned = true;
  s.dropBuffer(std::move(current_));
  for (State::Block& block : s.queued) s.dropBuffer(std::move(block.data));
  s.queued.clear();
  for (AlignedBlock& buffer : s.spare) s.dropBuffer(std::move(buffer));
  s.spare.clear();
}

AlignedBlock HashPipeline::TakeBuffer() {
  State& s = *state_;
  MutexLock lock(s.mu);
  bool waited = false;
  for (;;) {
    if (!s.spare.empty()) {
      AlignedBlock block = std::move(s.spare.back());
      s.spare.pop_back();
      return block;
    }
    // A new buffer below the depth, or when every buffer is out with the
    // producer, since none would come back by waiting.
    if (s.allocated < s.depth || (s.queued.empty() && !s.hashing)) {
      ++s.allocated;
      return s.newBuffer();
    }
    if (s.hashing) {
      s.done.Wait(s.mu);  // at most one block's hashing away
    } else if (!waited) {
      // A helper is on its way: waking one takes a moment, and hashing
      // here instead would load this thread with both stages.
      waited = true;
      s.ensureJob(state_);  // a helper that left while this thread hashed
      s.done.WaitUntil(s.mu, std::chrono::steady_clock::now() + kHelperGrace);
    } else {
      s.hashOne();  // the helpers are busy with other streams
    }
  }
}

std::span<char> HashPipeline::Buffer() {
  if (!current_) current_ = TakeBuffer();
  return {current_.get(), state_->blockSize};
}

void HashPipeline::Submit(AlignedBlock block, size_t size) {
  if (!block) return;
  State& s = *state_;
  size = std::min(size, s.blockSize);
  MutexLock lock(s.mu);
  if (size > 0 && (!s.useHelpers || (size < kHandOverFrom && s.queued.empty() && !s.hashing))) {
    // In order, since nothing is ahead of it.
    lock.Unlock();
    s.hasher->Update(block.get(), size);
    lock.Lock();
    s.spare.push_back(std::move(block));
    return;
  }
  if (size == 0) {
    s.spare.push_back(std::move(block));
    return;
  }
  s.queued.push_back({std::move(block), size});
  s.ensureJob(state_);
}

void HashPipeline::Submit(size_t size) {
  if (size == 0 || !current_) return;
  State& s = *state_;
  size = std::min(size, s.blockSize);
  if (!s.useHelpers) {
    s.hasher->Update(current_.get(), size);  // the buffer stays current
    return;
  }
  MutexLock lock(s.mu);
  if (size < kHandOverFrom && s.queued.empty() && !s.hashing) {
    // In order, since nothing is ahead of it; the buffer stays current.
    lock.Unlock();
    s.hasher->Update(current_.get(), size);
    return;
  }
  s.queued.push_back({std::move(current_), size});
  s.ensureJob(state_);
}

std::string HashPipeline::HexDigest() {
  State& s = *state_;
  MutexLock lock(s.mu);
  for (;;) {
    if (!s.hashing && !s.queued.empty()) {
      s.hashOne();
    } else if (s.hashing) {
      s.done.Wait(s.mu);
    } else {
      break;
    }
  }
  return s.hasher->HexDigest();
}

}  // namespace bx

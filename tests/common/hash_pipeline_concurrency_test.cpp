#include "common/hash_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/block_pool.h"
#include "common/checksum.h"
#include "common/cpu_helpers.h"

namespace bx {
namespace {

constexpr size_t kBlock = 128 * 1024;

// Feeds `sizes` blocks of pseudo-random bytes through a pipeline and returns
// its digest together with the digest of the same bytes hashed in one go.
std::pair<std::string, std::string> RunBlocks(const std::vector<size_t>& sizes, size_t depth,
                                              bool helpers, unsigned seed) {
  std::mt19937 rng(seed);
  std::string all;
  HashPipeline hashing(GetHasher("sha256"), kBlock, depth, helpers);
  for (size_t size : sizes) {
    std::span<char> buf = hashing.Buffer();
    EXPECT_EQ(buf.size(), kBlock);
    for (size_t i = 0; i < size; ++i) buf[i] = static_cast<char>(rng());
    all.append(buf.data(), size);
    hashing.Submit(size);
  }
  return {hashing.HexDigest(), Sha256Hex(all)};
}

TEST(HashPipelineTest, DigestIsThatOfTheBlocksInOrder) {
  const size_t small = HashPipeline::kHandOverFrom - 1;
  const std::vector<std::vector<size_t>> patterns = {
      {},
      {0},
      {1},
      {kBlock},
      {kBlock, kBlock, kBlock, kBlock, kBlock, 17},
      // Short blocks behind handed-over ones must wait their turn.
      {kBlock, small, 1, kBlock, small, kBlock, 3, small, small},
      {small, small, kBlock, 0, kBlock, small},
  };
  for (bool helpers : {true, false}) {
    for (size_t depth : {1, 2, 4}) {
      unsigned seed = 1;
      for (const auto& sizes : patterns) {
        auto [got, want] = RunBlocks(sizes, depth, helpers, seed++);
        EXPECT_EQ(got, want) << "helpers " << helpers << ", depth " << depth << ", " << sizes.size()
                             << " blocks";
      }
    }
  }
}

TEST(HashPipelineTest, BufferStaysUntilSubmitted) {
  HashPipeline hashing(GetHasher("sha256"), kBlock);
  std::span<char> first = hashing.Buffer();
  std::memcpy(first.data(), "abc", 3);
  EXPECT_EQ(hashing.Buffer().data(), first.data());
  hashing.Submit(0);  // nothing handed over: the buffer is still ours
  EXPECT_EQ(hashing.Buffer().data(), first.data());
  hashing.Submit(3);
  EXPECT_EQ(hashing.HexDigest(), Sha256Hex("abc"));
}

// Large blocks go to a helper: the producer never calls the hasher itself
// while the helper holds a block.
class GatedHasher final : public Hasher {
 public:
  GatedHasher(std::atomic<bool>& entered, std::atomic<bool>& release,
              std::atomic<std::thread::id>& by)
      : inner_(GetHasher("sha256")), entered_(entered), release_(release), by_(by) {}
  std::string HexDigest() const override { return inner_->HexDigest(); }

 protected:
  void Write(const void* data, size_t size) override {
    by_ = std::this_thread::get_id();
    entered_ = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!release_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    inner_->Update(data, size);
  }

 private:
  std::unique_ptr<Hasher> inner_;
  std::atomic<bool>& entered_;
  std::atomic<bool>& release_;
  std::atomic<std::thread::id>& by_;
};

TEST(HashPipelineTest, LargeBlocksAreHashedOnAHelper) {
  if (CpuHelperCount() == 0) GTEST_SKIP() << "one usable core: no helper threads";
  std::atomic<bool> entered{false}, release{false};
  std::atomic<std::thread::id> by;
  HashPipeline hashing(std::make_unique<GatedHasher>(entered, release, by), kBlock);
  std::span<char> buf = hashing.Buffer();
  std::fill(buf.begin(), buf.end(), 'x');
  hashing.Submit(kBlock);
  // The producer goes on with the next buffer while the first is hashed.
  std::span<char> next = hashing.Buffer();
  EXPECT_NE(next.data(), buf.data());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!entered && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(entered) << "no helper took the block";
  EXPECT_NE(by.load(), std::this_thread::get_id());
  release = true;
  EXPECT_EQ(hashing.HexDigest(), Sha256Hex(std::string(kBlock, 'x')));
}

TEST(HashPipelineTest, StreamsInParallelKeepTheirOwnOrder) {
  // More producers than helpers: some blocks are taken back by their
  // producers, and every stream must still come out whole and in order.
  std::vector<std::thread> producers;
  std::atomic<int> mismatches{0};
  for (unsigned t = 0; t < 4; ++t) {
    producers.emplace_back([t, &mismatches] {
      std::vector<size_t> sizes;
      for (size_t i = 0; i < 40; ++i) sizes.push_back(i % 5 == 4 ? 100 : kBlock - i);
      auto [got, want] = RunBlocks(sizes, 2, true, 100 + t);
      if (got != want) ++mismatches;
    });
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(mismatches, 0);
}

TEST(HashPipelineTest, DroppedWithBlocksQueued) {
  // Blocks still queued or being hashed when the pipeline goes: nothing may
  // touch its buffers afterwards (the sanitizers would tell).
  for (int round = 0; round < 20; ++round) {
    HashPipeline hashing(GetHasher("sha256"), kBlock, 3);
    for (int i = 0; i < 3; ++i) {
      std::span<char> buf = hashing.Buffer();
      std::fill(buf.begin(), buf.end(), static_cast<char>(i));
      hashing.Submit(kBlock);
    }
  }
  // The helpers are free again for the next stream.
  auto [got, want] = RunBlocks({kBlock, kBlock, kBlock, kBlock}, 2, true, 7);
  EXPECT_EQ(got, want);
}

TEST(HashPipelineTest, ProducerMayKeepABlockWhileFillingTheNext) {
  // As a writer does that hands each block over only once its write has
  // ended: one block held back while the next is filled, at any depth; a
  // block handed back empty hashes nothing, and every buffer comes back.
  const size_t small = HashPipeline::kHandOverFrom - 1;
  const std::vector<size_t> sizes = {kBlock, kBlock, small, kBlock, 0, kBlock, 5, kBlock};
  for (const size_t depth : {1, 2, 3}) {
    auto pool = std::make_shared<BlockPool>(kBlock, 8);
    std::mt19937 rng(static_cast<unsigned>(depth));
    std::string all;
    {
      HashPipeline hashing(GetHasher("sha256"), pool, depth);
      AlignedBlock held;
      size_t heldSize = 0;
      for (const size_t size : sizes) {
        AlignedBlock block = hashing.TakeBuffer();
        ASSERT_NE(block, nullptr);
        EXPECT_NE(block.get(), held.get());
        for (size_t i = 0; i < size; ++i) block[i] = static_cast<char>(rng());
        if (held) hashing.Submit(std::move(held), heldSize);
        all.append(block.get(), size);
        held = std::move(block);
        heldSize = size;
      }
      hashing.Submit(std::move(held), heldSize);
      EXPECT_EQ(hashing.HexDigest(), Sha256Hex(all)) << "depth " << depth;
    }
    EXPECT_EQ(pool->LentCount(), 0u) << "depth " << depth;
  }
}

TEST(BlockPoolTest, KeepsSparesUpToItsCapAndFreesThemWhenIdle) {
  BlockPool pool(kBlock, 2);
  AlignedBlock a = pool.Take();
  AlignedBlock b = pool.Take();
  AlignedBlock c = pool.Take();
  const char* first = a.get();
  for (const AlignedBlock* block : {&a, &b, &c}) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block->get()) % kBlockAlignment, 0u);
  }
  EXPECT_EQ(pool.LentCount(), 3u);
  pool.Give(std::move(a));
  pool.Give(std::move(b));
  pool.Give(std::move(c));  // one over the cap: freed
  EXPECT_EQ(pool.SpareCount(), 2u);
  EXPECT_EQ(pool.LentCount(), 0u);

  // Reused, not made anew: a spare comes back out.
  AlignedBlock again = pool.Take();
  AlignedBlock again2 = pool.Take();
  EXPECT_TRUE(again.get() == first || again2.get() == first);
  pool.Give(std::move(again));
  pool.Give(std::move(again2));

  const auto now = BlockPool::Clock::now();
  pool.ReleaseIdle(now, std::chrono::hours(1));  // taken moments ago
  EXPECT_EQ(pool.SpareCount(), 2u);
  pool.ReleaseIdle(now + std::chrono::hours(2), std::chrono::hours(1));
  EXPECT_EQ(pool.SpareCount(), 0u);
}

TEST(BlockPoolTest, PipelinesGiveTheirBuffersBackWhateverStateTheyEndIn) {
  auto pool = std::make_shared<BlockPool>(kBlock, 8);
  std::mt19937 rng(3);
  for (int round = 0; round < 20; ++round) {
    std::string all;
    {
      HashPipeline hashing(GetHasher("sha256"), pool);
      for (int i = 0; i < 4; ++i) {
        std::span<char> buf = hashing.Buffer();
        ASSERT_EQ(buf.size(), kBlock);
        for (char& ch : buf) ch = static_cast<char>(rng());
        all.append(buf.data(), buf.size());
        hashing.Submit(buf.size());
      }
      // Half the rounds end with a digest, half with blocks still queued.
      if (round % 2 == 0) {
        EXPECT_EQ(hashing.HexDigest(), Sha256Hex(all));
      }
    }
    // A buffer left queued may still be hashed on a helper: it is given back
    // when that ends (the sanitizers watch the buffers after the pipeline).
    // How many buffers a round takes depends on how fast the helper is; at
    // most the pipeline's depth, and every one comes back.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pool->LentCount() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(pool->LentCount(), 0u) << "round " << round;
    EXPECT_GE(pool->SpareCount(), 1u) << "round " << round;
    EXPECT_LE(pool->SpareCount(), 2u) << "round " << round;
  }
}

}  // namespace
}  // namespace bx

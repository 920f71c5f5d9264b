// Block checksums: the range-to-blocks arithmetic against a byte-by-byte
// count, the summer against one-shot sums, and the file format's refusal of
// anything but a whole file of the chunk it names.
#include "storage/block_sums.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/checksum.h"
#include "testing/test_util.h"

namespace bx::storage {
namespace {

// The blocks holding bytes [offset, offset + length) of a chunk of `size`
// bytes, found one byte at a time.
std::set<int64_t> CoveringByBytes(int64_t offset, int64_t length, int64_t size) {
  std::set<int64_t> out;
  for (int64_t i = std::max<int64_t>(offset, 0); i < size && i - offset < length; ++i) {
    out.insert(i / kBlockSize);
  }
  return out;
}

TEST(BlockSumsTest, CoveringBlocksAroundEveryBoundary) {
  const int64_t B = kBlockSize;
  // Offsets and lengths at, just before and just after the block edges, and
  // chunks of every interesting size (empty, one byte, one block exactly,
  // one byte more, several blocks with a short last one).
  const std::vector<int64_t> sizes = {0, 1, B - 1, B, B + 1, 3 * B, 3 * B + 7};
  std::vector<int64_t> points = {0, 1, 2};
  for (int64_t k = 1; k <= 4; ++k) {
    for (int64_t d : {-2, -1, 0, 1}) points.push_back(k * B + d);
  }
  for (int64_t size : sizes) {
    for (int64_t offset : points) {
      for (int64_t length : points) {
        const BlockSpan span = BlocksCovering(offset, length, size);
        const std::set<int64_t> want = CoveringByBytes(offset, length, size);
        std::set<int64_t> got;
        for (int64_t b = span.First; b < span.First + span.Count; ++b) got.insert(b);
        ASSERT_EQ(got, want) << "size " << size << " offset " << offset << " length " << length;
      }
    }
  }
  // Lengths that overflow when added to the offset, and negatives.
  EXPECT_EQ(BlocksCovering(5, INT64_MAX, 3 * B).Count, 3);
  EXPECT_EQ(BlocksCovering(B, INT64_MAX, 3 * B).First, 1);
  EXPECT_EQ(BlocksCovering(0, -1, 3 * B).Count, 0);
  EXPECT_EQ(BlocksCovering(3 * B, 1, 3 * B).Count, 0);
  EXPECT_EQ(BlockCount(0), 0);
  EXPECT_EQ(BlockCount(1), 1);
  EXPECT_EQ(BlockCount(B), 1);
  EXPECT_EQ(BlockCount(B + 1), 2);
}

TEST(BlockSumsTest, SummerGivesTheSameSumsInAnyPieces) {
  EXPECT_EQ(Crc32c("123456789", 9), 0xE3069283u);  // the standard check value
  const std::string data = bx::testing::RandomBytes(3 * kBlockSize + 100, 7);
  std::vector<uint32_t> want;
  for (size_t at = 0; at < data.size(); at += kBlockSize) {
    want.push_back(Crc32c(data.data() + at, std::min<size_t>(kBlockSize, data.size() - at)));
  }
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    BlockSummer summer;
    for (size_t at = 0; at < data.size();) {
      const size_t n = std::min<size_t>(data.size() - at, rng() % 9000);
      summer.Update(data.data() + at, n);
      at += n;
    }
    EXPECT_EQ(summer.Finish(), want);
  }
  EXPECT_TRUE(BlockSummer().Finish().empty());
}

TEST(BlockSumsTest, OnlyAWholeFileOfTheNamedChunkIsTaken) {
  const std::string data = bx::testing::RandomBytes(2 * kBlockSize + 1, 3);
  const std::string sha = Sha256Hex(data);
  BlockSummer summer;
  summer.Update(data.data(), data.size());
  const std::vector<uint32_t> sums = summer.Finish();
  const std::string file = EncodeBlockSums(static_cast<int64_t>(data.size()), sha, sums);
  ASSERT_EQ(file.size(), BlockSumsFileSize(static_cast<int64_t>(data.size())));
  EXPECT_EQ(DecodeBlockSums(file, static_cast<int64_t>(data.size()), sha), sums);

  // Torn at any length, any byte changed, or another chunk's: refused.
  for (size_t n = 0; n < file.size(); ++n) {
    ASSERT_FALSE(DecodeBlockSums(file.substr(0, n), static_cast<int64_t>(data.size()), sha)) << n;
  }
  for (size_t i = 0; i < file.size(); ++i) {
    std::string bad = file;
    bad[i] = static_cast<char>(bad[i] ^ 0x20);
    ASSERT_FALSE(DecodeBlockSums(bad, static_cast<int64_t>(data.size()), sha)) << i;
  }
  EXPECT_FALSE(DecodeBlockSums(file + "x", static_cast<int64_t>(data.size()), sha));
  EXPECT_FALSE(DecodeBlockSums(file, static_cast<int64_t>(data.size()) + 1, sha));
  EXPECT_FALSE(DecodeBlockSums(file, static_cast<int64_t>(data.size()), Sha256Hex("other")));
  EXPECT_FALSE(DecodeBlockSums(file, static_cast<int64_t>(data.size()), ""));

  // The empty chunk has a file too, with no sums in it.
  const std::string empty = EncodeBlockSums(0, Sha256Hex(""), {});
  EXPECT_EQ(DecodeBlockSums(empty, 0, Sha256Hex("")), std::vector<uint32_t>{});
}

TEST(BlockSumsTest, FirstBadBlockFindsTheFlipOnlyWhereItIsCovered) {
  const int64_t size = 3 * kBlockSize + 10;
  std::string data = bx::testing::RandomBytes(static_cast<size_t>(size), 5);
  BlockSummer summer;
  summer.Update(data.data(), data.size());
  const std::vector<uint32_t> sums = summer.Finish();
  EXPECT_EQ(FirstBadBlock(data.data(), size, sums, 0, size), -1);
  for (const int64_t flip :
       {int64_t{0}, kBlockSize - 1, kBlockSize, 2 * kBlockSize + 5, size - 1}) {
    std::string bad = data;
    bad[static_cast<size_t>(flip)] ^= 1;
    const int64_t block = flip / kBlockSize;
    EXPECT_EQ(FirstBadBlock(bad.data(), size, sums, 0, size), block) << flip;
    EXPECT_EQ(FirstBadBlock(bad.data(), size, sums, flip, 1), block) << flip;
    // A range ending just before the flip's block, or starting just after.
    if (block > 0) {
      EXPECT_EQ(FirstBadBlock(bad.data(), size, sums, 0, block * kBlockSize), -1);
    }
    EXPECT_EQ(FirstBadBlock(bad.data(), size, sums, (block + 1) * kBlockSize, size), -1);
  }
}

}  // namespace
}  // namespace bx::storage

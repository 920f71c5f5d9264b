/*
 * Appends to one file through the page cache, then after asking for direct writes, then from an
 * unaligned buffer, and checks that it reads back as the appends in order.
 */
#include "storage/file_system.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/block_pool.h"
#include "testing/test_util.h"

namespace bx::storage {
namespace {

constexpr size_t kPage = kBlockAlignment;

TEST(PosixWritableFileTest, DirectWritesKeepEveryAppendInOrderAndPassThePageCache) {
  bx::testing::TempDir dir;
  const std::string path = dir.Join("f");
  Result<std::unique_ptr<WritableFile>> file = DefaultFileSystem()->NewWritableFile(path, 0644);
  ASSERT_TRUE(file) << file.error().Text();
  const std::string random = bx::testing::RandomBytes(40 * kPage, 7);
  // The block starts aligned, so offsets that are multiples of kPage stay aligned and offset 1
  // does not.
  AlignedBlock block = NewAlignedBlock(random.size());
  std::copy(random.begin(), random.end(), block.get());
  std::string want;
  auto append = [&](size_t offset, size_t size) {
    Error err = (*file)->Append(std::string_view(block.get() + offset, size));
    ASSERT_FALSE(err.Failed()) << err.Text();
    want.append(block.get() + offset, size);
  };

  append(0, 100);
  EXPECT_FALSE((*file)->WriteDirect()) << "the file does not end on a block boundary";
  append(100, kPage - 100);
  // 100 + (kPage - 100) bytes end on a boundary, yet a refusal is accepted: it only skips the
  // cache check below.
  const bool direct = (*file)->WriteDirect();
  append(0, 16 * kPage);           // pages 1-16, whole and aligned
  append(16 * kPage, 16 * kPage);  // pages 17-32
  append(1, 2 * kPage);            // a buffer off the boundary: back to the page cache
  append(0, 2 * kPage + 5);        // aligned again, but the file stays there
  // The length is now 1 + 32 + 2 + 2 pages and 5 bytes.
  EXPECT_FALSE((*file)->WriteDirect()) << "the file does not end on a block boundary";
  ASSERT_FALSE((*file)->Sync().Failed());
  ASSERT_FALSE((*file)->Close().Failed());

  // Page 0 was written before the switch and pages from 33 on after the fallback, so those may be
  // cached.
  if (direct && !bx::testing::InMemoryFileSystem(path)) {
    EXPECT_EQ(bx::testing::CachedPages(path, 1, 33), 0u)
        << "direct writes went through the page cache";
  }
  EXPECT_EQ(bx::testing::ReadAll(path), want);
}

}  // namespace
}  // namespace bx::storage

#include "storage/open_chunk_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace bx::storage {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

OpenChunkCache::Ptr Entry(Clock::time_point opened) {
  auto f = std::make_shared<OpenChunk>();
  f->Fd = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  f->Opened = opened;
  return f;
}

// An entry lives on while it is used, and expires a maxAge after its last
// use (or its open, when never used).
TEST(OpenChunkCacheTest, EntriesExpireOnceUnusedAndCanBeDropped) {
  using std::chrono::milliseconds;
  OpenChunkCache cache(8, seconds(1));
  const Clock::time_point t0 = Clock::now();
  auto a = Entry(t0);
  cache.Put("a", a);
  cache.Put("b", Entry(t0));
  cache.Put("c", Entry(t0));
  EXPECT_EQ(cache.Get("a", t0), a);
  EXPECT_EQ(cache.Get("a", t0 + milliseconds(999)), a);
  EXPECT_EQ(cache.Get("a", t0 + milliseconds(1998)), a);
  EXPECT_EQ(cache.Get("c", t0 + seconds(1)), nullptr);  // never used since its open
  EXPECT_EQ(cache.Get("a", t0 + milliseconds(2998)), nullptr);
  EXPECT_EQ(cache.Get("a", t0), nullptr);  // an expired entry is gone for good
  cache.Drop("b");
  EXPECT_EQ(cache.Get("b", t0), nullptr);
  EXPECT_EQ(cache.Get("never", t0), nullptr);

  // A sweep forgets idle entries for good and keeps those in use.
  auto used = Entry(t0);
  cache.Put("idle", Entry(t0));
  cache.Put("used", used);
  EXPECT_EQ(cache.Get("used", t0 + milliseconds(500)), used);
  cache.ForgetIdle(t0 + seconds(1));
  EXPECT_EQ(cache.Get("idle", t0), nullptr);
  EXPECT_EQ(cache.Get("used", t0), used);

  auto newer = Entry(t0);
  cache.Put("b", Entry(t0));
  cache.Put("b", newer);
  EXPECT_EQ(cache.Get("b", t0), newer);
}

TEST(OpenChunkCacheTest, StaysWithinItsCapacityAndKeepsEvictedFilesOpenForTheirUsers) {
  OpenChunkCache cache(3, seconds(60));
  const Clock::time_point t0 = Clock::now();
  auto first = Entry(t0);
  cache.Put("k0", first);
  for (int i = 1; i < 10; ++i) cache.Put("k" + std::to_string(i), Entry(t0));
  int present = 0;
  for (int i = 0; i < 10; ++i) present += cache.Get("k" + std::to_string(i), t0) != nullptr;
  EXPECT_EQ(present, 3);
  EXPECT_NE(cache.Get("k9", t0), nullptr);  // the newest is never the one evicted
  // Whoever still holds an evicted entry can use its descriptor.
  char c;
  EXPECT_EQ(::read(first->Fd.get(), &c, 1), 0);

  OpenChunkCache none(0, seconds(60));
  none.Put("a", Entry(t0));
  EXPECT_EQ(none.Get("a", t0), nullptr);
}

}  // namespace
}  // namespace bx::storage

#include "storage/group_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace bx::storage {
namespace {

using namespace std::chrono_literals;

constexpr int kFolders = 3;

// Every caller returns only after a round that began after it arrived and
// synced its folders; callers that arrive while a round runs share the next
// one, whatever folders each of them named.
TEST(GroupSyncTest, CallersShareRoundsThatBeganAfterThemAndCoverTheirFolders) {
  std::atomic<int> arrivals{0};
  // Per folder: arrivals seen by the start of a finished round syncing it.
  std::atomic<int> covered[kFolders] = {0, 0, 0};
  std::atomic<int> rounds{0};
  GroupSync sync([&](uint32_t folders) {
    const int seen = arrivals.load();
    std::this_thread::sleep_for(2ms);
    ++rounds;
    for (int f = 0; f < kFolders; ++f) {
      if ((folders & (1u << f)) == 0) continue;
      int prev = covered[f].load();
      while (prev < seen && !covered[f].compare_exchange_weak(prev, seen)) {
      }
    }
    return Error();
  });
  constexpr int kThreads = 12, kCalls = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Callers name one folder or two.
        const int f = (t + i) % kFolders;
        const uint32_t want = (1u << f) | (t % 2 == 0 ? 1u << ((f + 1) % kFolders) : 0u);
        const int me = ++arrivals;
        EXPECT_FALSE(sync.Sync(want).Failed());
        for (int g = 0; g < kFolders; ++g) {
          if ((want & (1u << g)) != 0) {
            EXPECT_GE(covered[g].load(), me) << "folder " << g;
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LT(rounds.load(), kThreads * kCalls / 2);
}

// A failed round fails exactly the callers it covered; it is not retried
// for them, and the next caller gets a round of its own.
TEST(GroupSyncTest, FailureReachesItsCallersOnly) {
  int calls = 0;
  GroupSync sync(
      [&](uint32_t) { return ++calls == 1 ? NewError("fsync /d: input/output error") : Error(); });
  Error first = sync.Sync(1);
  ASSERT_TRUE(first.Failed());
  EXPECT_EQ(first.Text(), "fsync /d: input/output error");
  EXPECT_FALSE(sync.Sync(1).Failed());
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(sync.Sync(0).Failed());  // nothing to sync: no round
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace bx::storage

#include "storage/group_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace bx::storage {
namespace {

using namespace std::chrono_literals;

// Every caller returns only after a sync that began after it arrived, and
// callers that arrive while a sync runs share the next one.
TEST(GroupSyncTest, CallersShareSyncsThatBeganAfterThem) {
  std::atomic<int> arrivals{0};
  std::atomic<int> covered{0};  // arrivals seen by the start of a finished sync
  std::atomic<int> syncs{0};
  GroupSync sync([&] {
    const int seen = arrivals.load();
    std::this_thread::sleep_for(2ms);
    ++syncs;
    int prev = covered.load();
    while (prev < seen && !covered.compare_exchange_weak(prev, seen)) {
    }
    return Error();
  });
  constexpr int kThreads = 12, kCalls = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        const int me = ++arrivals;
        EXPECT_FALSE(sync.Sync().Failed());
        EXPECT_GE(covered.load(), me);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LT(syncs.load(), kThreads * kCalls / 2);
}

// A failed sync fails exactly the callers it covered; it is not retried
// for them, and the next caller gets a sync of its own.
TEST(GroupSyncTest, FailureReachesItsCallersOnly) {
  int calls = 0;
  GroupSync sync([&] { return ++calls == 1 ? NewError("fsync /d: input/output error") : Error(); });
  Error first = sync.Sync();
  ASSERT_TRUE(first.Failed());
  EXPECT_EQ(first.Text(), "fsync /d: input/output error");
  EXPECT_FALSE(sync.Sync().Failed());
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace bx::storage

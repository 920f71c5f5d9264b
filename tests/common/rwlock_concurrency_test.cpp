#include "common/rwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/test_util.h"

namespace bx {
namespace {

constexpr std::chrono::milliseconds kBound{20000};

// A waiter gives the lock up for as long as it waits, and holds it alone
// again once it returns: others get in meanwhile, no reader after.
TEST(RWLockCondVarTest, WaiterReleasesTheLockAndRetakesItExclusively) {
  RWLock mu;
  RWLockCondVar cv;
  std::atomic<bool> waiting{false}, ready{false}, returned{false}, release{false};
  std::thread waiter([&] {
    WriterLock lock(mu);
    waiting = true;
    while (!ready) cv.Wait(mu);
    returned = true;
    testing::WaitFor([&] { return release.load(); }, kBound);
  });
  // `waiting` is set under the lock, so taking the lock after it is set
  // means the waiter has let it go inside Wait.
  const bool letIn = testing::WaitFor(
      [&] {
        if (!mu.try_lock()) return false;
        const bool inWait = waiting;
        mu.unlock();
        return inWait;
      },
      kBound);
  EXPECT_TRUE(letIn);
  ready = true;
  cv.NotifyAll();
  ASSERT_TRUE(testing::WaitFor([&] { return returned.load(); }, kBound));
  const bool readerGotIn = mu.try_lock_shared();
  if (readerGotIn) mu.unlock_shared();
  EXPECT_FALSE(readerGotIn);
  release = true;
  waiter.join();
  ASSERT_TRUE(mu.try_lock_shared());
  mu.unlock_shared();
}

// The scoped guards take and give back the kind of hold they name.
TEST(RWLockGuardTest, GuardsHoldTheirKindUntilTheyGo) {
  RWLock mu;
  auto probe = [&] {
    // From another thread: can a reader, a writer get in?
    std::pair<bool, bool> in;
    std::thread([&] {
      in.first = mu.try_lock_shared();
      if (in.first) mu.unlock_shared();
      in.second = mu.try_lock();
      if (in.second) mu.unlock();
    }).join();
    return in;
  };
  {
    ReaderLock shared(mu);
    EXPECT_EQ(probe(), std::pair(true, false));
  }
  {
    WriterLock exclusive(mu);
    EXPECT_EQ(probe(), std::pair(false, false));
    exclusive.Unlock();
    EXPECT_EQ(probe(), std::pair(true, true));
  }
}

}  // namespace
}  // namespace bx

#include "common/periodic_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

#include "common/saturating_duration.h"
#include "testing/test_util.h"

namespace bx {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(PeriodicTaskTest, RunsOnePeriodAfterStartAndAgainEachPeriod) {
  std::atomic<int> passes{0};
  std::atomic<Clock::rep> firstAt{0};
  PeriodicTask task([&] {
    if (passes.fetch_add(1) == 0) firstAt = Clock::now().time_since_epoch().count();
  });
  const Clock::time_point start = Clock::now();
  ASSERT_TRUE(task.Start(milliseconds(100)));
  EXPECT_TRUE(task.Running());
  ASSERT_TRUE(testing::WaitFor([&] { return passes >= 3; }, milliseconds(10000)));
  EXPECT_GE(Clock::time_point(Clock::duration(firstAt.load())) - start, milliseconds(100));
}

TEST(PeriodicTaskTest, StartIsRefusedWhileRunningOrForANonPositivePeriod) {
  PeriodicTask task([] {});
  EXPECT_FALSE(task.Start(Clock::duration::zero()));
  EXPECT_FALSE(task.Start(-milliseconds(5)));
  EXPECT_FALSE(task.Running());  // a refused start does not mark it running
  task.Stop();                   // before any start: nothing happens
  EXPECT_TRUE(task.Start(std::chrono::hours(1)));
  EXPECT_FALSE(task.Start(std::chrono::hours(1)));
}

// Stop ends the task during its wait, and a wait inside a pass on the task's
// signal (as a paced scan does) ends with it. A period longer than the clock
// can count (a configured interval of centuries) is a wait like any other,
// not a deadline that wraps into the past.
TEST(PeriodicTaskTest, StopEndsTheTaskPromptlyMidWait) {
  const Clock::duration periods[] = {
      std::chrono::hours(1),
      Clock::duration::max(),
      ClockSeconds(std::numeric_limits<int64_t>::max()),
  };
  for (const Clock::duration period : periods) {
    SCOPED_TRACE(period.count());
    std::atomic<int> passes{0};
    PeriodicTask task([&] { ++passes; });
    ASSERT_TRUE(task.Start(period));
    std::this_thread::sleep_for(milliseconds(20));
    const Clock::time_point stop = Clock::now();
    task.Stop();
    EXPECT_FALSE(task.Running());
    task.StopAndJoin();
    EXPECT_LT(Clock::now() - stop, std::chrono::seconds(5));
    EXPECT_EQ(passes, 0);
  }
  std::atomic<bool> inPass{false};
  std::atomic<bool> woken{false};
  PeriodicTask* self = nullptr;
  PeriodicTask task([&] {
    inPass = true;
    woken = self->Signal().WaitFor(std::chrono::hours(1));
  });
  self = &task;
  ASSERT_TRUE(task.Start(milliseconds(10)));
  ASSERT_TRUE(testing::WaitFor([&] { return inPass.load(); }, milliseconds(10000)));
  const Clock::time_point stop = Clock::now();
  task.Stop();
  task.StopAndJoin();
  EXPECT_LT(Clock::now() - stop, std::chrono::seconds(5));
  EXPECT_TRUE(woken);
}

TEST(PeriodicTaskTest, NoPassAfterStopAndNoComebackOnAnotherStart) {
  std::atomic<int> passes{0};
  PeriodicTask task([&] { ++passes; });
  ASSERT_TRUE(task.Start(milliseconds(20)));
  ASSERT_TRUE(testing::WaitFor([&] { return passes >= 1; }, milliseconds(10000)));
  task.Stop();
  task.Stop();
  // A tick already due when Stop came may still start one last pass.
  std::this_thread::sleep_for(milliseconds(100));
  const int after = passes;
  // The signal is one-shot: a new start is marked but runs nothing.
  EXPECT_TRUE(task.Start(milliseconds(20)));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(passes, after);
}

// StopAndJoin waits for a pass under way, so an owner may free what the pass
// uses right after it.
TEST(PeriodicTaskTest, StopAndJoinWaitsForThePassUnderWay) {
  std::atomic<bool> inPass{false};
  std::atomic<bool> finished{false};
  PeriodicTask task([&] {
    inPass = true;
    std::this_thread::sleep_for(milliseconds(200));
    finished = true;
  });
  ASSERT_TRUE(task.Start(milliseconds(10)));
  ASSERT_TRUE(testing::WaitFor([&] { return inPass.load(); }, milliseconds(10000)));
  task.StopAndJoin();
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace bx

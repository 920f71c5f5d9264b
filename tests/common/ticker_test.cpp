#include "common/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/test_util.h"

namespace bx {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(StopSignalTest, FiresOnceAndStaysFired) {
  StopSignal stop;
  EXPECT_FALSE(stop.Notified());
  EXPECT_FALSE(stop.WaitFor(milliseconds(20)));
  stop.Notify();
  stop.Notify();
  EXPECT_TRUE(stop.Notified());
  // A fired signal wins even over a deadline in the past.
  EXPECT_TRUE(stop.WaitUntil(Clock::now() - milliseconds(1)));
  EXPECT_TRUE(stop.WaitFor(milliseconds(0)));
}

// A time-out past the clock's last time point waits like a shorter one
// instead of wrapping into a deadline already passed.
TEST(StopSignalTest, WakesAWaiter) {
  for (const Clock::duration timeout :
       {Clock::duration(std::chrono::seconds(30)), Clock::duration::max()}) {
    SCOPED_TRACE(timeout.count());
    StopSignal stop;
    std::atomic<bool> woke{false};
    std::thread waiter([&] { woke = stop.WaitFor(timeout); });
    std::this_thread::sleep_for(milliseconds(20));
    stop.Notify();
    waiter.join();
    EXPECT_TRUE(woke);
  }
}

// Runs RunEvery on its own thread and records when each pass started.
class Loop {
 public:
  Loop(Clock::duration period, std::function<void(int)> body = nullptr)
      : start_(Clock::now()), thread_([this, period, body] {
          RunEvery(period, stop_, [this, body] {
            int n;
            {
              std::lock_guard lock(mu_);
              starts_.push_back(Clock::now());
              n = static_cast<int>(starts_.size());
            }
            if (body) body(n);
          });
          ended_ = true;
        }) {}
  ~Loop() {
    stop_.Notify();
    thread_.join();
  }
  std::vector<Clock::time_point> Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  size_t Count() { return Starts().size(); }
  void Stop() { stop_.Notify(); }
  bool Ended() const { return ended_; }
  Clock::time_point start() const { return start_; }

 private:
  Clock::time_point start_;
  StopSignal stop_;
  std::mutex mu_;
  std::vector<Clock::time_point> starts_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

TEST(RunEveryTest, FirstPassComesOnePeriodAfterTheStart) {
  Loop loop(milliseconds(150));
  ASSERT_TRUE(testing::WaitFor([&] { return loop.Count() >= 3; }, milliseconds(10000)));
  std::vector<Clock::time_point> starts = loop.Starts();
  EXPECT_GE(starts[0] - loop.start(), milliseconds(150));
  // Later passes stay on the grid: never earlier than start + k·period.
  for (size_t k = 1; k < starts.size(); ++k) {
    EXPECT_GE(starts[k] - loop.start(), milliseconds(150) * static_cast<int>(k + 1));
  }
}

// The longest period waits until the stop too: its first tick stops at the
// clock's last time point rather than wrapping into a burst of passes.
TEST(RunEveryTest, StopEndsTheLoopWithoutAPass) {
  for (const Clock::duration period :
       {Clock::duration(std::chrono::hours(1)), Clock::duration::max()}) {
    SCOPED_TRACE(period.count());
    Loop loop(period);
    std::this_thread::sleep_for(milliseconds(50));
    loop.Stop();
    ASSERT_TRUE(testing::WaitFor([&] { return loop.Ended(); }, milliseconds(5000)));
    EXPECT_EQ(loop.Count(), 0u);
  }
}

TEST(RunEveryTest, NonPositivePeriodReturnsAtOnce) {
  StopSignal stop;
  int calls = 0;
  RunEvery(Clock::duration::zero(), stop, [&] { ++calls; });
  RunEvery(-milliseconds(5), stop, [&] { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(RunEveryTest, SlowPassIsFollowedByAtMostOneImmediatePass) {
  constexpr auto kPeriod = milliseconds(200);
  // The first pass spans five periods; the ticks missed meanwhile must not
  // turn into a burst of back-to-back passes.
  Loop loop(kPeriod, [&](int n) {
    if (n == 1) std::this_thread::sleep_for(kPeriod * 5);
  });
  ASSERT_TRUE(testing::WaitFor([&] { return loop.Count() >= 3; }, milliseconds(20000)));
  std::vector<Clock::time_point> starts = loop.Starts();
  // Pass one runs from 1P to 6P; the tick held back meanwhile starts pass two
  // at once, and pass three waits for the grid point 7P. Without the
  // throttle, the four missed ticks would run back to back at 6P.
  EXPECT_GE(starts[1] - loop.start(), kPeriod * 6);
  EXPECT_GE(starts[2] - loop.start(), kPeriod * 7);
}

TEST(RunEveryTest, PassUnderWayFinishesBeforeTheLoopEnds) {
  std::atomic<bool> inPass{false};
  std::atomic<bool> finished{false};
  Loop loop(milliseconds(20), [&](int n) {
    if (n != 1) return;
    inPass = true;
    std::this_thread::sleep_for(milliseconds(200));
    finished = true;
  });
  ASSERT_TRUE(testing::WaitFor([&] { return inPass.load(); }, milliseconds(10000)));
  loop.Stop();
  ASSERT_TRUE(testing::WaitFor([&] { return loop.Ended(); }, milliseconds(10000)));
  EXPECT_TRUE(finished);
  EXPECT_EQ(loop.Count(), 1u);
}

}  // namespace
}  // namespace bx

#include "storage/side_by_side.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bx::storage {
namespace {

using namespace std::chrono_literals;

// Each call waits until all of its round have begun: calls run one after
// another would time out instead. Several callers at once, each with its
// own round, share the helpers without waiting on each other's calls.
TEST(SideBySideTest, CallsOfOneRoundRunAtOnce) {
  constexpr size_t kCalls = 4;
  constexpr int kCallers = 3;
  auto round = [] {
    std::mutex mu;
    std::condition_variable cv;
    size_t begun = 0;
    return SideBySide(kCalls, [&](size_t i) {
      std::unique_lock lock(mu);
      ++begun;
      cv.notify_all();
      if (!cv.wait_for(lock, 10s, [&] { return begun == kCalls; })) {
        return NewError("call " + std::to_string(i) + " ran alone");
      }
      return Error();
    });
  };
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int r = 0; r < 20; ++r) EXPECT_FALSE(round().Failed());
    });
  }
  for (std::thread& t : callers) t.join();
}

TEST(SideBySideTest, ReturnsTheLowestFailureAfterEveryCallEnded) {
  std::vector<int> ran(5, 0);
  Error err = SideBySide(5, [&](size_t i) {
    ran[i] = 1;
    if (i == 0) std::this_thread::sleep_for(5ms);  // the others end first
    return i >= 2 ? NewError("fsync " + std::to_string(i)) : Error();
  });
  EXPECT_EQ(err.Text(), "fsync 2");
  EXPECT_EQ(ran, std::vector<int>(5, 1));
  EXPECT_FALSE(SideBySide(0, [](size_t) { return NewError("never"); }).Failed());
}

}  // namespace
}  // namespace bx::storage

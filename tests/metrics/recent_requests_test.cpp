#include "metrics/recent_requests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace bx::metrics {

// Beside the type, where the assertions' lookup finds them.
bool operator==(const RecentRequests::Summary& a, const RecentRequests::Summary& b) {
  return a.Count == b.Count && a.WindowSeconds == b.WindowSeconds && a.MeanMicros == b.MeanMicros &&
         a.MaxMicros == b.MaxMicros;
}

void PrintTo(const RecentRequests::Summary& s, std::ostream* os) {
  *os << "{count " << s.Count << ", window " << s.WindowSeconds << "s, mean " << s.MeanMicros
      << "us, max " << s.MaxMicros << "us}";
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A fresh ring with the instant it counts its seconds from, found to the
// tick through Read alone: the window is one second long until a whole
// second has passed, so the first instant with a longer one is a second
// in. Reading at instants relative to it places requests in exactly the
// second a test means, however long construction took.
struct Ring {
  Ring() {
    Clock::time_point lo = before + 1s;
    Clock::time_point hi = after + 1s;  // a second in, at the latest
    while (lo < hi) {
      const Clock::time_point mid = lo + (hi - lo) / 2;
      if (recent.Read(mid).WindowSeconds >= 2) {
        hi = mid;
      } else {
        lo = mid + Clock::duration(1);
      }
    }
    start = lo - 1s;
  }
  Clock::time_point At(Clock::duration sinceStart) const { return start + sinceStart; }

  const Clock::time_point before = Clock::now();
  RecentRequests recent;
  const Clock::time_point after = Clock::now();
  Clock::time_point start;
};

TEST(RecentRequestsTest, StartIsFoundBetweenTheInstantsAroundConstruction) {
  Ring ring;
  EXPECT_GE(ring.start, ring.before);
  EXPECT_LE(ring.start, ring.after);
  EXPECT_EQ(ring.recent.Read(ring.At(1s - Clock::duration(1))).WindowSeconds, 1);
  EXPECT_EQ(ring.recent.Read(ring.At(1s)).WindowSeconds, 2);
}

// Each case adds requests, each ending at an instant after the start, and
// reads once.
TEST(RecentRequestsTest, SummarisesTheMinuteUpToTheRead) {
  struct Request {
    Clock::duration at;
    Clock::duration elapsed;
  };
  const struct {
    std::string name;
    std::vector<Request> requests;
    Clock::duration readAt;
    RecentRequests::Summary want;
  } cases[] = {
      {"nothing yet", {}, 0s, {0, 1, 0, 0}},
      {"the partial first second counts as a whole one", {}, 999ms, {0, 1, 0, 0}},
      {"the window grows with age", {}, 30'500ms, {0, 31, 0, 0}},
      {"and stops at a minute", {}, 3600s, {0, 60, 0, 0}},
      {"two in one second", {{100ms, 2ms}, {900ms, 4ms}}, 950ms, {2, 1, 3000, 4000}},
      {"spread over the minute",
       {{200ms, 1ms}, {5'100ms, 8ms}, {59'900ms, 3ms}},
       59'950ms,
       {3, 60, 4000, 8000}},
      // Truncating each request to whole microseconds first would give 1.
      {"the mean is taken over nanoseconds", {{0s, 1500ns}, {0s, 2500ns}}, 0s, {2, 1, 2, 2}},
      {"a request stays through the 59 seconds after its own",
       {{1'500ms, 7ms}},
       60'999ms,
       {1, 60, 7000, 7000}},
      {"and is gone the second after", {{1'500ms, 7ms}}, 61s, {0, 60, 0, 0}},
      {"an old slot not written since is left out",
       {{1'500ms, 7ms}, {30s, 1ms}},
       61'500ms,
       {1, 60, 1000, 1000}},
      // Seconds 3 and 63 share a slot: the second request replaces the
      // first's count, sum and maximum.
      {"a slot reused a minute later starts afresh",
       {{3'200ms, 9ms}, {63'100ms, 2ms}},
       63'500ms,
       {1, 60, 2000, 2000}},
      {"requests after the read's instant are not in it",
       {{1s, 1ms}, {10s, 5ms}},
       5s,
       {1, 6, 1000, 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ring ring;
    for (const Request& r : c.requests) ring.recent.Add(r.elapsed, ring.At(r.at));
    EXPECT_EQ(ring.recent.Read(ring.At(c.readAt)), c.want);
  }
}

// One request a second for three minutes, the k-th taking k+1 ms, read
// after each: the slots are reused three times over and every read sees
// exactly the last minute's requests.
TEST(RecentRequestsTest, SlidesSecondBySecondThroughSeveralWraps) {
  Ring ring;
  for (int64_t k = 0; k < 3 * RecentRequests::kWindowSeconds; ++k) {
    ring.recent.Add(std::chrono::milliseconds(k + 1), ring.At(std::chrono::seconds(k) + 500ms));
    const int64_t n = std::min<int64_t>(k + 1, RecentRequests::kWindowSeconds);
    const int64_t firstMs = k + 1 - n + 1;
    const int64_t lastMs = k + 1;
    // The mean of n consecutive whole milliseconds is the middle of them.
    const RecentRequests::Summary want{static_cast<uint64_t>(n), n, (firstMs + lastMs) * 500,
                                       lastMs * 1000};
    ASSERT_EQ(ring.recent.Read(ring.At(std::chrono::seconds(k) + 600ms)), want) << "second " << k;
  }
}

}  // namespace
}  // namespace bx::metrics

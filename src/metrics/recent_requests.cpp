/*
 * Keeps per-second totals in a ring of slots indexed by seconds since construction. Add resets a
 * slot whose stamp is not its own second, and Read passes over stamps outside the window, so old
 * data expires without a timer.
 */
#include "metrics/recent_requests.h"

#include <algorithm>

namespace bx::metrics {

int64_t RecentRequests::secondOf(std::chrono::steady_clock::time_point t) const {
  return std::chrono::duration_cast<std::chrono::seconds>(t - start_).count();
}

void RecentRequests::Add(std::chrono::steady_clock::duration elapsed,
                         std::chrono::steady_clock::time_point now) {
  const int64_t second = secondOf(now);
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  MutexLock lock(mu_);
  Slot& slot = slots_[static_cast<size_t>(second % kWindowSeconds)];
  // Second 75 maps to slot 15, which may still hold the totals of second 15.
  if (slot.second != second) slot = Slot{second, 0, 0, 0};
  ++slot.count;
  slot.sumNanos += nanos;
  slot.maxNanos = std::max(slot.maxNanos, nanos);
}

RecentRequests::Summary RecentRequests::Read(std::chrono::steady_clock::time_point now) const {
  const int64_t second = secondOf(now);
  Summary s;
  // The current, partial second counts as a whole one.
  s.WindowSeconds = std::min<int64_t>(second + 1, kWindowSeconds);
  int64_t sumNanos = 0;
  int64_t maxNanos = 0;
  {
    MutexLock lock(mu_);
    for (const Slot& slot : slots_) {
      // At second 75 this keeps stamps 16 to 75. A stamp of -1 marks an unused slot; a later one
      // can appear when Add runs after `now` was taken.
      if (slot.second < 0 || slot.second > second || second - slot.second >= kWindowSeconds) {
        continue;
      }
      s.Count += slot.count;
      sumNanos += slot.sumNanos;
      maxNanos = std::max(maxNanos, slot.maxNanos);
    }
  }
  if (s.Count > 0) s.MeanMicros = sumNanos / static_cast<int64_t>(s.Count) / 1000;
  s.MaxMicros = maxNanos / 1000;
  return s;
}

}  // namespace bx::metrics

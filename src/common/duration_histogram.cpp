#include "common/duration_histogram.h"

namespace bx {

void DurationHistogram::Observe(std::chrono::steady_clock::duration d) {
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  const double seconds = static_cast<double>(nanos) / 1e9;
  size_t i = 0;
  while (i < kBounds.size() && seconds > kBounds[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sumNanos_.fetch_add(nanos, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

DurationHistogram::Snapshot DurationHistogram::Read() const {
  Snapshot s;
  uint64_t running = 0;
  for (size_t i = 0; i < kBounds.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.Cumulative[i] = running;
  }
  // The total includes the bucket above every bound; it is never below the
  // last cumulative count, whatever lands meanwhile.
  s.Count = running + buckets_[kBounds.size()].load(std::memory_order_relaxed);
  s.SumSeconds = static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

}  // namespace bx

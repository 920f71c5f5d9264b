// A histogram of durations with fixed bucket bounds, lock-free to record
// into from any thread; readers take a snapshot.
//
//   DurationHistogram h;
//   h.Observe(std::chrono::steady_clock::now() - start);
//   DurationHistogram::Snapshot s = h.Read();   // cumulative counts per bound
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace bx {

class DurationHistogram {
 public:
  // Upper bounds in seconds, from a millisecond to ten seconds: the range
  // of a disk flush, fast or stalled.
  static constexpr std::array<double, 13> kBounds = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 10};

  struct Snapshot {
    // Cumulative[i]: observations of at most kBounds[i] seconds.
    std::array<uint64_t, kBounds.size()> Cumulative{};
    uint64_t Count = 0;
    double SumSeconds = 0;
  };

  void Observe(std::chrono::steady_clock::duration d);
  // The counts as they stand; an observation under way may be in the count
  // and not yet in the sum, never the other way round across buckets.
  Snapshot Read() const;

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets_{};  // last: above every bound
  std::atomic<uint64_t> count_{0};
  std::atomic<int64_t> sumNanos_{0};
};

}  // namespace bx

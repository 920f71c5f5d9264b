#include "common/rate_pacer.h"

#include <algorithm>
#include <climits>

namespace bx {

RatePacer::RatePacer(int64_t bytesPerSecond, StopSignal& stop)
    : rate_(bytesPerSecond), stop_(stop), start_(std::chrono::steady_clock::now()) {}

bool RatePacer::Take(size_t bytes) {
  if (rate_ <= 0) return true;
  if (stop_.Notified()) return false;
  taken_ += bytes;
  // Due time of the bytes so far: taken / rate seconds after the start,
  // computed in long double so that terabytes at a few bytes per second
  // neither overflow nor lose the sub-second part.
  const long double dueNanos = static_cast<long double>(taken_) * 1e9L / rate_;
  const auto due = start_ + std::chrono::nanoseconds(static_cast<int64_t>(
                                std::min(dueNanos, static_cast<long double>(INT64_MAX / 2))));
  if (std::chrono::steady_clock::now() >= due) return true;
  return !stop_.WaitUntil(due);
}

}  // namespace bx

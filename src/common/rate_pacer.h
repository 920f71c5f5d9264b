// Holds a stream of work to a rate in bytes per second: after each piece the
// caller reports its size and is made to wait until the time that piece is
// due at that rate, measured from the pacer's creation. Waits end early when
// a stop signal fires.
//
//   RatePacer pacer(1 << 20, stop);      // 1 MiB/s
//   while (read(block)) if (!pacer.Take(block.size())) break;  // stopped
#pragma once

#include <chrono>
#include <cstdint>

#include "common/ticker.h"

namespace bx {

class RatePacer {
 public:
  // A rate of zero or less never waits and never reports the stop.
  RatePacer(int64_t bytesPerSecond, StopSignal& stop);

  // Counts `bytes` and waits until they are due. False when the stop signal
  // has fired (at once, or during the wait).
  bool Take(size_t bytes);

 private:
  const int64_t rate_;
  StopSignal& stop_;
  const std::chrono::steady_clock::time_point start_;
  uint64_t taken_ = 0;
};

}  // namespace bx

#include "common/ticker.h"

#include "common/saturating_duration.h"

namespace bx {

void StopSignal::Notify() {
  {
    MutexLock lock(mu_);
    notified_ = true;
  }
  cv_.NotifyAll();
}

bool StopSignal::Notified() const {
  MutexLock lock(mu_);
  return notified_;
}

bool StopSignal::WaitFor(std::chrono::steady_clock::duration timeout) {
  return WaitUntil(SaturatingAdd(std::chrono::steady_clock::now(), timeout));
}

bool StopSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  while (!notified_) {
    if (!cv_.WaitUntil(mu_, deadline)) return notified_;
  }
  return true;
}

void RunEvery(std::chrono::steady_clock::duration period, StopSignal& stop,
              const std::function<void()>& fn) {
  using Clock = std::chrono::steady_clock;
  if (period <= Clock::duration::zero()) return;
  // A period too long for the clock (an interval configured in centuries)
  // saturates to the clock's last time point: the loop then waits for ever
  // instead of wrapping around into a burst of passes.
  Clock::time_point next = SaturatingAdd(Clock::now(), period);
  while (!stop.WaitUntil(next)) {
    fn();
    next = SaturatingAdd(next, period);
    Clock::time_point now = Clock::now();
    if (next <= now) {
      // Ticks came due while fn ran; one of them is held back and runs at
      // once, the others are dropped. Move to the latest due grid point so
      // the pass after the held one lands back on the grid.
      next += ((now - next) / period) * period;
    }
  }
}

}  // namespace bx

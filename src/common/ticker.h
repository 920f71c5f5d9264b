// Periodic background work: a one-shot stop signal and a loop that runs a
// function at a fixed period until that signal fires.
//
//   StopSignal stop;
//   std::thread t([&] { RunEvery(std::chrono::hours(1), stop, [&] { Scan(); }); });
//   ...
//   stop.Notify();   // the loop ends at its next wait
//   t.join();
#pragma once

#include <chrono>
#include <functional>

#include "common/mutex.h"

namespace bx {

// A signal that fires once and stays fired; it is never reset.
class StopSignal {
 public:
  // Fires the signal and wakes every waiter. Later calls do nothing.
  void Notify();
  bool Notified() const;

  // Waits until the signal fires or `timeout` passes; true when it fired. A
  // time-out past the clock's last time point waits until that point.
  bool WaitFor(std::chrono::steady_clock::duration timeout);
  // Waits until the signal fires or `deadline` is reached; true when it fired.
  // A fired signal wins over a deadline that has already passed.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  mutable Mutex mu_;
  CondVar cv_;
  bool notified_ GUARDED_BY(mu_) = false;
};

// Calls `fn` once per `period` until `stop` fires, then returns. The first
// call comes one full period after the start, never at once. Ticks follow the
// fixed grid start + k·period and do not pile up: while `fn` runs at most one
// tick is held back, so a slow pass is followed by at most one immediate pass
// and the missed ticks beyond it are dropped. A pass under way is never
// interrupted; the loop ends at its next wait. A non-positive period returns
// at once without calling `fn`; a tick past the clock's last time point is
// that point, so a period too long for the clock waits until `stop` fires.
void RunEvery(std::chrono::steady_clock::duration period, StopSignal& stop,
              const std::function<void()>& fn);

}  // namespace bx

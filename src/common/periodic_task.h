// A background task that runs one pass of work at a fixed period on a thread
// of its own, started and stopped by its owner.
//
// The first pass comes one full period after Start, never at once; passes
// follow RunEvery's grid (common/ticker.h): they never overlap and a slow
// pass is followed by at most one immediate pass. Stop fires a one-shot
// signal and returns at once: a pass under way finishes, and the task ends at
// its next wait. A stopped task never runs again.
//
//   PeriodicTask sweep([this] { SweepOnce(); });
//   sweep.Start(std::chrono::hours(24));   // first sweep a day from now
//   ...
//   sweep.Stop();                          // returns at once
//
// Start and Stop are called from one thread of control at a time (the
// owner's start and stop sequence); the pass runs on the task's thread.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "common/ticker.h"

namespace bx {

class PeriodicTask {
 public:
  explicit PeriodicTask(std::function<void()> pass);
  // Stops the task and waits for a pass under way to finish.
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Marks the task running and launches its thread; true when this call did
  // so. False, changing nothing, while it runs or when `period` is not
  // positive. After a Stop the task is marked running again (true) but no
  // pass follows: the stop signal stays fired. A period longer than the
  // clock can count (duration::max(), say) waits until Stop: no pass runs.
  bool Start(std::chrono::steady_clock::duration period);
  // While running: marks the task stopped and fires the stop signal. Returns
  // at once. Does nothing when the task is not running.
  void Stop();
  // Fires the stop signal, whether running or not, and waits for the thread
  // to end. Owners whose pass uses their own members call it first thing in
  // their destructor, before those members go.
  void StopAndJoin();

  bool Running() const { return running_; }
  // The stop signal, for waits inside a pass that should end early on Stop.
  StopSignal& Signal() { return stop_; }

 private:
  const std::function<void()> pass_;
  StopSignal stop_;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace bx

#include "common/periodic_task.h"

#include <utility>

namespace bx {

PeriodicTask::PeriodicTask(std::function<void()> pass) : pass_(std::move(pass)) {}

PeriodicTask::~PeriodicTask() {
  StopAndJoin();
}

bool PeriodicTask::Start(std::chrono::steady_clock::duration period) {
  if (running_ || period <= std::chrono::steady_clock::duration::zero()) return false;
  running_ = true;
  // One thread per task: once stopped, a new thread would end at its first
  // wait, so none is launched.
  if (!thread_.joinable() && !stop_.Notified()) {
    thread_ = std::thread([this, period] { RunEvery(period, stop_, pass_); });
  }
  return true;
}

void PeriodicTask::Stop() {
  if (!running_) return;
  running_ = false;
  stop_.Notify();
}

void PeriodicTask::StopAndJoin() {
  running_ = false;
  stop_.Notify();
  if (thread_.joinable()) thread_.join();
}

}  // namespace bx

/*
 * Runs queued jobs on a fixed set of detached threads. PostToCpuHelper reaches one shared pool,
 * created on first use; posting adds a job under the mutex and wakes one thread, which takes the
 * oldest job.
 */
#include "common/cpu_helpers.h"

#include <algorithm>
#include <deque>
#include <thread>
#include <utility>

#include "common/mutex.h"
#include "common/usable_cores.h"

namespace bx {

namespace {

constexpr int kMaxHelpers = 8;

class HelperThreads {
 public:
  explicit HelperThreads(int count) {
    for (int i = 0; i < count; ++i) std::thread([this] { work(); }).detach();
  }

  void Post(std::function<void()> job) {
    {
      MutexLock lock(mu_);
      jobs_.push_back(std::move(job));
    }
    queued_.NotifyOne();
  }

 private:
  [[noreturn]] void work() {
    for (;;) {
      std::function<void()> job;
      {
        MutexLock lock(mu_);
        while (jobs_.empty()) queued_.Wait(mu_);
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // The lock is released by now, so other helpers can take jobs and callers can post while
      // this one runs.
      job();
    }
  }

  Mutex mu_;
  CondVar queued_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
};

HelperThreads& Helpers() {
  // Leaked on purpose: detached threads use it until the process ends.
  static auto* helpers = new HelperThreads(CpuHelperCount());
  return *helpers;
}

}  // namespace

int CpuHelperCount() {
  // 4 usable cores give 3, 1 gives 0 and 32 give 8.
  static const int count = std::clamp(UsableCores() - 1, 0, kMaxHelpers);
  return count;
}

void PostToCpuHelper(std::function<void()> job) {
  Helpers().Post(std::move(job));
}

}  // namespace bx

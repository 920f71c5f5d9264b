/*
 * Runs one worker thread that drains a queue of files to pin and calls a housekeeping function
 * between batches. Queue and the destructor change the shared state under mu_ and then wake the
 * thread, which pins outside the lock.
 */
#include "storage/pinner.h"

#include <chrono>
#include <utility>

namespace bx::storage {

Pinner::Pinner(std::shared_ptr<PinBudget> budget, Check check, std::function<void()> everySecond)
    : budget_(std::move(budget)), check_(std::move(check)), everySecond_(std::move(everySecond)) {}

Pinner::~Pinner() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.NotifyAll();
  if (thread_.joinable()) thread_.join();
}

void Pinner::Queue(std::shared_ptr<const OpenChunk> file, int64_t size) {
  if (budget_ == nullptr || !file->ClaimPin()) return;
  {
    MutexLock lock(mu_);
    jobs_.push_back({std::move(file), size});
  }
  Start();
  wake_.NotifyOne();
}

void Pinner::Start() {
  std::call_once(started_, [this] { thread_ = std::thread([this] { Run(); }); });
}

void Pinner::Run() {
  auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    std::vector<Job> jobs;
    {
      MutexLock lock(mu_);
      while (!stopping_ && jobs_.empty() && std::chrono::steady_clock::now() < next) {
        wake_.WaitUntil(mu_, next);
      }
      if (stopping_) return;
      // Takes the whole batch at once, so Queue never waits for a Pin; a batch already taken is
      // finished before the destructor's join returns.
      jobs.swap(jobs_);
    }
    for (Job& job : jobs) {
      job.file->Pin(job.size, budget_,
                    [&](const char* map) { return check_(*job.file, map, job.size); });
    }
    if (std::chrono::steady_clock::now() >= next) {
      everySecond_();
      // Counted from the end of the call, so a slow one is not followed by a burst of catch-up
      // calls.
      next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
  }
}

}  // namespace bx::storage

#include "storage/side_by_side.h"

#include <deque>
#include <latch>
#include <system_error>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace bx::storage {

namespace {

// Helper threads, made when every one is busy and kept waiting for work
// afterwards; at most kMaxHelpers, beyond which calls queue. The few that
// flush at once are what a store's concurrent writers need.
class Helpers {
 public:
  static Helpers& Get() {
    static auto* helpers = new Helpers();  // never destroyed: helpers may outlive main
    return *helpers;
  }

  // False when no helper runs and none can be made: `task` was not taken.
  bool Submit(std::function<void()> task) {
    MutexLock lock(mu_);
    if (queue_.size() >= idle_ && threads_ < kMaxHelpers) {
      try {
        std::thread([this] { loop(); }).detach();
        ++threads_;
      } catch (const std::system_error&) {
        if (threads_ == 0) return false;
      }
    }
    queue_.push_back(std::move(task));
    ready_.NotifyOne();
    return true;
  }

 private:
  static constexpr size_t kMaxHelpers = 64;

  void loop() {
    MutexLock lock(mu_);
    for (;;) {
      ++idle_;
      while (queue_.empty()) ready_.Wait(mu_);
      --idle_;
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.Unlock();
      task();
      lock.Lock();
    }
  }

  Mutex mu_;
  CondVar ready_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;  // waiting for a task
  size_t threads_ GUARDED_BY(mu_) = 0;
};

}  // namespace

Error SideBySide(size_t n, const std::function<Error(size_t)>& fn) {
  if (n == 0) return Error();
  std::vector<Error> errs(n);
  std::latch done(static_cast<std::ptrdiff_t>(n - 1));
  std::vector<size_t> leftOver;  // calls no helper took
  for (size_t i = 1; i < n; ++i) {
    const bool taken = Helpers::Get().Submit([&, i] {
      errs[i] = fn(i);
      done.count_down();
    });
    if (!taken) leftOver.push_back(i);
  }
  errs[0] = fn(0);
  for (const size_t i : leftOver) {
    errs[i] = fn(i);
    done.count_down();
  }
  done.wait();
  for (Error& err : errs) {
    if (err.Failed()) return std::move(err);
  }
  return Error();
}

}  // namespace bx::storage

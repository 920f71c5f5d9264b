// Locks chunk files in memory and checks them whole on a thread of its own,
// so that no read waits for a whole file's check: reads go on checking
// their own bytes until the file is locked and found sound. The same thread
// runs the store's housekeeping about once a second (it forgets idle files
// there, which unlocks them, and frees spare upload blocks).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "storage/open_chunk.h"
#include "storage/pin_budget.h"

namespace bx::storage {

class Pinner {
 public:
  // Checks a locked file's first `size` bytes, mapped at `map`.
  using Check = std::function<bool(const OpenChunk& file, const char* map, int64_t size)>;

  // With a null `budget` nothing is locked (Queue does nothing); the
  // thread then runs for its housekeeping alone, once started.
  Pinner(std::shared_ptr<PinBudget> budget, Check check, std::function<void()> everySecond);
  // Stops the thread and waits for it; files still queued stay unlocked.
  ~Pinner();
  Pinner(const Pinner&) = delete;
  Pinner& operator=(const Pinner&) = delete;

  // Locks and checks the first `size` bytes of `file` soon, unless another
  // call queued it before (OpenChunk::ClaimPin). Starts the thread on the
  // first call.
  void Queue(std::shared_ptr<const OpenChunk> file, int64_t size);
  // Starts the thread, for its housekeeping, unless it runs already.
  void Start();

 private:
  struct Job {
    std::shared_ptr<const OpenChunk> file;
    int64_t size;
  };
  void Run();

  const std::shared_ptr<PinBudget> budget_;
  const Check check_;
  const std::function<void()> everySecond_;
  Mutex mu_;
  CondVar wake_;
  std::vector<Job> jobs_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::once_flag started_;
  std::thread thread_;
};

}  // namespace bx::storage

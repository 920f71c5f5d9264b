#include "storage/group_sync.h"

namespace bx::storage {

Error GroupSync::Sync(uint32_t folders) {
  if (folders == 0) return Error();
  MutexLock lock(mu_);
  std::shared_ptr<Batch> mine = pending_;
  mine->folders |= folders;
  while (!mine->done) {
    if (!running_ && pending_ == mine) {
      // Lead: this round covers every caller that joined so far; later
      // arrivals form the next batch.
      running_ = true;
      pending_ = std::make_shared<Batch>();
      const uint32_t covered = mine->folders;
      lock.Unlock();
      Error err = syncFn_(covered);
      lock.Lock();
      mine->err = std::move(err);
      mine->done = true;
      running_ = false;
      cv_.NotifyAll();
    } else {
      cv_.Wait(mu_);
    }
  }
  return mine->err;
}

}  // namespace bx::storage

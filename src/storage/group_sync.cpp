#include "storage/group_sync.h"

namespace bx::storage {

Error GroupSync::Sync() {
  MutexLock lock(mu_);
  std::shared_ptr<Batch> mine = pending_;
  while (!mine->done) {
    if (!running_ && pending_ == mine) {
      // Lead: this sync covers every caller that joined so far; later
      // arrivals form the next batch.
      running_ = true;
      pending_ = std::make_shared<Batch>();
      lock.Unlock();
      Error err = syncFn_();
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

#include "storage/group_sync.h"

namespace bx::storage {

Error GroupSync::Sync() {
  std::unique_lock lock(mu_);
  std::shared_ptr<Batch> mine = pending_;
  while (!mine->done) {
    if (!running_ && pending_ == mine) {
      // Lead: this sync covers every caller that joined so far; later
      // arrivals form the next batch.
      running_ = true;
      pending_ = std::make_shared<Batch>();
      lock.unlock();
      Error err = syncFn_();
      lock.lock();
      mine->err = std::move(err);
      mine->done = true;
      running_ = false;
      cv_.notify_all();
    } else {
      cv_.wait(lock);
    }
  }
  return mine->err;
}

}  // namespace bx::storage

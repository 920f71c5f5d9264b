// Directory syncs shared between concurrent writers.
//
// A writer that has just renamed or removed a name in a directory needs a
// sync of that directory that began after its change. Syncs run one at a
// time; callers that arrive while one runs wait for it and then share the
// next, so many small writes at once pay for few journal commits.
//
//   GroupSync sync([&] { return fs->SyncDir(dir); });
//   fs->Rename(tmp, final);
//   if (Error err = sync.Sync(); err.Failed()) ...   // the rename is durable when this is ok
#pragma once

#include <functional>
#include <memory>

#include "common/error.h"
#include "common/mutex.h"

namespace bx::storage {

class GroupSync {
 public:
  explicit GroupSync(std::function<Error()> syncFn) : syncFn_(std::move(syncFn)) {}

  // Returns once a sync that started after this call began has finished,
  // with that sync's result. Never retries a failed sync for its callers.
  Error Sync();

 private:
  struct Batch {
    bool done = false;
    Error err;
  };

  const std::function<Error()> syncFn_;
  Mutex mu_;
  CondVar cv_;
  bool running_ GUARDED_BY(mu_) = false;
  // The batch that the next sync will cover; callers join it on arrival.
  std::shared_ptr<Batch> pending_ GUARDED_BY(mu_) = std::make_shared<Batch>();
};

}  // namespace bx::storage

// Folder syncs shared between concurrent writers, across folders.
//
// A writer that has just renamed or removed names in some folders needs, for
// each of them, a sync that began after its change. Syncs run one round at
// a time; callers that arrive while a round runs wait for it and then share
// the next, which syncs every folder any of them named, the folders side by
// side. Many small writes at once thus pay for few journal commits, and a
// writer that touched two folders waits for one round, not two.
//
//   GroupSync sync([&](uint32_t folders) { return SyncEach(folders); });
//   fs->Rename(tmp, final);
//   if (Error err = sync.Sync(kChunks | kMeta); err.Failed()) ...  // durable when ok
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/error.h"
#include "common/mutex.h"

namespace bx::storage {

class GroupSync {
 public:
  // `syncFn` syncs the folders whose bits are set, and reports the first
  // failure.
  explicit GroupSync(std::function<Error(uint32_t folders)> syncFn) : syncFn_(std::move(syncFn)) {}

  // Returns once a round that began after this call, and synced at least
  // `folders`, has finished, with that round's result. Never retries a
  // failed round for its callers. Zero returns at once.
  Error Sync(uint32_t folders);

 private:
  struct Batch {
    uint32_t folders = 0;
    bool done = false;
    Error err;
  };

  const std::function<Error(uint32_t)> syncFn_;
  Mutex mu_;
  CondVar cv_;
  bool running_ GUARDED_BY(mu_) = false;
  // The batch that the next round will cover; callers join it on arrival.
  std::shared_ptr<Batch> pending_ GUARDED_BY(mu_) = std::make_shared<Batch>();
};

}  // namespace bx::storage

// A reader/writer lock that prefers writers: once a writer waits, new
// readers queue behind it, so a steady stream of reads cannot starve a write.
// (std::shared_mutex and glibc's default rwlock prefer readers.)
//
// Satisfies SharedLockable, so the standard RAII guards apply:
//   std::unique_lock lock(rw);   // exclusive
//   std::shared_lock lock(rw);   // shared
// Not re-entrant: a thread must not take it again while holding it.
#pragma once

#include <pthread.h>

namespace bx {

class RWLock {
 public:
  RWLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~RWLock() { pthread_rwlock_destroy(&lock_); }
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() { pthread_rwlock_unlock(&lock_); }

  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace bx

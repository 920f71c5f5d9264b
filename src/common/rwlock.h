// A reader/writer lock that prefers writers: once a writer waits, new
// readers queue behind it, so a steady stream of reads cannot starve a write.
// (std::shared_mutex and glibc's default rwlock prefer readers.)
//
// It is a capability for clang's thread-safety analysis
// (common/thread_annotations.h); hold it through the scoped guards below,
// which the analysis follows:
//   WriterLock lock(rw);   // exclusive
//   ReaderLock lock(rw);   // shared
// It also satisfies SharedLockable, so the standard guards compile, but the
// analysis does not see through them. Not re-entrant: a thread must not take
// it again while holding it.
#pragma once

#include <pthread.h>

#include <condition_variable>

#include "common/thread_annotations.h"

namespace bx {

class CAPABILITY("mutex") RWLock {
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

  void lock() ACQUIRE() { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() TRY_ACQUIRE(true) { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() RELEASE() { pthread_rwlock_unlock(&lock_); }

  void lock_shared() ACQUIRE_SHARED() { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() RELEASE_SHARED() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

// Holds `mu` exclusively from construction to destruction; Unlock lets the
// holder leave it early.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(RWLock& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  void Unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }

 private:
  RWLock& mu_;
  bool held_ = true;
};

// Holds `mu` shared from construction to destruction.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(RWLock& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  RWLock& mu_;
};

// A condition variable over an RWLock held exclusively. Waits may wake
// spuriously: callers loop on their condition.
class RWLockCondVar {
 public:
  void Wait(RWLock& mu) REQUIRES(mu) { cv_.wait(mu); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace bx

// Annotations for clang's thread-safety analysis (-Wthread-safety): which
// lock guards a field, which lock a function needs or takes. The clang build
// (the fuzz build) checks them and fails on a violation; for g++ they expand
// to nothing.
//
//   class Counter {
//     void Add() EXCLUDES(mu_) { MutexLock lock(mu_); ++n_; }
//     void AddLocked() REQUIRES(mu_) { ++n_; }
//     Mutex mu_;
//     int n_ GUARDED_BY(mu_) = 0;
//   };
#pragma once

#if defined(__clang__)
#define BX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) BX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY BX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) BX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) BX_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) BX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) BX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) BX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) BX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) BX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) BX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) BX_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) BX_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) BX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS BX_THREAD_ANNOTATION(no_thread_safety_analysis)

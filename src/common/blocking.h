// Blocking work (disk flushes) without holding up an event loop.
//
// HTTP handlers run in coroutines that share one event-loop thread. A call
// that blocks for milliseconds, such as fdatasync, would stall every other
// connection on that thread; RunBlocking instead hands it to a helper thread
// and suspends only the calling handler until it has finished.
//
//   RunBlocking([&] { err = file->Sync(); });   // err is set on return
//
// StartBlocking starts such work and lets the handler go on meanwhile, to
// wait for it later:
//
//   std::unique_ptr<BlockingJob> job = StartBlocking([&] { err = file->Append(block); });
//   ...receive the next block...
//   job->Wait();                                 // err is set now
#pragma once

#include <functional>
#include <memory>

namespace bx {

// Blocking work under way, from StartBlocking.
class BlockingJob {
 public:
  // Waits for the work if Wait did not (blocking the thread), since it may
  // refer to what its starter is about to drop.
  virtual ~BlockingJob() = default;
  // Returns once the work has finished, suspending only the calling
  // handler meanwhile. Call it from the thread that started the job.
  virtual void Wait() = 0;
};

// How the current thread runs blocking work; installed by the HTTP server
// while one of its handlers runs.
class BlockingRunner {
 public:
  virtual ~BlockingRunner() = default;
  // Runs `fn` to completion and returns afterwards.
  virtual void Run(const std::function<void()>& fn) = 0;
  // Starts `fn` and returns at once. By default, runs it to completion
  // first.
  virtual std::unique_ptr<BlockingJob> Start(std::function<void()> fn);
};

// Runs `fn` and returns when it has finished: through the current thread's
// runner when one is installed, otherwise inline. `fn` must not throw.
void RunBlocking(const std::function<void()>& fn);

// Starts `fn` through the current thread's runner, to be waited for with
// the job's Wait; without a runner, runs it inline and returns a finished
// job. `fn` must not throw.
std::unique_ptr<BlockingJob> StartBlocking(std::function<void()> fn);

// Installs `runner` for the current thread (nullptr: run inline).
void SetBlockingRunner(BlockingRunner* runner);

}  // namespace bx

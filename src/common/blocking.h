// Blocking work (disk flushes) without holding up an event loop.
//
// HTTP handlers run in coroutines that share one event-loop thread. A call
// that blocks for milliseconds, such as fdatasync, would stall every other
// connection on that thread; RunBlocking instead hands it to a helper thread
// and suspends only the calling handler until it has finished.
//
//   RunBlocking([&] { err = file->Sync(); });   // err is set on return
#pragma once

#include <functional>

namespace bx {

// How the current thread runs blocking work; installed by the HTTP server
// while one of its handlers runs.
class BlockingRunner {
 public:
  virtual ~BlockingRunner() = default;
  // Runs `fn` to completion and returns afterwards.
  virtual void Run(const std::function<void()>& fn) = 0;
};

// Runs `fn` and returns when it has finished: through the current thread's
// runner when one is installed, otherwise inline. `fn` must not throw.
void RunBlocking(const std::function<void()>& fn);

// Installs `runner` for the current thread (nullptr: run inline).
void SetBlockingRunner(BlockingRunner* runner);

}  // namespace bx

#include "common/blocking.h"

namespace bx {

namespace {
thread_local BlockingRunner* tlsRunner = nullptr;
}  // namespace

void RunBlocking(const std::function<void()>& fn) {
  // Helper threads have no runner, so work they run that asks again runs
  // inline.
  BlockingRunner* runner = tlsRunner;
  if (runner == nullptr) return fn();
  runner->Run(fn);
}

void SetBlockingRunner(BlockingRunner* runner) {
  tlsRunner = runner;
}

}  // namespace bx

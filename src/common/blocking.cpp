#include "common/blocking.h"

#include <utility>

namespace bx {

namespace {
thread_local BlockingRunner* tlsRunner = nullptr;

class FinishedJob final : public BlockingJob {
 public:
  void Wait() override {}
};
}  // namespace

std::unique_ptr<BlockingJob> BlockingRunner::Start(std::function<void()> fn) {
  Run(fn);
  return std::make_unique<FinishedJob>();
}

void RunBlocking(const std::function<void()>& fn) {
  // Helper threads have no runner, so work they run that asks again runs
  // inline.
  BlockingRunner* runner = tlsRunner;
  if (runner == nullptr) return fn();
  runner->Run(fn);
}

std::unique_ptr<BlockingJob> StartBlocking(std::function<void()> fn) {
  BlockingRunner* runner = tlsRunner;
  if (runner == nullptr) {
    fn();
    return std::make_unique<FinishedJob>();
  }
  return runner->Start(std::move(fn));
}

void SetBlockingRunner(BlockingRunner* runner) {
  tlsRunner = runner;
}

}  // namespace bx

// Coroutine stacks for the server's connections, kept for reuse.
//
// A connection holds a stack only while one of its requests is under way;
// an idle connection holds none. Stacks handed back are kept (up to a
// limit) for the next request, so a busy server maps no new memory per
// request, and the memory maps in use follow the requests in progress, not
// the connections open.
//
// Each stack is one mapping with a guard page at its bottom (two kernel
// maps), laid out as Boost's protected stacks are. Memory is committed as it
// is touched. Safe to use from any thread.
#pragma once

#include "common/mutex.h"
#include "net/context_backend.h"  // before anything that includes Boost.Context

#include <cstddef>
#include <optional>
#include <vector>

#include <boost/context/stack_context.hpp>

namespace bx::net::internal {

class StackPool {
 public:
  // Stacks of `bytes` (rounded up to pages); at most `keep` idle ones kept.
  StackPool(size_t bytes, size_t keep);
  // Unmaps the stacks kept. Stacks still out must be handed back first.
  ~StackPool();
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;

  // A stack, reused or newly mapped; nullopt with errno set when none can be
  // mapped (memory or the process's map count exhausted).
  std::optional<boost::context::stack_context> Take();
  // Takes a stack back; kept for reuse or unmapped.
  void Give(boost::context::stack_context sctx) noexcept;

  // Boost.Context's stack allocator interface over one stack taken before
  // the coroutine is spawned, so that a failure is a value at the spawn.
  class Lease {
   public:
    Lease(StackPool& pool, boost::context::stack_context sctx) : pool_(&pool), sctx_(sctx) {}
    Lease(Lease&& o) noexcept : pool_(o.pool_), sctx_(std::exchange(o.sctx_, {})) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (sctx_.sp != nullptr) pool_->Give(sctx_);
    }
    boost::context::stack_context allocate() { return std::exchange(sctx_, {}); }
    void deallocate(boost::context::stack_context& sctx) noexcept { pool_->Give(sctx); }

   private:
    StackPool* pool_;
    boost::context::stack_context sctx_;
  };

 private:
  const size_t size_;  // mapping size, guard page included
  const size_t keep_;
  Mutex mu_;
  std::vector<boost::context::stack_context> idle_ GUARDED_BY(mu_);
};

}  // namespace bx::net::internal

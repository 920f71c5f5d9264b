// Helper threads for CPU-bound work handed off an event loop (hashing an
// upload while its next bytes arrive), so that one stream can use a second
// core. Blocking calls (disk flushes) belong to RunBlocking's threads
// instead: a flush queued here would hold up the hashing behind it.
#pragma once

#include <functional>

namespace bx {

// How many helper threads there are: one fewer than the cores the process
// could use when it first asked, at most 8; 0 on a single core, where a
// helper would only take turns with the loop it should relieve.
int CpuHelperCount();

// Queues `job` for the next free helper thread; jobs may run in any order
// and on any helper. Requires CpuHelperCount() > 0. The threads start on
// first use and are never torn down: a job may still run at exit.
void PostToCpuHelper(std::function<void()> job);

}  // namespace bx

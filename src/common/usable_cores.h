// How many cores this process may run on.
#pragma once

namespace bx {

// The CPUs in the calling thread's affinity mask (taskset, cpusets, a
// container's limit), or the online CPUs where the mask cannot be read;
// at least 1. Threads beyond this number only take turns on the same cores.
int UsableCores();

}  // namespace bx

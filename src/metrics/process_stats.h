// Figures of the running process read from /proc, for monitoring.
#pragma once

#include <cstdint>

namespace bx::metrics {

// Resident memory in bytes; 0 when /proc cannot be read.
int64_t ResidentMemoryBytes();
// Open file descriptors; 0 when /proc cannot be read.
int64_t OpenDescriptors();

}  // namespace bx::metrics

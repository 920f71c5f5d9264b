// The process's file descriptor limit, and what it leaves for connections.
#pragma once

#include <cstdint>

namespace bx {

// Raises the soft descriptor limit to the hard one (as far as the kernel
// allows) and returns the soft limit then in force; -1 when it cannot be
// read.
int64_t RaiseDescriptorLimit();

// Connections a listener may hold by default under a limit of `limit`
// descriptors: the limit less a reserve for chunk files, temporaries of
// uploads in progress, logs, the health listener and the master link
// (a sixteenth of the limit, at least 256), and never below 16.
int64_t DefaultMaxConnections(int64_t limit);

}  // namespace bx

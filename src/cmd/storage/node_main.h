// The storage node's start-up and shutdown sequence.
#pragma once

namespace bx {

// Runs the node: command line, version, configuration, overrides, logger,
// start-up checks, then waits for SIGINT or SIGTERM and shuts down. Returns
// the exit status (0, 1 or 2); a FATAL log line ends the process itself.
int RunStorageNode(int argc, char** argv);

}  // namespace bx

// Notification of SIGINT and SIGTERM for the orderly shutdown.
//
// Until InstallShutdownSignals() both signals keep their default action (the
// process just ends). From then on they no longer end the process: the
// handler only writes the signal number into a pipe, which is safe whichever
// thread the signal lands on, and WaitForShutdownSignal() reads the first
// one. Later signals are absorbed.
#pragma once

#include <string_view>

#include "common/error.h"

namespace bx::node {

Error InstallShutdownSignals();

// Blocks until a signal has been noted; returns its number.
int WaitForShutdownSignal();

// "interrupt" for SIGINT, "terminated" for SIGTERM.
std::string_view SignalName(int signo);

}  // namespace bx::node

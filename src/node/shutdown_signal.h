// Notification of SIGINT and SIGTERM for the orderly shutdown, and of
// SIGHUP for a reload.
//
// Until InstallShutdownSignals() the three signals keep their default action
// (the process just ends). From then on they no longer end the process: the
// handler only writes the signal number into a pipe, which is safe whichever
// thread the signal lands on, and WaitForSignal() reads them in turn. Once
// the node stops reading, later signals are absorbed.
#pragma once

#include <string_view>

#include "common/error.h"

namespace bx::node {

Error InstallShutdownSignals();

// Blocks until a signal has been noted; returns its number.
int WaitForSignal();

// True for SIGHUP: reload, then go on.
bool IsReloadSignal(int signo);

// "interrupt" for SIGINT, "terminated" for SIGTERM, "hangup" for SIGHUP.
std::string_view SignalName(int signo);

}  // namespace bx::node

#include "node/shutdown_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace bx::node {

namespace {

int g_read_fd = -1;
int g_write_fd = -1;

// Async-signal-safe: one non-blocking write. When the pipe is full the
// signal is dropped, which is what "later signals are absorbed" asks for.
void OnSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  ssize_t n = ::write(g_write_fd, &b, 1);
  (void)n;
  errno = saved;
}

}  // namespace

Error InstallShutdownSignals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return SysError("pipe", "", errno);
  if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) return SysError("fcntl", "", errno);
  g_read_fd = fds[0];
  g_write_fd = fds[1];
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    if (::sigaction(signo, &sa, nullptr) != 0) return SysError("sigaction", "", errno);
  }
  return Error();
}

int WaitForSignal() {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(g_read_fd, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 ? b : SIGTERM;  // a pipe that fails cannot be waited on: shut down
  }
}

bool IsReloadSignal(int signo) {
  return signo == SIGHUP;
}

std::string_view SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return "signal";
  }
}

}  // namespace bx::node

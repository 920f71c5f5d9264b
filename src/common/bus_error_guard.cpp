#include "common/bus_error_guard.h"

#include <setjmp.h>
#include <signal.h>

#include <mutex>

namespace bx {

namespace {

thread_local sigjmp_buf* t_escape = nullptr;
struct sigaction g_previous {};

void OnBusError(int sig, siginfo_t* info, void* context) {
  if (t_escape != nullptr) siglongjmp(*t_escape, 1);
  // Not a guarded read: whatever was there before decides.
  if ((g_previous.sa_flags & SA_SIGINFO) != 0) {
    if (g_previous.sa_sigaction != nullptr) g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previous.sa_handler == SIG_IGN) return;
  if (g_previous.sa_handler == SIG_DFL || g_previous.sa_handler == nullptr) {
    ::signal(SIGBUS, SIG_DFL);
    ::raise(SIGBUS);
    return;
  }
  g_previous.sa_handler(sig);
}

void Install() {
  struct sigaction act {};
  act.sa_sigaction = OnBusError;
  // Not blocked while handled: the jump out leaves the mask as it was, with
  // no system call to save and restore it on every guarded read.
  act.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&act.sa_mask);
  ::sigaction(SIGBUS, &act, &g_previous);
}

}  // namespace

bool RunGuardedAgainstBusErrorImpl(void (*fn)(void*), void* arg) {
  static std::once_flag installed;
  std::call_once(installed, Install);
  sigjmp_buf escape;
  sigjmp_buf* const outer = t_escape;
  if (sigsetjmp(escape, 0) != 0) {
    t_escape = outer;
    return false;
  }
  t_escape = &escape;
  fn(arg);
  t_escape = outer;
  return true;
}

}  // namespace bx

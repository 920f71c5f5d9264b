// ThreadSanitizer builds only: the part of Boost.Context's ucontext backend
// that lives in its compiled library. The system library is built for the
// assembly backend alone, so the coroutine server (http_server_conn.h picks
// the ucontext backend under TSan) would otherwise not link.
#if defined(__SANITIZE_THREAD__)

#include "net/http_server_conn.h"

namespace boost::context::detail {

namespace {
// The record of the context running on this thread; the first use on a
// thread creates the record of the thread's own stack.
thread_local fiber_activation_record* current_record = nullptr;
thread_local std::size_t record_users = 0;
}  // namespace

fiber_activation_record_initializer::fiber_activation_record_initializer() noexcept {
  if (record_users++ == 0) current_record = new fiber_activation_record();
}

fiber_activation_record_initializer::~fiber_activation_record_initializer() {
  if (--record_users == 0) {
    delete current_record;
    current_record = nullptr;
  }
}

fiber_activation_record*& fiber_activation_record::current() noexcept {
  thread_local fiber_activation_record_initializer initializer;
  return current_record;
}

}  // namespace boost::context::detail

#endif

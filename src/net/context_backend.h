// The Boost.Context backend for coroutine stacks. Every file that includes
// Boost.Context must include this first.
//
// ThreadSanitizer builds switch coroutine stacks through the ucontext
// backend, which tells TSan about every switch (TSan crashes on the default
// assembly backend, which it cannot see; see fiber_tsan.cpp).
#pragma once

#if defined(__SANITIZE_THREAD__) && !defined(BOOST_USE_TSAN)
#define BOOST_USE_UCONTEXT
#define BOOST_USE_TSAN
#endif

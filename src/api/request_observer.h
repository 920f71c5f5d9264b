// What a router reports about each request it served, for monitoring. The
// route is the pattern the request matched, never the raw path, so that the
// set of routes stays fixed however many chunks there are.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace bx::api {

// The route of requests whose path, as sent, matches no pattern (404s, the
// redirect of a path missing its final slash). A redirected unclean path
// counts under the pattern its raw form begins with, when there is one.
inline constexpr std::string_view kUnmatchedRoute = "unmatched";

struct RequestRecord {
  std::string_view Route;   // the matched pattern, or kUnmatchedRoute
  std::string_view Method;  // as the client sent it
  int Status = 200;         // the status that went out
  std::chrono::steady_clock::duration Elapsed{};
  uint64_t RequestBytes = 0;   // body bytes the handlers read
  uint64_t ResponseBytes = 0;  // body bytes written
};

class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  // Called once per request after its handler returned, on the request's
  // own thread; must be safe to call from many threads at once.
  virtual void Observe(const RequestRecord& record) = 0;
};

}  // namespace bx::api

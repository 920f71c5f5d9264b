// Puts a wrapper in place of a request's body for as long as the guard
// lives, and the original body back when it ends, however the handlers
// below return (a throw included). Middlewares that limit or count body
// bytes wrap the body this way.
//
//   maxBytesReader limited(*r.body, max);
//   ScopedBody swap(r, limited);
//   next(w, r);
#pragma once

#include "common/reader.h"
#include "net/http_types.h"

namespace bx::api {

class ScopedBody {
 public:
  ScopedBody(net::Request& r, Reader& replacement) : r_(r), original_(r.Body) {
    r.Body = &replacement;
  }
  ~ScopedBody() { r_.Body = original_; }
  ScopedBody(const ScopedBody&) = delete;
  ScopedBody& operator=(const ScopedBody&) = delete;

 private:
  net::Request& r_;
  Reader* const original_;
};

}  // namespace bx::api

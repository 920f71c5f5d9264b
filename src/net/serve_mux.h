// The path multiplexer: dispatches a request to the handler registered for
// the longest pattern matching its (decoded) path.
//
// A pattern ending in "/" names a subtree and matches every path that begins
// with it; any other pattern matches only the identical path. Letter case
// matters and the method plays no part. Before dispatch the multiplexer
// answers by itself:
//   - 301 to the cleaned path when the path holds "." or ".." segments or
//     repeated slashes (not for CONNECT), the query kept;
//   - 301 to path + "/" when only the final slash of a subtree pattern is
//     missing, the query kept;
//   - 404 "404 page not found\n" (text/plain, X-Content-Type-Options: nosniff)
//     when nothing matches.
//
//   ServeMux mux;
//   if (auto err = mux.Handle("/internal/chunk/read/", read)) { ... }
//   Handler h = std::move(mux);   // or [&mux](auto& w, auto& r) { mux.ServeHTTP(w, r); }
//
// Fill the multiplexer before serving: Handle must not run concurrently with
// ServeHTTP (dispatch takes no lock).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "net/http_types.h"

namespace bx::net {

class ServeMux {
 public:
  // Registers `handler` under `pattern`. Registering the same pattern twice
  // is a programming error and returns "http: multiple registrations for
  // <pattern>"; a pattern not beginning with "/" or an empty handler is
  // refused as well. The multiplexer is unchanged on error.
  bx::Error Handle(std::string pattern, Handler handler);

  void ServeHTTP(ResponseWriter& w, Request& r) const { (void)Serve(w, r); }
  void operator()(ResponseWriter& w, Request& r) const { ServeHTTP(w, r); }
  // ServeHTTP that also tells which pattern the request's path matched
  // (nullptr when none), looked up once for both: the pattern is returned
  // whether its handler ran or the path was redirected first.
  const std::string* Serve(ResponseWriter& w, Request& r) const;

  // The handler whose pattern matches `path` best, or nullptr.
  const Handler* Match(std::string_view path) const;

 private:
  bool ShouldRedirectToSlash(std::string_view path) const;
  // The best pattern for `path` (nullptr when none) and its handler's index.
  std::pair<const std::string*, size_t> find(std::string_view path) const;

  std::vector<Handler> handlers_;
  // Every pattern, exact and subtree, to its index in handlers_.
  std::map<std::string, size_t, std::less<>> exact_;
  // Subtree patterns, longest first.
  std::vector<std::pair<std::string, size_t>> subtrees_;
};

// Answers with a 301 to `location` the way the multiplexer does: Location
// header, and for GET a small HTML body pointing at it.
void RedirectPermanent(ResponseWriter& w, const Request& r, const std::string& location);

// Answers 404 "404 page not found\n" as plain text.
void NotFound(ResponseWriter& w);

}  // namespace bx::net

/*
 * Collects routes and middlewares in lists and turns them into one handler when BuildHandler runs.
 * The prefix is joined to a path as the route is added, but middlewares wrap the handlers only at
 * the build, so Use also covers routes added before it.
 */
#include "protocol/router.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "net/serve_mux.h"
#include "protocol/middleware.h"
#include "protocol/stderr_log.h"

namespace bx::protocol {

void Router::Use(Middleware middleware) {
  middlewares_.push_back(std::move(middleware));
}

void Router::Handle(std::string method, const std::string& path, net::Handler handler) {
  routes_.push_back(Route{std::move(method), prefix_ + path, std::move(handler)});
}

void Router::GET(const std::string& path, net::Handler handler) {
  Handle("GET", path, std::move(handler));
}

void Router::POST(const std::string& path, net::Handler handler) {
  Handle("POST", path, std::move(handler));
}

void Router::DELETE(const std::string& path, net::Handler handler) {
  Handle("DELETE", path, std::move(handler));
}

net::Handler Router::BuildHandler() const {
  auto mux = std::make_shared<net::ServeMux>();
  for (const Route& route : routes_) {
    net::Handler h = route.Handler;
    // Wrapping from last to first puts the first added outermost: A, B, C gives A(B(C(handler))).
    // In BuildInternalRouter, recovery therefore encloses the other two.
    for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) h = (*it)(std::move(h));
    if (Error err = mux->Handle(route.Path, std::move(h))) {
      // Two routes on one path: a mistake in the code that builds the router.
      StderrLogf("%v", err);
      std::abort();
    }
  }
  // The lambda shares ownership of the mux, so the handler can outlive this Router.
  return [mux](net::ResponseWriter& w, net::Request& r) { mux->ServeHTTP(w, r); };
}

Router BuildInternalRouter() {
  Router r("/internal");
  r.Use(RecoveryMiddleware);
  r.Use(SecurityHeadersMiddleware);
  r.Use(LoggingMiddleware);
  return r;
}

Router BuildHealthRouter() {
  return Router("");
}

}  // namespace bx::protocol

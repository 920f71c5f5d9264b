// Routes of one HTTP listener under a common path prefix, wrapped in an
// ordered list of middlewares and served through a path multiplexer.
//
//   Router r = BuildInternalRouter();        // prefix "/internal"
//   r.Use(AuthMiddleware(token));            // runs inside the first three
//   r.GET("/status", status_handler);        // full path "/internal/status"
//   net::Handler h = r.BuildHandler();
//
// Dispatch is by path only; the method recorded with a route is never used,
// so handlers check the method themselves.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/request_observer.h"
#include "net/http_types.h"

namespace bx::api {

// Takes the next handler and returns a handler that wraps it.
using Middleware = std::function<net::Handler(net::Handler)>;

struct Route {
  std::string Method;  // recorded only, never used for dispatch
  std::string Path;    // the router's prefix followed by the path given
  net::Handler Handler;
};

class Router {
 public:
  explicit Router(std::string prefix) : prefix_(std::move(prefix)) {}

  // Appends a middleware; the first one added ends up outermost.
  void Use(Middleware middleware);
  // Reports every request the built handler serves, routed or not, to
  // `observer`, from outside every middleware.
  void Observe(std::shared_ptr<RequestObserver> observer) { observer_ = std::move(observer); }
  // Appends a route under prefix + path (plain concatenation).
  void Handle(std::string method, const std::string& path, net::Handler handler);
  void GET(const std::string& path, net::Handler handler);
  void POST(const std::string& path, net::Handler handler);
  void DELETE(const std::string& path, net::Handler handler);

  // The handler of the whole router: every route wrapped in every middleware,
  // registered by path in a fresh multiplexer. Later changes to the router do
  // not affect a handler already built. Two routes with the same path are a
  // programming error and abort here.
  net::Handler BuildHandler() const;

  const std::vector<Route>& routes() const { return routes_; }
  const std::string& prefix() const { return prefix_; }

 private:
  std::vector<Route> routes_;
  std::vector<Middleware> middlewares_;
  std::string prefix_;
  std::shared_ptr<RequestObserver> observer_;
};

inline Router NewRouter(std::string prefix) {
  return Router(std::move(prefix));
}

// The router of the API listener: prefix "/internal", with Recovery,
// SecurityHeaders and Logging, in this order.
Router BuildInternalRouter();

// The router of the health listener: no prefix, no middleware.
Router BuildHealthRouter();

}  // namespace bx::api

// Routes of one HTTP listener under a common path prefix, wrapped in an
// ordered list of middlewares and served through a path multiplexer.
//
//   Router r = BuildInternalRouter();        // prefix "/internal"
//   r.Use(AuthMiddleware(token));            // runs inside the first three
//   r.GET("/chunk/read/", [&](auto& w, auto& r, std::string_view id) { ... });
//   r.Any("/status", status_handler);        // full path "/internal/status"
//   net::Handler h = r.BuildHandler();
//
// A request is matched once: the multiplexer picks the route by path, then
// the route's method decides. A route registered for one method answers any
// other with 405 "方法不允许" (a JSON envelope), inside every middleware, so
// refusals by the middlewares come first. Its handler runs only for its own
// method and gets the part of the path after the route's pattern.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/request_observer.h"
#include "net/http_types.h"

namespace bx::api {

// Takes the next handler and returns a handler that wraps it.
using Middleware = std::function<net::Handler(net::Handler)>;

// A route's handler: the exchange, and the request path after the route's
// full pattern (the chunk id under "/internal/chunk/read/"; empty for a
// route without a final slash, which matches its path exactly).
using RouteHandler =
    std::function<void(net::ResponseWriter&, net::Request&, std::string_view rest)>;

struct Route {
  std::string Method;  // the one method served; empty for any method
  std::string Path;    // the router's prefix followed by the path given
  RouteHandler Handler;
};

class Router {
 public:
  explicit Router(std::string prefix) : prefix_(std::move(prefix)) {}

  // Appends a middleware; the first one added ends up outermost.
  void Use(Middleware middleware);
  // Reports every request the built handler serves, routed or not, to
  // `observer`, from outside every middleware.
  void Observe(std::shared_ptr<RequestObserver> observer) { observer_ = std::move(observer); }
  // Appends a route for `method` (empty: any method) under prefix + path
  // (plain concatenation). A handler without the `rest` parameter fits too.
  void Handle(std::string method, const std::string& path, RouteHandler handler);
  void Handle(std::string method, const std::string& path, net::Handler handler);
  template <typename H>
  void GET(const std::string& path, H&& handler) {
    Handle("GET", path, std::forward<H>(handler));
  }
  template <typename H>
  void POST(const std::string& path, H&& handler) {
    Handle("POST", path, std::forward<H>(handler));
  }
  template <typename H>
  void DELETE(const std::string& path, H&& handler) {
    Handle("DELETE", path, std::forward<H>(handler));
  }
  template <typename H>
  void Any(const std::string& path, H&& handler) {
    Handle("", path, std::forward<H>(handler));
  }

  // The handler of the whole router: every route, behind its method check,
  // wrapped in every middleware and registered by path in a fresh
  // multiplexer. Later changes to the router do not affect a handler already
  // built. Two routes with the same path are a programming error (whatever
  // their methods) and abort here.
  net::Handler BuildHandler() const;

  const std::vector<Route>& routes() const { return routes_; }
  const std::string& prefix() const { return prefix_; }

 private:
  std::vector<Route> routes_;
  std::vector<Middleware> middlewares_;
  std::string prefix_;
  std::shared_ptr<RequestObserver> observer_;
};

// The router of the API listener: prefix "/internal", with Recovery,
// SecurityHeaders and Logging, in this order.
Router BuildInternalRouter();

// The router of the health listener: no prefix, no middleware.
Router BuildHealthRouter();

}  // namespace bx::api

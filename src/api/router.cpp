/*
 * Turns a router's route list into one request handler. Registration only appends to the lists;
 * BuildHandler then wraps each route in its method check and the middlewares and hands it to a
 * shared multiplexer. With an observer set, each request also runs through a metering writer and a
 * counting body reader, and their totals go into one record once the multiplexer returns. Routes,
 * middlewares and the observer must therefore be set before BuildHandler.
 */
#include "api/router.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "api/json_io.h"
#include "api/middleware.h"
#include "api/models.h"
#include "api/scoped_body.h"
#include "common/stderr_log.h"
#include "net/serve_mux.h"

namespace bx::api {

namespace {

// Counts the body bytes the handlers read.
class countingReader final : public Reader {
 public:
  explicit countingReader(Reader& body) : body_(body) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto n = body_.Read(buf);
    // A failed read adds nothing, and the result passes through unchanged.
    if (n) count += *n;
    return n;
  }
  uint64_t count = 0;

 private:
  Reader& body_;
};

// Remembers the status that went out (the first one given, as the server
// sends only that) and counts the body bytes written.
class meteredWriter final : public net::ResponseWriter {
 public:
  explicit meteredWriter(net::ResponseWriter& wrapped) : wrapped_(wrapped) {}

  net::Headers& Header() override { return wrapped_.Header(); }
  void WriteHeader(int code) override {
    // Codes below 200 are interim and leave the status open: 100 followed by 404 records 404,
    // while 200 followed by 500 keeps 200.
    if (status == 0 && code >= 200) status = code;
    wrapped_.WriteHeader(code);
  }
  Result<size_t> Write(std::string_view data) override {
    // A body write without an earlier WriteHeader implies 200, so a later WriteHeader can no
    // longer change the recorded status.
    if (status == 0) status = 200;
    auto n = wrapped_.Write(data);
    if (n) bytes += *n;
    return n;
  }
  Result<int64_t> SendFile(int fd, int64_t offset, int64_t count, net::SendCheck* check) override {
    if (status == 0) status = 200;
    auto n = wrapped_.SendFile(fd, offset, count, check);
    if (n) bytes += static_cast<uint64_t>(*n);
    return n;
  }

  int status = 0;  // 0 until something went out; nothing at all means 200
  uint64_t bytes = 0;

 private:
  net::ResponseWriter& wrapped_;
};

}  // namespace

void Router::Use(Middleware middleware) {
  middlewares_.push_back(std::move(middleware));
}

void Router::Handle(std::string method, const std::string& path, RouteHandler handler) {
  routes_.push_back(Route{std::move(method), prefix_ + path, std::move(handler)});
}

void Router::Handle(std::string method, const std::string& path, net::Handler handler) {
  // The adapter drops the rest of the path, so both kinds of handler are stored as one
  // RouteHandler type.
  Handle(std::move(method), path,
         [handler = std::move(handler)](net::ResponseWriter& w, net::Request& r, std::string_view) {
           handler(w, r);
         });
}

net::Handler Router::BuildHandler() const {
  auto mux = std::make_shared<net::ServeMux>();
  for (const Route& route : routes_) {
    // Innermost, so that every middleware sees the request first. The
    // multiplexer calls it only for paths that start with the pattern.
    net::Handler h = [method = route.Method, patternSize = route.Path.size(),
                      handler = route.Handler](net::ResponseWriter& w, net::Request& r) {
      if (!method.empty() && r.Method != method) {
        return WriteJSON(w, 405, NewErrorResponse(405, "方法不允许"));
      }
      // For the pattern "/internal/chunk/read/" (21 characters) and the path
      // "/internal/chunk/read/c1", the handler gets "c1". The view points into r.Path and is valid
      // only while that string is unchanged.
      handler(w, r, std::string_view(r.Path).substr(patternSize));
    };
    // Wrapping runs from last to first, so middlewares A, B produce A(B(route)) and A sees the
    // request first.
    for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) h = (*it)(std::move(h));
    if (Error err = mux->Handle(route.Path, std::move(h)); err.Failed()) {
      // Two routes on one path: a mistake in the code that builds the router.
      StderrLogf("%v", err);
      std::abort();
    }
  }
  if (!observer_) {
    return [mux](net::ResponseWriter& w, net::Request& r) { mux->ServeHTTP(w, r); };
  }
  return [mux, observer = observer_](net::ResponseWriter& w, net::Request& r) {
    const auto start = std::chrono::steady_clock::now();
    meteredWriter metered(w);
    std::optional<countingReader> body;
    // Declared after the counter so that it is destroyed first: the original body is back in the
    // request before the counter goes away. A request without a body leaves both empty and reports
    // 0 bytes.
    std::optional<ScopedBody> swap;
    if (r.Body != nullptr) swap.emplace(r, body.emplace(*r.Body));
    const std::string* pattern = mux->Serve(metered, r);
    observer->Observe(RequestRecord{
        .Route = pattern != nullptr ? std::string_view(*pattern) : kUnmatchedRoute,
        .Method = r.Method,
        .Status = metered.status == 0 ? 200 : metered.status,
        .Elapsed = std::chrono::steady_clock::now() - start,
        .RequestBytes = body ? body->count : 0,
        .ResponseBytes = metered.bytes,
    });
  };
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

}  // namespace bx::api

/*
 * Turns each observed request into Prometheus updates and an entry in the recent-requests window.
 * Observe finds the route's cached series under seriesMu_, creates what is missing, copies the
 * metric pointers out and updates them after the lock is released. Methods and statuses are folded
 * into fixed sets of labels, so a new series count can come only from a new route once those are
 * filled.
 */
#include "metrics/http_metrics.h"

#include <array>
#include <chrono>

namespace bx::metrics {

namespace {

// From a millisecond (a small read from the page cache) to a minute (a
// large upload over a slow link).
const prometheus::Histogram::BucketBoundaries kLatencyBounds = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

}  // namespace

HttpMetrics::HttpMetrics(prometheus::Registry& registry)
    : requests_(prometheus::BuildCounter()
                    .Name("brindlebox_http_requests_total")
                    .Help("HTTP requests served, by route pattern, method and status class.")
                    .Register(registry)),
      duration_(prometheus::BuildHistogram()
                    .Name("brindlebox_http_request_duration_seconds")
                    .Help("Time from the request reaching the router to its handler returning.")
                    .Register(registry)),
      requestBytes_(prometheus::BuildCounter()
                        .Name("brindlebox_http_request_body_bytes_total")
                        .Help("Request body bytes read by the handlers, by route pattern.")
                        .Register(registry)),
      responseBytes_(prometheus::BuildCounter()
                         .Name("brindlebox_http_response_body_bytes_total")
                         .Help("Response body bytes written, by route pattern.")
                         .Register(registry)) {}

namespace {

constexpr std::array<std::string_view, 7> kKnownMethods = {"GET",  "POST",    "PUT",  "DELETE",
                                                           "HEAD", "OPTIONS", "PATCH"};

// Positions in RouteSeries::requests; the last of each is "other".
size_t MethodIndex(std::string_view method) {
  for (size_t i = 0; i < kKnownMethods.size(); ++i) {
    if (method == kKnownMethods[i]) return i;
  }
  // Index 7, the last of the kMethodLabels rows. A method added to the list needs that constant
  // raised too, or this index runs past the array. Matching is case-sensitive, so "get" lands
  // here.
  return kKnownMethods.size();
}

size_t StatusClassIndex(int status) {
  // Must accept the same range as StatusClassLabel, because a series is cached under this index
  // but labelled by that function. Status 404 gives 404 / 100 - 1 = 3, the 4xx column; 99 and 600
  // give 5.
  if (status < 100 || status > 599) return 5;
  return static_cast<size_t>(status / 100 - 1);
}

}  // namespace

HttpMetrics::RouteSeries& HttpMetrics::seriesOf(std::string_view route) {
  // The map's transparent comparator lets a string_view be looked up directly; a std::string is
  // built only for a route not seen before.
  auto it = series_.find(route);
  if (it == series_.end()) {
    const std::string r(route);
    RouteSeries s;
    s.duration = &duration_.Add({{"route", r}}, kLatencyBounds);
    s.requestBytes = &requestBytes_.Add({{"route", r}});
    s.responseBytes = &responseBytes_.Add({{"route", r}});
    it = series_.emplace(r, s).first;
  }
  return it->second;
}

void HttpMetrics::Observe(const api::RequestRecord& record) {
  prometheus::Counter* requests = nullptr;
  prometheus::Histogram* duration = nullptr;
  prometheus::Counter* requestBytes = nullptr;
  prometheus::Counter* responseBytes = nullptr;
  {
    MutexLock lock(seriesMu_);
    RouteSeries& s = seriesOf(record.Route);
    // A reference to the cached pointer, so the assignment below fills the cache itself. With a
    // plain copy the slot would stay null and each request would go through the family's lookup
    // again.
    prometheus::Counter*& slot =
        s.requests[MethodIndex(record.Method)][StatusClassIndex(record.Status)];
    if (slot == nullptr) {
      slot = &requests_.Add({{"route", std::string(record.Route)},
                             {"method", std::string(MethodLabel(record.Method))},
                             {"status_class", StatusClassLabel(record.Status)}});
    }
    requests = slot;
    duration = s.duration;
    requestBytes = s.requestBytes;
    responseBytes = s.responseBytes;
  }
  // Counters and histograms are thread-safe on their own, so seriesMu_ need not be held here.
  requests->Increment();
  duration->Observe(std::chrono::duration<double>(record.Elapsed).count());
  requestBytes->Increment(static_cast<double>(record.RequestBytes));
  responseBytes->Increment(static_cast<double>(record.ResponseBytes));
  recent_.Add(record.Elapsed);
}

std::string_view MethodLabel(std::string_view method) {
  const size_t i = MethodIndex(method);
  return i < kKnownMethods.size() ? kKnownMethods[i] : std::string_view("other");
}

std::string StatusClassLabel(int status) {
  if (status < 100 || status > 599) return "other";
  return std::string(1, static_cast<char>('0' + status / 100)) + "xx";
}

}  // namespace bx::metrics

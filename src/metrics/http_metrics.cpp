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

void HttpMetrics::Observe(const protocol::RequestRecord& record) {
  const std::string route(record.route);
  requests_
      .Add({{"route", route},
            {"method", std::string(MethodLabel(record.method))},
            {"status_class", StatusClassLabel(record.status)}})
      .Increment();
  const double seconds = std::chrono::duration<double>(record.elapsed).count();
  duration_.Add({{"route", route}}, kLatencyBounds).Observe(seconds);
  requestBytes_.Add({{"route", route}}).Increment(static_cast<double>(record.requestBytes));
  responseBytes_.Add({{"route", route}}).Increment(static_cast<double>(record.responseBytes));
  recent_.Add(record.elapsed);
}

std::string_view MethodLabel(std::string_view method) {
  static constexpr std::array<std::string_view, 7> kKnown = {"GET",  "POST",    "PUT",  "DELETE",
                                                             "HEAD", "OPTIONS", "PATCH"};
  for (std::string_view known : kKnown) {
    if (method == known) return known;
  }
  return "other";
}

std::string StatusClassLabel(int status) {
  if (status < 100 || status > 599) return "other";
  return std::string(1, static_cast<char>('0' + status / 100)) + "xx";
}

}  // namespace bx::metrics

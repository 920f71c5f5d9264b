// The HTTP figures of one listener: requests by route, method and status
// class, a latency histogram and body bytes per route, kept in a Prometheus
// registry; and the last minute's requests for the status page.
//
//   auto registry = std::make_shared<prometheus::Registry>();
//   auto http = std::make_shared<HttpMetrics>(*registry);
//   router.Observe(http);
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "api/request_observer.h"
#include "common/mutex.h"
#include "metrics/recent_requests.h"

namespace bx::metrics {

class HttpMetrics final : public api::RequestObserver {
 public:
  // Adds the families to `registry`, which must outlive this object.
  explicit HttpMetrics(prometheus::Registry& registry);

  void Observe(const api::RequestRecord& record) override;

  const RecentRequests& Recent() const { return recent_; }

 private:
  static constexpr size_t kMethodLabels = 8;   // the usual seven and "other"
  static constexpr size_t kStatusClasses = 6;  // 1xx-5xx and "other"
  // The series of one route, looked up in the families once: a family's
  // lookup builds and hashes its label set under its own lock, which would
  // otherwise be paid four times per request.
  struct RouteSeries {
    prometheus::Histogram* duration = nullptr;
    prometheus::Counter* requestBytes = nullptr;
    prometheus::Counter* responseBytes = nullptr;
    // By method label and status class, filled as they occur.
    std::array<std::array<prometheus::Counter*, kStatusClasses>, kMethodLabels> requests{};
  };
  RouteSeries& seriesOf(std::string_view route) REQUIRES(seriesMu_);

  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Family<prometheus::Histogram>& duration_;
  prometheus::Family<prometheus::Counter>& requestBytes_;
  prometheus::Family<prometheus::Counter>& responseBytes_;
  RecentRequests recent_;
  Mutex seriesMu_;
  // Routes are patterns, a fixed few; nodes are never removed, so the
  // references stay valid.
  std::map<std::string, RouteSeries, std::less<>> series_ GUARDED_BY(seriesMu_);
};

// The method as a label value: the usual methods as sent, anything else
// "other", so that clients cannot grow the set of series.
std::string_view MethodLabel(std::string_view method);
// "1xx" to "5xx"; "other" outside 100-599.
std::string StatusClassLabel(int status);

}  // namespace bx::metrics

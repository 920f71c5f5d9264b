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

#include <string>
#include <string_view>

#include "metrics/recent_requests.h"
#include "protocol/request_observer.h"

namespace bx::metrics {

class HttpMetrics final : public protocol::RequestObserver {
 public:
  // Adds the families to `registry`, which must outlive this object.
  explicit HttpMetrics(prometheus::Registry& registry);

  void Observe(const protocol::RequestRecord& record) override;

  const RecentRequests& Recent() const { return recent_; }

 private:
  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Family<prometheus::Histogram>& duration_;
  prometheus::Family<prometheus::Counter>& requestBytes_;
  prometheus::Family<prometheus::Counter>& responseBytes_;
  RecentRequests recent_;
};

// The method as a label value: the usual methods as sent, anything else
// "other", so that clients cannot grow the set of series.
std::string_view MethodLabel(std::string_view method);
// "1xx" to "5xx"; "other" outside 100-599.
std::string StatusClassLabel(int status);

}  // namespace bx::metrics

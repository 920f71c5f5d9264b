#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "metrics/exposition_test_util.h"
#include "metrics/http_metrics.h"

namespace bx::metrics {
namespace {

using namespace std::chrono_literals;
using metricstest::Exposition;
using metricstest::ParseExposition;
using metricstest::Render;

// Several request threads observe at once, each meeting routes, methods and
// status classes that may have no series yet, while scrapes render the
// registry over and over: every observation is counted exactly once, and
// no scrape sees a total go back.
TEST(HttpMetricsConcurrencyTest, ObserversOnManyThreadsLoseNothingWhileScraped) {
  const std::string routes[] = {"/a", "/b/", "unmatched"};
  const std::string methods[] = {"GET", "POST", "BREW"};
  const int statuses[] = {200, 404, 503};
  constexpr int kCombinations = 27;
  constexpr int kThreads = 4;
  constexpr int kScrapes = 30;

  prometheus::Registry registry;
  HttpMetrics http(registry);
  // The observers go on, a whole round of every combination at a time,
  // until the scrapes are done; each counts its own rounds.
  std::atomic<bool> stop{false};
  std::vector<uint64_t> rounds(kThreads, 0);
  std::vector<std::thread> observers;
  for (int t = 0; t < kThreads; ++t) {
    observers.emplace_back([&, t] {
      do {
        for (int i = 0; i < kCombinations; ++i) {
          // Each thread walks the combinations from another place, so that
          // they first meet a series at different moments.
          const int c = (i + t * 7) % kCombinations;
          http.Observe({routes[c / 9], methods[c / 3 % 3], statuses[c % 3], 1ms, 1, 2});
        }
        ++rounds[t];
      } while (!stop.load());
    });
  }

  double lastTotal = 0;
  uint64_t lastRecent = 0;
  for (int scrape = 0; scrape < kScrapes; ++scrape) {
    Exposition e = ParseExposition(Render(registry));
    double total = 0;
    for (const auto& s : e.samples) {
      if (s.name == "brindlebox_http_requests_total") total += s.value;
    }
    EXPECT_GE(total, lastTotal);
    lastTotal = total;
    // Nothing leaves the recent window before it is a minute long.
    const RecentRequests::Summary recent = http.Recent().Read();
    if (recent.WindowSeconds < RecentRequests::kWindowSeconds) {
      EXPECT_GE(recent.Count, lastRecent);
    }
    lastRecent = recent.Count;
  }
  stop = true;
  for (auto& th : observers) th.join();
  uint64_t allRounds = 0;
  for (uint64_t r : rounds) allRounds += r;
  const uint64_t total = allRounds * kCombinations;
  EXPECT_LE(lastTotal, static_cast<double>(total));  // no scrape saw more than was observed

  Exposition e = ParseExposition(Render(registry));
  const auto perCombination = static_cast<double>(allRounds);
  for (int c = 0; c < kCombinations; ++c) {
    const std::string route = routes[c / 9];
    const std::string method(MethodLabel(methods[c / 3 % 3]));
    const std::string status = StatusClassLabel(statuses[c % 3]);
    EXPECT_EQ(e.Value("brindlebox_http_requests_total",
                      {{"route", route}, {"method", method}, {"status_class", status}}),
              perCombination)
        << route << " " << method << " " << status;
  }
  EXPECT_EQ(e.SeriesOf("brindlebox_http_requests_total").size(), size_t{kCombinations});
  for (const std::string& route : routes) {
    const double perRoute = perCombination * 9;
    EXPECT_EQ(e.Value("brindlebox_http_request_duration_seconds_count", {{"route", route}}),
              perRoute)
        << route;
    EXPECT_EQ(e.Value("brindlebox_http_request_body_bytes_total", {{"route", route}}), perRoute)
        << route;
    EXPECT_EQ(e.Value("brindlebox_http_response_body_bytes_total", {{"route", route}}),
              2 * perRoute)
        << route;
  }
  const RecentRequests::Summary recent = http.Recent().Read();
  if (recent.WindowSeconds < RecentRequests::kWindowSeconds) {
    EXPECT_EQ(recent.Count, total);
  }
}

}  // namespace
}  // namespace bx::metrics

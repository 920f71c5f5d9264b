// The HTTP figures are counted from every request thread at once while
// scrapes read them: no count may be lost and no scrape may see a torn
// family.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "node/node_metrics.h"
#include "testing/test_util.h"

namespace bx::node {
namespace {

TEST(NodeMetricsConcurrencyTest, CountsFromManyThreadsWhileScraped) {
  NodeMetrics metrics(NodeMetricSources{});
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  const std::string routes[] = {"/internal/chunk/read/", "/internal/chunk/write", "unmatched"};
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  std::atomic<int> scrapes{0};
  // Scrapes until the workers are done, and at least once after they
  // started, however the threads are scheduled.
  std::thread scraper([&] {
    started = true;
    do {
      std::string text = metrics.Exposition();
      EXPECT_NE(text.find("# TYPE brindlebox_build_info gauge"), std::string::npos);
      (void)metrics.Status();
      scrapes.fetch_add(1);
    } while (!done.load());
  });
  EXPECT_TRUE(bx::testing::WaitFor([&] { return started.load(); }, std::chrono::seconds(5)));
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        metrics.Http()->Observe(api::RequestRecord{
            .Route = routes[(t + i) % 3],
            .Method = "GET",
            .Status = 200,
            .Elapsed = std::chrono::microseconds(i % 500),
            .RequestBytes = 1,
            .ResponseBytes = 2,
        });
      }
    });
  }
  for (std::thread& w : workers) w.join();
  done = true;
  scraper.join();
  EXPECT_GT(scrapes.load(), 0);

  const std::string text = metrics.Exposition();
  double requests = 0;
  double count = 0;
  const std::regex sample(
      R"((brindlebox_http_requests_total|brindlebox_http_request_duration_seconds_count)\{[^}]*\} ([0-9.e+]+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), sample);
       it != std::sregex_iterator(); ++it) {
    ((*it)[1] == "brindlebox_http_requests_total" ? requests : count) += std::stod((*it)[2]);
  }
  EXPECT_EQ(requests, kThreads * kPerThread);
  EXPECT_EQ(count, kThreads * kPerThread);
  EXPECT_EQ(metrics.Status().Requests.Count, kThreads * kPerThread);
}

}  // namespace
}  // namespace bx::node

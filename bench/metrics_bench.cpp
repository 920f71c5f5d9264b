// The cost monitoring adds to requests and scrapes: one request counted
// into the HTTP figures (what every API request pays), from one thread and
// from several, and one whole exposition.
//
//   metrics_bench --benchmark_filter=Observe
#include <benchmark/benchmark.h>

#include <string>

#include "node/node_metrics.h"

namespace bx::node {
namespace {

NodeMetrics& TheMetrics() {
  static NodeMetrics metrics{NodeMetricSources{}};
  return metrics;
}

void BM_ObserveRequest(benchmark::State& state) {
  static const std::string routes[] = {"/internal/chunk/read/", "/internal/chunk/write",
                                       "/internal/status"};
  auto http = TheMetrics().Http();
  int i = 0;
  for (auto _ : state) {
    http->Observe(api::RequestRecord{.Route = routes[i++ % 3],
                                     .Method = "GET",
                                     .Status = 200,
                                     .Elapsed = std::chrono::microseconds(300),
                                     .RequestBytes = 0,
                                     .ResponseBytes = 4096});
  }
}
BENCHMARK(BM_ObserveRequest)->Threads(1)->Threads(4)->UseRealTime();

void BM_Exposition(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(TheMetrics().Exposition());
}
BENCHMARK(BM_Exposition)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bx::node

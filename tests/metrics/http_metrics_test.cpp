/*
 * Checks how HTTP request records turn into labelled Prometheus series and into the
 * recent-requests summary. The label functions are tested directly; the other tests feed records
 * to HttpMetrics, render the registry to text and look figures up in the parsed result, so they
 * depend on what a scrape would show and not on internals. The fixture gives each test its own
 * registry, so counts start from nothing and expected totals are exact.
 */
#include "metrics/http_metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "metrics/exposition_test_util.h"

namespace bx::metrics {
namespace {

using namespace std::chrono_literals;
using metricstest::Exposition;
using metricstest::Labels;
using metricstest::ParseExposition;
using metricstest::Render;

constexpr const char* kRequests = "brindlebox_http_requests_total";
// The base name of a histogram: its samples appear under this name with _bucket, _sum and _count
// appended, while its TYPE and HELP lines use the base name alone.
constexpr const char* kDuration = "brindlebox_http_request_duration_seconds";
constexpr const char* kRequestBytes = "brindlebox_http_request_body_bytes_total";
constexpr const char* kResponseBytes = "brindlebox_http_response_body_bytes_total";

// The defaults let a test spell out only the fields it is about. The braces fill the record by
// position, so the arguments must stay in the order of its fields.
api::RequestRecord Record(std::string_view route, std::string_view method, int status,
                          std::chrono::steady_clock::duration elapsed = 1ms,
                          uint64_t requestBytes = 0, uint64_t responseBytes = 0) {
  return {route, method, status, elapsed, requestBytes, responseBytes};
}

class HttpMetricsTest : public ::testing::Test {
 protected:
  // Each call renders and parses anew. The result is a snapshot that later observations do not
  // change, so a test must scrape again after observing more.
  Exposition Scrape() { return ParseExposition(Render(registry_)); }

  // Must stay declared before http_: members are initialised in declaration order and destroyed in
  // reverse, so the registry exists before http_ is built on it and outlives it.
  prometheus::Registry registry_;
  HttpMetrics http_{registry_};
};

// The near misses "GETS", "GE" and "POST " show that the whole string has to match, not a prefix
// in either direction.
TEST(HttpMetricsLabelTest, MethodLabelKeepsTheUsualSevenAndFoldsEverythingElse) {
  const struct {
    std::string_view method;
    std::string_view want;
  } cases[] = {
      {"GET", "GET"},       {"POST", "POST"},     {"PUT", "PUT"},
      {"DELETE", "DELETE"}, {"HEAD", "HEAD"},     {"OPTIONS", "OPTIONS"},
      {"PATCH", "PATCH"},   {"get", "other"},  // methods are case-sensitive
      {"BREW", "other"},    {"CONNECT", "other"}, {"TRACE", "other"},
      {"", "other"},        {"GETS", "other"},    {"GE", "other"},
      {"POST ", "other"},   {"other", "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MethodLabel(c.method), c.want) << "'" << c.method << "'";
  }
}

// The rows sit on both sides of each end of the range: 99 and 600 are "other", 100 and 599 are
// not. A negative status is "other" too, not the class of its absolute value.
TEST(HttpMetricsLabelTest, StatusClassLabelCoversOneHundredToFiveNinetyNine) {
  const struct {
    int status;
    std::string want;
  } cases[] = {
      {-200, "other"}, {0, "other"}, {99, "other"}, {100, "1xx"},   {199, "1xx"},
      {200, "2xx"},    {206, "2xx"}, {299, "2xx"},  {301, "3xx"},   {404, "4xx"},
      {499, "4xx"},    {500, "5xx"}, {599, "5xx"},  {600, "other"}, {1000, "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusClassLabel(c.status), c.want) << c.status;
  }
}

// The four families are declared with their types from the start, and no
// series exists before a request was seen: an empty route or method would
// otherwise show up as a series of its own.
TEST_F(HttpMetricsTest, DeclaresItsFamiliesAndNoSeriesBeforeTheFirstRequest) {
  Exposition before = Scrape();
  EXPECT_TRUE(before.samples.empty()) << Render(registry_);

  http_.Observe(Record("/r", "GET", 200));
  Exposition after = Scrape();
  const std::map<std::string, std::string> wantTypes = {{kRequests, "counter"},
                                                        {kDuration, "histogram"},
                                                        {kRequestBytes, "counter"},
                                                        {kResponseBytes, "counter"}};
  // Comparing whole maps also fails on a family that is not listed here.
  EXPECT_EQ(after.types, wantTypes);
  for (const auto& [family, type] : wantTypes) {
    // Indexing adds an empty string for a family without a HELP line, so a missing text fails this
    // check just as an empty one does.
    EXPECT_FALSE(after.help[family].empty()) << family;
  }
}

// One series per route, method label and status class: methods and
// statuses outside the known set fold into "other" instead of adding
// series, and nothing seen is lost or counted twice.
TEST_F(HttpMetricsTest, CountsEachRouteMethodAndStatusClassInItsOwnSeries) {
  // Fourteen records fall into nine series. On the read route, "get" and "BREW" with 200 share
  // other/2xx, giving 2, and BREW with 600 and PROPFIND with 42 share other/other, also giving 2.
  const api::RequestRecord records[] = {
      Record("/internal/chunk/write", "POST", 200),    Record("/internal/chunk/write", "POST", 201),
      Record("/internal/chunk/write", "POST", 500),    Record("/internal/chunk/read/", "GET", 200),
      Record("/internal/chunk/read/", "GET", 206),     Record("/internal/chunk/read/", "GET", 404),
      Record("/internal/chunk/read/", "HEAD", 200),    Record("/internal/chunk/read/", "get", 200),
      Record("/internal/chunk/read/", "BREW", 200),    Record("/internal/chunk/read/", "BREW", 600),
      Record("/internal/chunk/read/", "PROPFIND", 42), Record(api::kUnmatchedRoute, "GET", 404),
      Record(api::kUnmatchedRoute, "GET", 404),        Record(api::kUnmatchedRoute, "GET", 301),
  };
  for (const auto& r : records) http_.Observe(r);

  const struct {
    Labels labels;
    double want;
  } cases[] = {
      {{{"route", "/internal/chunk/write"}, {"method", "POST"}, {"status_class", "2xx"}}, 2},
      {{{"route", "/internal/chunk/write"}, {"method", "POST"}, {"status_class", "5xx"}}, 1},
      {{{"route", "/internal/chunk/read/"}, {"method", "GET"}, {"status_class", "2xx"}}, 2},
      {{{"route", "/internal/chunk/read/"}, {"method", "GET"}, {"status_class", "4xx"}}, 1},
      {{{"route", "/internal/chunk/read/"}, {"method", "HEAD"}, {"status_class", "2xx"}}, 1},
      {{{"route", "/internal/chunk/read/"}, {"method", "other"}, {"status_class", "2xx"}}, 2},
      {{{"route", "/internal/chunk/read/"}, {"method", "other"}, {"status_class", "other"}}, 2},
      {{{"route", "unmatched"}, {"method", "GET"}, {"status_class", "4xx"}}, 2},
      {{{"route", "unmatched"}, {"method", "GET"}, {"status_class", "3xx"}}, 1},
  };
  Exposition e = Scrape();
  std::vector<Labels> want;
  for (const auto& c : cases) {
    EXPECT_EQ(e.Value(kRequests, c.labels), c.want) << ::testing::PrintToString(c.labels);
    want.push_back(c.labels);
  }
  // Exactly these series: none per raw method or status.
  std::vector<Labels> got = e.SeriesOf(kRequests);
  // The order of series in the text is not part of the contract, so both lists are sorted before
  // comparing. As lists and not sets, they would also differ if a series were written twice.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// Observations on the bounds themselves fall into that bucket (a bucket
// holds values up to and including its bound); the buckets add up; the
// sum is in seconds; and each route keeps a histogram of its own.
TEST_F(HttpMetricsTest, LatencyHistogramHoldsKnownObservationsInTheirBuckets) {
  const std::chrono::steady_clock::duration elapsed[] = {500us, 1ms, 1001us, 3ms, 40ms,
                                                         100ms, 2s,  60s,    90s, 0ns};
  double sumSeconds = 0;
  for (auto d : elapsed) {
    http_.Observe(Record("/slow", "GET", 200, d));
    sumSeconds += std::chrono::duration<double>(d).count();
  }
  http_.Observe(Record("/other", "GET", 200, 7s));

  // Counts are cumulative: each bucket includes all the smaller ones. 1001us is just past the
  // first bound and lifts 0.0025 to 4, 3ms lifts 0.005 to 5, and 90s is above the last finite
  // bound, so only +Inf reaches 10.
  const struct {
    std::string le;
    double want;
  } buckets[] = {
      {"0.001", 3},  // 0, 0.5 ms and exactly 1 ms
      {"0.0025", 4}, {"0.005", 5}, {"0.01", 5}, {"0.025", 5}, {"0.05", 6},
      {"0.1", 7},    {"0.25", 7},  {"0.5", 7},  {"1", 7},     {"2.5", 8},
      {"5", 8},      {"10", 8},    {"30", 8},   {"60", 9},    {"+Inf", 10},
  };
  Exposition e = Scrape();
  const std::string bucket = std::string(kDuration) + "_bucket";
  for (const auto& b : buckets) {
    EXPECT_EQ(e.Value(bucket, {{"route", "/slow"}, {"le", b.le}}), b.want) << "le=" << b.le;
  }
  std::vector<Labels> slowBuckets;
  for (const Labels& l : e.SeriesOf(bucket)) {
    if (l.at("route") == "/slow") slowBuckets.push_back(l);
  }
  // The loop above proves that each expected bound exists; the equal size proves that there are no
  // further ones.
  EXPECT_EQ(slowBuckets.size(), std::size(buckets));
  EXPECT_EQ(e.Value(std::string(kDuration) + "_count", {{"route", "/slow"}}), 10);
  std::optional<double> sum = e.Value(std::string(kDuration) + "_sum", {{"route", "/slow"}});
  ASSERT_TRUE(sum.has_value());
  // A tolerance is used because adding fractions of a second in floating point can round
  // differently. The expected sum is 152.145501.
  EXPECT_NEAR(*sum, sumSeconds, 1e-9);

  EXPECT_EQ(e.Value(std::string(kDuration) + "_count", {{"route", "/other"}}), 1);
  // The single 7s observation lies between the bounds 5 and 10, and none of the ten from the other
  // route leak in.
  EXPECT_EQ(e.Value(bucket, {{"route", "/other"}, {"le", "5"}}), 0);
  EXPECT_EQ(e.Value(bucket, {{"route", "/other"}, {"le", "10"}}), 1);
}

// Body bytes add up by route alone, whatever the method or status, and
// stay exact beyond 32 bits.
TEST_F(HttpMetricsTest, BodyBytesAddUpByRoute) {
  // 5 * 2^30 is 5368709120, above the 32-bit limit of 4294967296 but far below 2^53, so a double
  // holds it and the sums below exactly.
  constexpr uint64_t kLarge = 5ull << 30;
  http_.Observe(Record("/w", "POST", 200, 1ms, 100, 20));
  http_.Observe(Record("/w", "POST", 500, 1ms, 7, 0));
  http_.Observe(Record("/w", "PUT", 200, 1ms, kLarge, 3));
  http_.Observe(Record("/r", "GET", 200, 1ms, 0, kLarge));
  http_.Observe(Record("/r", "GET", 404, 1ms, 0, 19));

  Exposition e = Scrape();
  EXPECT_EQ(e.Value(kRequestBytes, {{"route", "/w"}}), 107.0 + kLarge);
  EXPECT_EQ(e.Value(kResponseBytes, {{"route", "/w"}}), 23);
  // A route that received no body bytes still needs a series at 0: a missing one would give
  // nullopt, which does not equal 0.
  EXPECT_EQ(e.Value(kRequestBytes, {{"route", "/r"}}), 0);
  EXPECT_EQ(e.Value(kResponseBytes, {{"route", "/r"}}), 19.0 + kLarge);
  // Two routes give two series, though /w saw two methods and both routes saw two statuses.
  EXPECT_EQ(e.SeriesOf(kRequestBytes).size(), 2u);
  EXPECT_EQ(e.SeriesOf(kResponseBytes).size(), 2u);
}

// The status page's figures come from the same observations.
TEST_F(HttpMetricsTest, RecentRequestsSeeEveryObservation) {
  EXPECT_EQ(http_.Recent().Read().Count, 0u);
  http_.Observe(Record("/a", "GET", 200, 2ms));
  http_.Observe(Record("/b", "BREW", 700, 4ms));
  http_.Observe(Record("/a", "POST", 500, 9ms));
  const RecentRequests::Summary s = http_.Recent().Read();
  EXPECT_EQ(s.Count, 3u);
  // (2 + 4 + 9) / 3 is 5 ms. The record with an unknown method and status 700 counts like the
  // others, because the summary covers all routes, methods and statuses together.
  EXPECT_EQ(s.MeanMicros, 5000);
  EXPECT_EQ(s.MaxMicros, 9000);
}

}  // namespace
}  // namespace bx::metrics

// What the node shows about itself, seen from outside: the Prometheus
// exposition after a known sequence of requests (and promtool's verdict on
// it), the health listener's other routes, the damaged-chunk list on the
// API, and the status page as headless Chromium renders it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "testing/fake_http_server.h"
#include "testing/http_call.h"
#include "testing/node_harness.h"
#include "testing/process.h"
#include "testing/test_util.h"

namespace bx::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every sample of a text exposition: "name{labels}" (labels as written) to
// its value.
std::map<std::string, double> ParseExposition(const std::string& text) {
  std::map<std::string, double> samples;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t split = line.rfind(' ');
    samples[line.substr(0, split)] = std::stod(line.substr(split + 1));
  }
  return samples;
}

// Runs `program`, bounded; the exit code, or -1 when it did not end in time
// (it is then killed by its id with the Process). Its standard output goes
// to `output`.
int RunBounded(const std::string& program, std::vector<std::string> args, std::string* output,
               std::chrono::seconds bound = 60s) {
  SpawnOptions options;
  options.args = std::move(args);
  auto p = Process::Spawn(program, options);
  std::optional<ExitStatus> st = p->Wait(bound);
  if (output != nullptr) *output = p->Stdout();
  if (!st || !st->exited) return -1;
  return st->code;
}

class MonitoringTest : public ::testing::Test {
 protected:
  void StartNode(const std::string& extra = "") {
    node_ = std::make_unique<NodeHarness>(master_.port(), extra);
    process_ = node_->Start();
    ASSERT_TRUE(node_->WaitHealthy()) << process_->Stdout();
  }
  HttpReply Api(const std::string& method, const std::string& target, const std::string& body = "",
                const std::map<std::string, std::string>& headers = {}) {
    return HttpCall(node_->port(), method, target, body, headers);
  }
  HttpReply Health(const std::string& method, const std::string& target) {
    return HttpCall(node_->port() + 1, method, target);
  }
  std::string ChunkPath(const std::string& id) const {
    return node_->dataDir() + "/chunks/" + id + ".dat";
  }

  FakeHttpServer master_{Always(200)};
  std::unique_ptr<NodeHarness> node_;
  std::unique_ptr<Process> process_;
};

TEST_F(MonitoringTest, MetricsCountAKnownSequenceOfRequests) {
  StartNode();
  // The requests, with what the client got back, so that byte counts can be
  // checked against what actually went over the wire.
  uint64_t readRouteBytes = 0;
  auto read = [&](const std::string& target, std::map<std::string, std::string> headers = {}) {
    HttpReply r = Api("GET", target, "", headers);
    readRouteBytes += r.body.size();
    return r.status;
  };
  ASSERT_EQ(Api("POST", "/internal/chunk/write?chunk_id=c1&file_id=f&index=0", "hello").status,
            200);
  ASSERT_EQ(Api("POST", "/internal/chunk/write?chunk_id=c1&file_id=f&index=0", "again").status,
            500);  // already stored
  ASSERT_EQ(Api("POST", "/internal/chunk/write?chunk_id=c2&file_id=f&index=1", "abc").status, 200);
  ASSERT_EQ(read("/internal/chunk/read/c1"), 200);
  ASSERT_EQ(read("/internal/chunk/read/c1", {{"Range", "bytes=1-2"}}), 206);
  ASSERT_EQ(read("/internal/chunk/read/nope"), 404);
  ASSERT_EQ(Api("DELETE", "/internal/chunk/delete/c1").status, 200);
  ASSERT_EQ(read("/internal/chunk/read/c1"), 404);
  ASSERT_EQ(Api("GET", "/internal/nothing").status, 404);
  ASSERT_EQ(Api("BREW", "/internal/status").status, 200);
  ASSERT_EQ(read("/internal/chunk/read/" + std::string(40, 'z')), 404);

  HttpReply m = Health("GET", "/metrics");
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(m.Get("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  std::map<std::string, double> got = ParseExposition(m.body);

  const std::string readRoute = R"(route="/internal/chunk/read/")";
  const struct {
    std::string sample;
    double want;
  } cases[] = {
      {R"(brindlebox_http_requests_total{method="POST",route="/internal/chunk/write",status_class="2xx"})",
       2},
      {R"(brindlebox_http_requests_total{method="POST",route="/internal/chunk/write",status_class="5xx"})",
       1},
      {R"(brindlebox_http_requests_total{method="GET",route="/internal/chunk/read/",status_class="2xx"})",
       2},
      // Three misses of three ids: one series, never one per id.
      {R"(brindlebox_http_requests_total{method="GET",route="/internal/chunk/read/",status_class="4xx"})",
       3},
      {R"(brindlebox_http_requests_total{method="DELETE",route="/internal/chunk/delete/",status_class="2xx"})",
       1},
      {R"(brindlebox_http_requests_total{method="GET",route="unmatched",status_class="4xx"})", 1},
      {R"(brindlebox_http_requests_total{method="other",route="/internal/status",status_class="2xx"})",
       1},
      {"brindlebox_http_request_duration_seconds_count{" + readRoute + "}", 5},
      // The refused second upload of c1 is not read at all.
      {R"(brindlebox_http_request_body_bytes_total{route="/internal/chunk/write"})", 8},
      {"brindlebox_http_response_body_bytes_total{" + readRoute + "}",
       static_cast<double>(readRouteBytes)},
      {"brindlebox_chunks", 1},
      {"brindlebox_used_bytes", 3},
      {"brindlebox_capacity_bytes", 1000000},
      {"brindlebox_available_bytes", 999997},
      {"brindlebox_writes_in_progress", 0},
      {"brindlebox_chunk_writes_total", 2},
      {"brindlebox_chunk_write_failures_total", 1},
      {"brindlebox_chunk_written_bytes_total", 8},
      {"brindlebox_chunk_reads_total", 1},
      {"brindlebox_chunk_read_failures_total", 3},
      {"brindlebox_chunk_range_reads_total", 1},
      {"brindlebox_chunk_range_read_failures_total", 0},
      {"brindlebox_chunk_read_checksum_failures_total", 0},
      {"brindlebox_chunk_read_bytes_total", 7},
      {"brindlebox_chunk_deletes_total", 1},
      {"brindlebox_chunk_delete_failures_total", 0},
      {"brindlebox_write_durable_seconds_count", 2},
      {R"(brindlebox_write_durable_seconds_bucket{le="+Inf"})", 2},
      {"brindlebox_damaged_chunks", 0},
      {"brindlebox_scan_last_chunks_verified", 0},
      {"brindlebox_master_registered", 1},
      {R"(brindlebox_build_info{version="1.0.0"})", 1},
      {R"(brindlebox_http_refused_connections_total{listener="api"})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    ASSERT_TRUE(got.contains(c.sample)) << m.body;
    EXPECT_EQ(got[c.sample], c.want);
  }
  // Figures that move on their own: present and plausible.
  EXPECT_GT(got["brindlebox_process_resident_memory_bytes"], 1e6);
  EXPECT_GT(got["brindlebox_process_open_fds"], 3);
  EXPECT_GT(got["brindlebox_process_start_time_seconds"], 1.7e9);
  EXPECT_GE(got[R"(brindlebox_http_open_connections{listener="health"})"], 1);  // this scrape
  ASSERT_TRUE(WaitFor(
      [&] {
        return ParseExposition(
                   Health("GET", "/metrics").body)["brindlebox_heartbeats_sent_total"] >= 1;
      },
      10s));
  EXPECT_GT(ParseExposition(
                Health("GET", "/metrics").body)["brindlebox_last_heartbeat_success_time_seconds"],
            1.7e9);

  // No series is labelled with a raw path.
  EXPECT_EQ(m.body.find("zzzz"), std::string::npos);
  EXPECT_EQ(m.body.find("/c1"), std::string::npos);

  // The exposition passes Prometheus' own checker.
  TempDir tmp;
  WriteAll(tmp.Join("metrics.txt"), m.body);
  std::string out;
  // promtool reads the exposition from its standard input; exec keeps its
  // process the one the test started.
  EXPECT_EQ(
      RunBounded("/bin/sh",
                 {"-c", "exec promtool check metrics <" + tmp.Join("metrics.txt") + " 2>&1"}, &out),
      0)
      << out;
}

TEST_F(MonitoringTest, HealthListenerStillAnswersAsBeforeBesideTheNewRoutes) {
  StartNode();
  for (const char* method : {"GET", "POST", "DELETE"}) {
    HttpReply h = Health(method, "/health");
    EXPECT_EQ(h.status, 200) << method;
    EXPECT_EQ(h.body, "{\"service\":\"brindlebox-storage\",\"status\":\"healthy\"}\n");
  }
  for (const char* path :
       {"/nothing", "/health/", "/metrics/x", "/index.html", "/internal/status"}) {
    HttpReply r = Health("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
  // The API listener did not gain the monitoring routes.
  for (const char* path : {"/metrics", "/", "/status.json"}) {
    EXPECT_EQ(Api("GET", path).status, 404) << path;
  }
  HttpReply page = Health("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Get("content-type"), "text/html; charset=utf-8");
  // Self-contained: nothing is loaded from elsewhere.
  EXPECT_FALSE(std::regex_search(page.body, std::regex(R"((src|href)\s*=)")));
  EXPECT_EQ(page.body.find("http"), std::string::npos);
  EXPECT_LT(page.body.size(), 16u * 1024);
}

// A chunk truncated, one removed and one altered in place: reads find the
// first two, the scan (every second here) the third.
TEST_F(MonitoringTest, DamagedListNamesEachChunkWithItsReasonBehindTheMiddlewares) {
  StartNode("[storage]\nscan_interval = 1\n[security]\nenable_auth = true\ntoken = s3cret\n");
  const std::map<std::string, std::string> auth = {{"Authorization", "Bearer s3cret"}};
  for (const char* id : {"ok", "short", "gone", "altered"}) {
    ASSERT_EQ(Api("POST", std::string("/internal/chunk/write?chunk_id=") + id + "&file_id=f",
                  "0123456789", auth)
                  .status,
              200);
  }
  ::truncate(ChunkPath("short").c_str(), 4);
  fs::remove(ChunkPath("gone"));
  WriteAll(ChunkPath("altered"), "9876543210");
  EXPECT_EQ(Api("GET", "/internal/chunk/read/short", "", auth).status, 500);
  EXPECT_EQ(Api("GET", "/internal/chunk/read/gone", "", auth).status, 500);

  const std::string want = R"({"code":200,"success":true,"data":{"count":3,"chunks":[)"
                           R"({"chunk_id":"altered","reason":"checksum_mismatch"},)"
                           R"({"chunk_id":"gone","reason":"file_missing"},)"
                           R"({"chunk_id":"short","reason":"size_differs"}]}})";
  HttpReply list;
  ASSERT_TRUE(WaitFor(
      [&] {
        list = Api("GET", "/internal/chunk/damaged", "", auth);
        return list.body.find("altered") != std::string::npos;
      },
      15s))
      << list.body;
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body.substr(0, list.body.find_last_not_of('\n') + 1), want);
  EXPECT_EQ(list.Get("x-frame-options"), "DENY");  // the security headers ran

  // The token check guards it like every other route.
  HttpReply refused = Api("GET", "/internal/chunk/damaged");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(Api("POST", "/internal/chunk/damaged", "", auth).status, 405);
  // The access log saw it (its lines go out at the end of the loop's turn).
  EXPECT_TRUE(WaitFor(
      [&] { return process_->Stderr().find("[GET] /internal/chunk/damaged") != std::string::npos; },
      15s));
  // Deleting a damaged chunk takes it off the list.
  ASSERT_EQ(Api("DELETE", "/internal/chunk/delete/short", "", auth).status, 200);
  EXPECT_EQ(Api("GET", "/internal/chunk/damaged", "", auth).body.find("short"), std::string::npos);
  EXPECT_EQ(ParseExposition(Health("GET", "/metrics").body)["brindlebox_damaged_chunks"], 2);
}

// Headless Chromium loads the page from the running node; the DOM it dumps
// after the page's script ran shows the node's figures.
TEST_F(MonitoringTest, StatusPageRendersTheNodeInChromium) {
  StartNode("[storage]\nscan_interval = 1\n");
  for (int i = 0; i < 7; ++i) {
    ASSERT_EQ(Api("POST", "/internal/chunk/write?chunk_id=page-" + std::to_string(i) + "&file_id=f",
                  std::string(1000 + i, 'a'))
                  .status,
              200);
  }
  WriteAll(ChunkPath("page-3"), std::string(1003, 'b'));  // same size, other bytes
  ASSERT_TRUE(WaitFor(
      [&] {
        return Api("GET", "/internal/chunk/damaged").body.find("page-3") != std::string::npos;
      },
      15s));

  TempDir profile;
  const std::string url = "http://127.0.0.1:" + std::to_string(node_->port() + 1) + "/";
  // As root Chromium runs only without its sandbox. The virtual time lets
  // the page's first refresh complete before the DOM is taken.
  auto chromium = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-extensions",
                                     "--disable-background-networking",
                                     "--user-data-dir=" + profile.Join("profile"),
                                     "--virtual-time-budget=3000"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    return args;
  };
  std::string dom;
  ASSERT_EQ(RunBounded("/usr/bin/chromium", chromium({"--dump-dom"}), &dom, 120s), 0) << dom;

  auto text = [&](const std::string& id) {
    std::smatch m;
    std::regex re("id=\"" + id + "\"[^>]*>([^<]*)<");
    return std::regex_search(dom, m, re) ? m[1].str() : std::string("(missing)");
  };
  EXPECT_EQ(text("chunks"), "7") << dom;
  EXPECT_EQ(text("node_id"), "node-e2e");
  EXPECT_EQ(text("damaged_count"), "1");
  EXPECT_NE(dom.find("<li>page-3 (checksum mismatch)</li>"), std::string::npos) << dom;
  EXPECT_EQ(text("registered"), "yes");
  EXPECT_EQ(text("err"), "");
  EXPECT_NE(text("scan_verified"), "-");  // a pass has finished

  // A picture of it, left in the build folder for a person to look at
  // (docs/status-page.png was taken the same way).
  const std::string png = BinaryPath("status-page.png");
  fs::remove(png);
  ASSERT_EQ(RunBounded("/usr/bin/chromium",
                       chromium({"--window-size=1100,760", "--screenshot=" + png}), nullptr, 120s),
            0);
  EXPECT_GT(fs::file_size(png), 10'000u);
}

// Debian's Prometheus scrapes the node and its query API reports the
// node's chunk count.
TEST_F(MonitoringTest, PrometheusScrapesTheNode) {
  StartNode();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(
        Api("POST", "/internal/chunk/write?chunk_id=p" + std::to_string(i) + "&file_id=f", "data")
            .status,
        200);
  }
  HttpReply status = Api("GET", "/internal/status");
  ASSERT_NE(status.body.find("\"chunk_count\":3"), std::string::npos) << status.body;

  TempDir prom;
  const int promPort = FreePortPair();
  WriteAll(prom.Join("prometheus.yml"),
           "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: brindlebox\n"
           "    static_configs:\n      - targets: ['127.0.0.1:" +
               std::to_string(node_->port() + 1) + "']\n");
  SpawnOptions options;
  options.args = {"--config.file=" + prom.Join("prometheus.yml"),
                  "--storage.tsdb.path=" + prom.Join("data"),
                  "--web.listen-address=127.0.0.1:" + std::to_string(promPort)};
  options.cwd = prom.path();
  auto server = Process::Spawn("/usr/bin/prometheus", options);
  const std::regex three(R"re("__name__":"brindlebox_chunks".*"value":\[[0-9.]+,"3"\])re");
  HttpReply answer;
  const bool scraped = WaitFor(
      [&] {
        answer = HttpCall(promPort, "GET", "/api/v1/query?query=brindlebox_chunks", "", {}, 2s);
        return std::regex_search(answer.body, three);
      },
      90s);
  EXPECT_TRUE(scraped) << answer.body << "\n" << server->Stderr();
  // The target is up, and its labels name the health port.
  HttpReply up = HttpCall(promPort, "GET", "/api/v1/query?query=up", "", {}, 2s);
  EXPECT_NE(up.body.find("\"instance\":\"127.0.0.1:" + std::to_string(node_->port() + 1) + "\""),
            std::string::npos)
      << up.body;
  server->Signal(SIGTERM);
  EXPECT_TRUE(server->Wait(30s));
}

}  // namespace
}  // namespace bx::testing

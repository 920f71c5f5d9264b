/*
 * Turns the figures held by the node's components into two views, a Prometheus text page and a
 * status record, both built afresh on every call. Exposition starts from the families the registry
 * collects, which the HTTP observer was constructed on, and appends the ones read from the store,
 * scanner, registrar, heartbeat sender and servers. Status reads the same sources, but takes its
 * request figures from the observer's summary of recent requests. No lock spans a whole call, so
 * figures read one after another may belong to slightly different moments.
 */
#include "node/node_metrics.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "common/constants.h"
#include "metrics/process_stats.h"

namespace bx::node {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Keeps the fraction: a time 1500 ms after the epoch gives 1.5, where the whole-second casts in
// Status would give 1.
double unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Builds the families whose values are read from the components at scrape
// time.
class familyList {
 public:
  // Keeps a reference, so the vector must outlive this object; new families go after those already
  // in it.
  explicit familyList(std::vector<MetricFamily>& out) : out_(out) {}

  void gauge(std::string name, std::string help, double value,
             std::vector<ClientMetric::Label> labels = {}) {
    // ClientMetric has a separate member for each kind of metric, and the serializer reads the one
    // that the family's type names. The member set here must therefore match the MetricType given
    // to add, or the value would be written as 0.
    ClientMetric m;
    m.label = std::move(labels);
    m.gauge.value = value;
    add(std::move(name), std::move(help), MetricType::Gauge, std::move(m));
  }
  void counter(std::string name, std::string help, double value,
               std::vector<ClientMetric::Label> labels = {}) {
    ClientMetric m;
    m.label = std::move(labels);
    m.counter.value = value;
    add(std::move(name), std::move(help), MetricType::Counter, std::move(m));
  }
  void histogram(std::string name, std::string help, const DurationHistogram::Snapshot& s) {
    ClientMetric m;
    m.histogram.sample_count = s.Count;
    m.histogram.sample_sum = s.SumSeconds;
    // The snapshot's counts are already cumulative, as Prometheus buckets must be, so they are
    // copied without summing. With cumulative counts 2 and 5 and a total of 6, the buckets read 2,
    // 5 and 6: one observation lay above the last bound.
    for (size_t i = 0; i < DurationHistogram::kBounds.size(); ++i) {
      m.histogram.bucket.push_back({s.Cumulative[i], DurationHistogram::kBounds[i]});
    }
    // The text format requires a +Inf bucket equal to the sample count; it takes in whatever
    // exceeds the largest bound.
    m.histogram.bucket.push_back({s.Count, std::numeric_limits<double>::infinity()});
    add(std::move(name), std::move(help), MetricType::Histogram, std::move(m));
  }

 private:
  // A second series of a family already listed joins it.
  void add(std::string name, std::string help, MetricType type, ClientMetric m) {
    // Only the last family is compared, so all series of one family must be added in succession.
    // With another family in between, the name would be listed twice, each time with its own
    // header, which the text format does not allow. The help and type of a joining series are
    // dropped in favour of the first one's.
    if (!out_.empty() && out_.back().name == name) {
      out_.back().metric.push_back(std::move(m));
      return;
    }
    out_.push_back(MetricFamily{std::move(name), std::move(help), type, {std::move(m)}});
  }
  std::vector<MetricFamily>& out_;
};

}  // namespace

// Members are initialised in the order the class declares them, and http_ dereferences registry_,
// so registry_ must stay declared before it. Uptime and the reported start time count from this
// construction.
NodeMetrics::NodeMetrics(NodeMetricSources sources)
    : sources_(std::move(sources)),
      started_(std::chrono::system_clock::now()),
      registry_(std::make_shared<prometheus::Registry>()),
      http_(std::make_shared<metrics::HttpMetrics>(*registry_)) {}

std::string NodeMetrics::Exposition() const {
  // A local snapshot: what is appended below goes into this vector and not into the registry, so
  // repeated scrapes do not pile up families.
  std::vector<MetricFamily> families = registry_->Collect();
  familyList f(families);
  using Label = ClientMetric::Label;

  // Two loops over the same listeners rather than one, because both series of a family must be
  // added back to back: first the open connections of api and health, then the refused ones.
  for (const auto& [listener, stats] :
       {std::pair{"api", &sources_.APIStats}, std::pair{"health", &sources_.HealthStats}}) {
    // A function that was not set gives default figures and the series is still written; calling
    // an empty std::function would throw std::bad_function_call.
    net::HttpServer::Stats s = *stats ? (*stats)() : net::HttpServer::Stats{};
    f.gauge("brindlebox_http_open_connections", "Connections accepted and not yet closed.",
            static_cast<double>(s.OpenConnections), {Label{"listener", listener}});
  }
  for (const auto& [listener, stats] :
       {std::pair{"api", &sources_.APIStats}, std::pair{"health", &sources_.HealthStats}}) {
    net::HttpServer::Stats s = *stats ? (*stats)() : net::HttpServer::Stats{};
    f.counter("brindlebox_http_refused_connections_total",
              "Connections closed at accept because the server had no room for them.",
              static_cast<double>(s.RefusedConnections), {Label{"listener", listener}});
  }

  // sources_ shares ownership of the store, so the plain pointer stays valid throughout the call.
  // Without a store, none of these families appear.
  if (storage::ChunkStore* store = sources_.Store.get()) {
    const int64_t used = store->GetUsedSpace();
    f.gauge("brindlebox_chunks", "Chunks stored.", static_cast<double>(store->GetChunkCount()));
    f.gauge("brindlebox_used_bytes", "Bytes of the stored chunks.", static_cast<double>(used));
    // A configured capacity of zero or less means unlimited, so -1 is shown as 0.
    f.gauge("brindlebox_capacity_bytes", "Bytes offered for chunks; 0 when unlimited.",
            static_cast<double>(std::max<int64_t>(sources_.Capacity, 0)));
    f.gauge("brindlebox_available_bytes", "Capacity left; 0 when unlimited.",
            static_cast<double>(store->GetAvailableSpace()));
    f.gauge("brindlebox_writes_in_progress", "Chunk uploads being received or committed.",
            static_cast<double>(store->WritesInProgress()));
    f.gauge("brindlebox_damaged_chunks",
            "Chunks marked damaged (missing, resized or not matching their checksum).",
            static_cast<double>(store->DamagedCount()));
    const storage::StoreStats& s = store->Stats();
    // Relaxed loads are enough because each counter stands alone and orders no other data; related
    // totals may therefore differ by operations still being counted. Values above 2^53 are rounded
    // as doubles.
    auto load = [](const std::atomic<uint64_t>& a) {
      return static_cast<double>(a.load(std::memory_order_relaxed));
    };
    f.counter("brindlebox_chunk_writes_total", "Chunk writes that succeeded.", load(s.Writes));
    f.counter("brindlebox_chunk_write_failures_total", "Chunk writes that failed.",
              load(s.WriteFailures));
    f.counter("brindlebox_chunk_reads_total", "Whole-chunk reads that succeeded.", load(s.Reads));
    f.counter("brindlebox_chunk_read_failures_total",
              "Whole-chunk reads that failed (unknown or damaged chunk included).",
              load(s.ReadFailures));
    f.counter("brindlebox_chunk_range_reads_total", "Byte-range reads that succeeded.",
              load(s.RangeReads));
    f.counter("brindlebox_chunk_range_read_failures_total", "Byte-range reads that failed.",
              load(s.RangeReadFailures));
    f.counter("brindlebox_chunk_read_checksum_failures_total",
              "Reads refused because a block did not match its block checksum.",
              load(s.ReadChecksumFailures));
    f.counter("brindlebox_chunk_deletes_total", "Chunk deletes that succeeded.", load(s.Deletes));
    f.counter("brindlebox_chunk_delete_failures_total", "Chunk deletes that failed.",
              load(s.DeleteFailures));
    f.counter("brindlebox_chunk_written_bytes_total", "Chunk bytes stored by writes.",
              load(s.BytesWritten));
    f.counter("brindlebox_chunk_read_bytes_total", "Chunk bytes handed to readers.",
              load(s.BytesRead));
    f.histogram("brindlebox_write_durable_seconds",
                "Time from a write's body being received to it being on stable storage.",
                s.DurableSeconds.Read());
  }

  if (storage::DiskScanner* scanner = sources_.Scanner.get()) {
    // Taken once into a local, so the start, duration and counts below come from the same report.
    const storage::ScanReport r = scanner->LastReport();
    f.gauge("brindlebox_scan_last_start_time_seconds",
            "Start of the last finished integrity pass (Unix time); 0 before the first.",
            r.Done ? unixSeconds(r.Started) : 0);
    f.gauge("brindlebox_scan_last_duration_seconds", "Duration of the last finished pass.",
            std::chrono::duration<double>(r.Took).count());
    f.gauge("brindlebox_scan_last_chunks_verified", "Chunks examined by the last pass.",
            static_cast<double>(r.ChunksVerified));
    f.gauge("brindlebox_scan_last_mismatches",
            "Chunks the last pass found not matching their checksum.",
            static_cast<double>(r.Mismatches));
    f.gauge("brindlebox_scan_last_failures", "Chunks the last pass could not verify.",
            static_cast<double>(r.Failures));
    f.counter("brindlebox_scan_hashed_bytes_total", "Chunk bytes read and hashed by the scan.",
              static_cast<double>(scanner->BytesHashed()));
  }

  // Written even without a registrar, as 0; the null test must come first, since it guards the
  // call.
  f.gauge("brindlebox_master_registered", "1 when the master accepted the registration.",
          sources_.Registrar != nullptr && sources_.Registrar->IsRegistered() ? 1 : 0);
  // Not owned: the sender must outlive every call made here. The same holds for the registrar.
  if (const HeartbeatSender* hb = sources_.Heartbeat) {
    f.counter("brindlebox_heartbeats_sent_total", "Heartbeats sent to the master.",
              static_cast<double>(hb->Sent()));
    f.counter("brindlebox_heartbeat_failures_total",
              "Heartbeats the master did not answer with 200.", static_cast<double>(hb->Failed()));
    f.gauge("brindlebox_last_heartbeat_success_time_seconds",
            "When the master last accepted a heartbeat (Unix time); 0 when never.",
            hb->LastSuccess().time_since_epoch().count() == 0 ? 0 : unixSeconds(hb->LastSuccess()));
  }

  // The version travels in the label because a sample can only hold a number; the constant 1 lets
  // queries join the label onto other series.
  f.gauge("brindlebox_build_info", "The running version; always 1.", 1,
          {Label{"version", std::string(kVersion)}});
  f.gauge("brindlebox_process_start_time_seconds", "When the node started (Unix time).",
          unixSeconds(started_));
  f.gauge("brindlebox_process_resident_memory_bytes", "Resident memory.",
          static_cast<double>(metrics::ResidentMemoryBytes()));
  f.gauge("brindlebox_process_open_fds", "Open file descriptors.",
          static_cast<double>(metrics::OpenDescriptors()));

  return prometheus::TextSerializer().Serialize(families);
}

NodeStatus NodeMetrics::Status() const {
  NodeStatus s;
  const auto now = std::chrono::system_clock::now();
  s.NodeID = sources_.NodeID;
  s.Version = std::string(kVersion);
  // The casts to seconds drop the fraction: an uptime of 90.9 s is given as 90.
  s.StartedUnix =
      std::chrono::duration_cast<std::chrono::seconds>(started_.time_since_epoch()).count();
  s.UptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(now - started_).count();
  s.APIAddress = sources_.APIAddress;
  s.HealthAddress = sources_.HealthAddress;
  s.Master = sources_.MasterURL;
  s.Heartbeat.Registered = sources_.Registrar != nullptr && sources_.Registrar->IsRegistered();
  if (const HeartbeatSender* hb = sources_.Heartbeat) {
    s.Heartbeat.LastOk = hb->LastSucceeded();
    // With no success so far LastSuccess is the epoch, which comes out as the 0 that stands for
    // never.
    s.Heartbeat.LastSuccessUnix =
        std::chrono::duration_cast<std::chrono::seconds>(hb->LastSuccess().time_since_epoch())
            .count();
    s.Heartbeat.Sent = static_cast<int64_t>(hb->Sent());
    s.Heartbeat.Failed = static_cast<int64_t>(hb->Failed());
  }
  if (storage::ChunkStore* store = sources_.Store.get()) {
    s.Space.Used = store->GetUsedSpace();
    s.Space.Capacity = std::max<int64_t>(sources_.Capacity, 0);
    s.Space.Available = store->GetAvailableSpace();
    s.Chunks = store->GetChunkCount();
    // The count and the entries come from this one list, so they agree even if another chunk is
    // marked meanwhile.
    std::vector<storage::DamagedChunk> damaged = store->DamagedChunksWithReason();
    s.DamagedCount = static_cast<int64_t>(damaged.size());
    // Only the entries are capped, which bounds the size of the reply: 250 damaged chunks give a
    // DamagedCount of 250 and 100 entries.
    for (size_t i = 0; i < damaged.size() && i < NodeStatus::kDamagedShown; ++i) {
      s.Damaged.push_back(
          {damaged[i].ChunkID, std::string(storage::DamageReasonText(damaged[i].Reason))});
    }
  }
  const metrics::RecentRequests::Summary recent = http_->Recent().Read();
  // Filled by position, in the order RequestFigures declares its fields. They are all int64_t, so
  // reordering them there would swap figures here without a compile error.
  s.Requests = {static_cast<int64_t>(recent.Count), recent.WindowSeconds, recent.MeanMicros,
                recent.MaxMicros};
  if (storage::DiskScanner* scanner = sources_.Scanner.get()) {
    const storage::ScanReport r = scanner->LastReport();
    s.Scan.Done = r.Done;
    // Until a pass has finished, the start and duration keep their initial 0; the counts below are
    // copied in either case.
    if (r.Done) {
      s.Scan.StartedUnix =
          std::chrono::duration_cast<std::chrono::seconds>(r.Started.time_since_epoch()).count();
      s.Scan.DurationMillis = std::chrono::duration_cast<std::chrono::milliseconds>(r.Took).count();
    }
    s.Scan.Verified = r.ChunksVerified;
    s.Scan.Mismatches = r.Mismatches;
    s.Scan.Failures = r.Failures;
  }
  return s;
}

}  // namespace bx::node

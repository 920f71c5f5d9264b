/*
 * Ties each INI key to a member and a default through one constant table per section record, and
 * runs two generic operations over those tables. SetDefault writes a row's default into a record,
 * while setField looks a key up and hands the text to Convert. In both, std::visit unpacks the
 * row's member pointer and its type picks the matching branch at compile time. The tables never
 * change and a call writes only to the record passed in, so calls share no mutable state.
 */
#include "config/config_fields.h"

#include <type_traits>

#include "common/constants.h"
#include "common/int_parse.h"
#include "config/text.h"

namespace bx::config {

namespace {

using N = NodeConfig;
using M = MasterConfig;
using S = StorageConfig;
using Sec = SecurityConfig;
using L = LogConfig;

// The 64-bit type matters for the products below: 100 * kGiB is 107374182400, which a 32-bit int
// cannot hold.
constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kGiB = 1024 * kMiB;

// Keys must be written in lower case, because setField compares them with a lower-cased input and
// a capital here would never match. A text row without a default, such as id, starts as the empty
// string; integer and boolean rows must name theirs, since those constructors have no default
// argument.
constexpr Field<N> kNodeFields[] = {
    {"type", &N::Type, "master"},
    {"id", &N::ID},
    {"listen_host", &N::ListenHost, "0.0.0.0"},
    {"listen_port", &N::ListenPort, 9000},
    {"data_dir", &N::DataDir, "./data"},
    {"log_dir", &N::LogDir, "./logs"},
    {"log_level", &N::LogLevel, "info"},
    {"max_connections", &N::MaxConnections, 0},
};

// A key may appear in more than one table, as scan_interval and max_request_size do here and in
// the storage table. Lookup runs on the table of one record type, so the members and defaults stay
// independent.
constexpr Field<M> kMasterFields[] = {
    {"replication_factor", &M::ReplicationFactor, kDefaultReplicationFactor},
    {"chunk_size", &M::ChunkSize, kDefaultChunkSize},
    {"heartbeat_timeout", &M::HeartbeatTimeout, kDefaultHeartbeatTimeout},
    {"node_cleanup_interval", &M::NodeCleanupInterval, kDefaultCleanupInterval},
    {"rebalance_interval", &M::RebalanceInterval, kDefaultRebalanceInterval},
    {"metadata_dir", &M::MetadataDir, "./metadata"},
    {"max_file_size", &M::MaxFileSize, 0},
    {"api_port", &M::APIPort, 8000},
    {"scan_interval", &M::ScanInterval, kDefaultScanInterval},
    {"scan_batch_size", &M::ScanBatchSize, 100},
    {"rate_limit_capacity", &M::RateLimitCapacity, 100},
    {"rate_limit_rate", &M::RateLimitRate, 50},
    {"max_request_size", &M::MaxRequestSize, 100 * kMiB},
    {"session_ttl", &M::SessionTTL, 3600},
    {"session_dir", &M::SessionDir, "./metadata/sessions"},
    {"session_cleanup_interval", &M::SessionCleanupInterval, 3600},
};

// master_host, master_port and master_endpoint are separate rows: setting one does not update the
// others.
constexpr Field<S> kStorageFields[] = {
    {"max_capacity", &S::MaxCapacity, 0},
    {"report_interval", &S::ReportInterval, kDefaultReportInterval},
    {"transfer_threads", &S::TransferThreads, 4},
    {"read_buffer_size", &S::ReadBufferSize, kDefaultBufferSize},
    {"write_buffer_size", &S::WriteBufferSize, kDefaultBufferSize},
    {"master_host", &S::MasterHost, "127.0.0.1"},
    {"master_port", &S::MasterPort, 9000},
    {"master_endpoint", &S::MasterEndpoint, "http://127.0.0.1:9000"},
    {"master_tls", &S::MasterTLS, false},
    {"master_ca_file", &S::MasterCAFile},
    {"heartbeat_interval", &S::HeartbeatInterval, 10},
    {"capacity", &S::Capacity, 100 * kGiB},
    {"chunk_dir", &S::ChunkDir, "./data/storage/chunks"},
    {"upload_timeout", &S::UploadTimeout, 300},
    {"download_timeout", &S::DownloadTimeout, 300},
    {"max_upload_workers", &S::MaxUploadWorkers, 10},
    {"max_download_workers", &S::MaxDownloadWorkers, 10},
    {"sync_interval", &S::SyncInterval, 300},
    {"max_request_size", &S::MaxRequestSize, 100 * kMiB},
    {"sync_writes", &S::SyncWrites, true},
    {"verify_reads", &S::VerifyReads, true},
    {"scan_interval", &S::ScanInterval, 3600},
    {"scan_rate", &S::ScanRate, 0},
};

constexpr Field<Sec> kSecurityFields[] = {
    {"enable_auth", &Sec::EnableAuth, false},
    {"token", &Sec::Token},
    {"enable_tls", &Sec::EnableTLS, false},
    {"cert_file", &Sec::CertFile},
    {"key_file", &Sec::KeyFile},
    {"client_ca_file", &Sec::ClientCAFile},
    {"allowed_ips", &Sec::AllowedIPs},
    {"enable_ip_whitelist", &Sec::EnableIPWhitelist, false},
};

// level here and log_level in the node table are different members; the -log-level flag replaces
// only this one.
constexpr Field<L> kLogFields[] = {
    {"level", &L::Level, "info"},   {"file", &L::File},
    {"max_size", &L::MaxSize, 100}, {"max_backups", &L::MaxBackups, 10},
    {"max_age", &L::MaxAge, 30},    {"compress", &L::Compress, true},
};

// Stores `value` into the member by the member's kind; false when it does
// not convert.
template <class Rec, class T>
bool Convert(Rec& rec, T Rec::*member, std::string_view value) {
  // The chain is resolved at compile time, so only the assignment that is valid for T is compiled.
  // The static_assert in the last branch makes a new member kind a build error instead of letting
  // it be handled as a list.
  if constexpr (std::is_same_v<T, std::string>) {
    rec.*member = std::string(value);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    // The result is checked before the member is touched, so a value that fails to parse leaves
    // the earlier one in place. With the default port, listen_port = abc keeps 9000.
    CheckedInt p = ParseInt64Checked(value);
    if (p.Status != IntStatus::kOk) return false;
    rec.*member = p.Value;
  } else if constexpr (std::is_same_v<T, bool>) {
    std::optional<bool> b = ParseBool(value);
    if (!b) return false;
    rec.*member = *b;
  } else {
    static_assert(std::is_same_v<T, std::vector<std::string>>);
    // The new list replaces the old one, so a second allowed_ips assignment drops the entries of
    // the first. Like text, a list cannot fail to convert.
    rec.*member = SplitList(value);
  }
  return true;
}

}  // namespace

// Each specialization maps a record type to its table. The span takes its length from the array,
// so added rows need no count, and the array's static storage keeps the span valid after the call.
template <>
std::span<const Field<N>> FieldsOf<N>() {
  return kNodeFields;
}
template <>
std::span<const Field<M>> FieldsOf<M>() {
  return kMasterFields;
}
template <>
std::span<const Field<S>> FieldsOf<S>() {
  return kStorageFields;
}
template <>
std::span<const Field<Sec>> FieldsOf<Sec>() {
  return kSecurityFields;
}
template <>
std::span<const Field<L>> FieldsOf<L>() {
  return kLogFields;
}

template <class Rec>
void Field<Rec>::SetDefault(Rec& section) const {
  std::visit(
      [&](auto m) {
        using T = std::remove_reference_t<decltype(section.*m)>;
        // T has its reference stripped because decltype of section.*m is an lvalue reference;
        // otherwise none of these comparisons would match.
        if constexpr (std::is_same_v<T, std::string>) {
          section.*m = std::string(TextDefault);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          section.*m = IntDefault;
        } else if constexpr (std::is_same_v<T, bool>) {
          section.*m = BoolDefault;
        } else {
          (section.*m).clear();
        }
      },
      Member);
}

template <class Rec>
bool setField(Rec& section, std::string_view key, std::string_view value) {
  std::string lower = LowerForMatch(key);
  for (const Field<Rec>& field : FieldsOf<Rec>()) {
    if (field.Key != lower) continue;
    // Returning at the first match is enough because no key occurs twice within a table.
    return std::visit([&](auto m) { return Convert(section, m, value); }, field.Member);
  }
  // An unknown key counts as success, so a misspelled one is ignored and does not show up among
  // the rejected values.
  return true;
}

// The member and function templates are defined in this file, so other files can link only against
// the instantiations listed here. A new section record needs a line in both groups, besides its
// table and FieldsOf specialization.
template struct Field<N>;
template struct Field<M>;
template struct Field<S>;
template struct Field<Sec>;
template struct Field<L>;
template bool setField(N&, std::string_view, std::string_view);
template bool setField(M&, std::string_view, std::string_view);
template bool setField(S&, std::string_view, std::string_view);
template bool setField(Sec&, std::string_view, std::string_view);
template bool setField(L&, std::string_view, std::string_view);

}  // namespace bx::config

// The periodic heartbeat: used space, free space and chunk count sent to the
// master node from a background task at a fixed interval.
//
// Each heartbeat is one POST of a HeartbeatRequest to
// <masterURL>/internal/node/heartbeat. A heartbeat that gets no reply at all
// counts as a failure in a row: the first kMaxFailCount are logged at WARN
// ("发送心跳失败 (n/3): ..."), later ones at ERROR ("发送心跳连续失败 n 次:
// ..."); any reply, whatever its status, resets the count. A reply other than
// 200 is logged at WARN; a 200 whose body is not an envelope at DEBUG.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/periodic_task.h"
#include "common/saturating_duration.h"
#include "net/http_client.h"
#include "storage/chunk_store.h"

namespace bx::node {

class HeartbeatSender {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{10};
  static constexpr int kMaxFailCount = 3;

  // Heartbeats are sent only when `interval` is positive. Any unit is taken
  // as it comes, configured seconds included: an interval longer than the
  // steady clock can count waits as long as it can (no heartbeat in this
  // process's life), and the start line still names the interval as given.
  // `masterTLS` says how an https:// master is trusted.
  template <class Rep, class Period>
  HeartbeatSender(std::string nodeID, std::string masterURL,
                  std::shared_ptr<storage::ChunkStore> chunkStore,
                  std::chrono::duration<Rep, Period> interval,
                  const net::TlsClientOptions& masterTLS = {})
      : HeartbeatSender(std::move(nodeID), std::move(masterURL), std::move(chunkStore),
                        SaturatingDurationCast<std::chrono::steady_clock::duration>(interval),
                        SaturatingDurationCast<std::chrono::seconds>(interval), masterTLS) {}
  // Signals the task to end and waits for it (at most one request time-out).
  ~HeartbeatSender();
  HeartbeatSender(const HeartbeatSender&) = delete;
  HeartbeatSender& operator=(const HeartbeatSender&) = delete;

  // Starts the background task and logs the interval; the first heartbeat
  // goes out one interval later. Does nothing while running. After Stop it
  // logs again but sends nothing: a sender serves once.
  void Start();
  // Signals the task to end; returns at once, and a heartbeat under way
  // completes.
  void Stop();

  // Heartbeats attempted, and those not answered with 200.
  uint64_t Sent() const { return sent_.load(std::memory_order_relaxed); }
  uint64_t Failed() const { return failed_.load(std::memory_order_relaxed); }
  // When the master last answered 200; the epoch when it never has.
  std::chrono::system_clock::time_point LastSuccess() const {
    return std::chrono::system_clock::time_point(
        std::chrono::system_clock::duration(lastSuccess_.load(std::memory_order_relaxed)));
  }
  // Whether the latest heartbeat was answered with 200 (false before any).
  bool LastSucceeded() const { return lastSucceeded_.load(std::memory_order_relaxed); }

 private:
  HeartbeatSender(std::string nodeID, std::string masterURL,
                  std::shared_ptr<storage::ChunkStore> chunkStore,
                  std::chrono::steady_clock::duration period, std::chrono::seconds shownInterval,
                  const net::TlsClientOptions& masterTLS);
  void sendHeartbeat();

  const std::string nodeID_;
  const std::string masterURL_;
  const std::shared_ptr<storage::ChunkStore> chunkStore_;
  // The task's period, saturated to the clock's range, and the interval as
  // the start line names it: the given one, in whole seconds.
  const std::chrono::steady_clock::duration period_;
  const std::chrono::seconds shownInterval_;
  net::HttpClient client_;
  // Heartbeats in a row that got no reply; touched by the task only.
  int failCount_ = 0;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> failed_{0};
  std::atomic<std::chrono::system_clock::rep> lastSuccess_{0};
  std::atomic<bool> lastSucceeded_{false};
  PeriodicTask task_;
};

}  // namespace bx::node

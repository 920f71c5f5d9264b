// The periodic heartbeat: used space, free space and chunk count sent to the
// master node from a background task at a fixed interval.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/ticker.h"
#include "net/http_client.h"
#include "storage/chunk_store.h"

namespace bx::node {

class HeartbeatSender {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{10};
  static constexpr int kMaxFailCount = 3;

  // `intervalSeconds` must be positive for heartbeats to be sent.
  HeartbeatSender(std::string nodeID, std::string masterURL,
                  std::shared_ptr<storage::ChunkStore> chunkStore, int64_t intervalSeconds);
  // Signals the task to end and waits for it (at most one request time-out).
  ~HeartbeatSender();
  HeartbeatSender(const HeartbeatSender&) = delete;
  HeartbeatSender& operator=(const HeartbeatSender&) = delete;

  // Starts the background task; the first heartbeat goes out one interval
  // later. Does nothing while running.
  void Start();
  // Signals the task to end, the first time only; returns at once.
  void Stop();
  int GetFailCount() const { return failCount_.load(); }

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

  // One heartbeat; public so tests can drive it without waiting.
  void sendHeartbeat();

 private:
  void sendLoop();

  const std::string nodeID_;
  const std::string masterURL_;
  const std::shared_ptr<storage::ChunkStore> chunkStore_;
  const int64_t interval_;
  net::HttpClient client_;
  StopSignal stopChan_;
  bool running_ = false;
  std::once_flag once_;
  // Touched by the sending task only; atomic so GetFailCount may read it.
  std::atomic<int> failCount_{0};
  const int maxFailCount_ = kMaxFailCount;
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> failed_{0};
  std::atomic<std::chrono::system_clock::rep> lastSuccess_{0};
  std::atomic<bool> lastSucceeded_{false};
  std::thread thread_;
};

}  // namespace bx::node

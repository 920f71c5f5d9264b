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

namespace bx::storage {

class HeartbeatSender {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{10};
  static constexpr int kMaxFailCount = 3;

  // `intervalSeconds` must be positive for heartbeats to be sent.
  HeartbeatSender(std::string nodeID, std::string masterURL, std::shared_ptr<ChunkStore> chunkStore,
                  int64_t intervalSeconds);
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

  // One heartbeat; public so tests can drive it without waiting.
  void sendHeartbeat();

 private:
  void sendLoop();

  const std::string nodeID_;
  const std::string masterURL_;
  const std::shared_ptr<ChunkStore> chunkStore_;
  const int64_t interval_;
  net::HttpClient client_;
  StopSignal stopChan_;
  bool running_ = false;
  std::once_flag once_;
  // Touched by the sending task only; atomic so GetFailCount may read it.
  std::atomic<int> failCount_{0};
  const int maxFailCount_ = kMaxFailCount;
  std::thread thread_;
};

}  // namespace bx::storage

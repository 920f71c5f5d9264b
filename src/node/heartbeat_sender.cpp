#include "node/heartbeat_sender.h"

#include "api/models.h"
#include "common/format.h"
#include "common/json.h"
#include "common/logger.h"

namespace bx::node {

HeartbeatSender::HeartbeatSender(std::string nodeID, std::string masterURL,
                                 std::shared_ptr<storage::ChunkStore> chunkStore,
                                 int64_t intervalSeconds)
    : nodeID_(std::move(nodeID)),
      masterURL_(std::move(masterURL)),
      chunkStore_(std::move(chunkStore)),
      interval_(intervalSeconds),
      client_(kRequestTimeout) {}

HeartbeatSender::~HeartbeatSender() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void HeartbeatSender::Start() {
  if (running_) return;
  running_ = true;
  // A sender serves once: after Stop the signal stays fired and a new task
  // would end at its first wait, so no second thread is started.
  if (!thread_.joinable()) thread_ = std::thread([this] { sendLoop(); });
  log::Info("心跳发送器已启动，间隔: %ds，Master: %s", interval_, masterURL_);
}

void HeartbeatSender::Stop() {
  std::call_once(once_, [this] {
    running_ = false;
    stopChan_.Notify();
  });
}

void HeartbeatSender::sendLoop() {
  RunEvery(std::chrono::seconds(interval_), stopChan_, [this] { sendHeartbeat(); });
}

void HeartbeatSender::sendHeartbeat() {
  api::HeartbeatRequest req;
  req.NodeID = nodeID_;
  req.UsedSpace = chunkStore_->GetUsedSpace();
  req.AvailableSpace = chunkStore_->GetAvailableSpace();
  req.ChunkCount = chunkStore_->GetChunkCount();
  req.Status = "active";
  std::string body = json::Marshal(req);

  auto resp = client_.Post(Format("%s/internal/node/heartbeat", masterURL_), "application/json",
                           std::move(body));
  sent_.fetch_add(1, std::memory_order_relaxed);
  const bool accepted = resp && resp->status == 200;
  lastSucceeded_.store(accepted, std::memory_order_relaxed);
  if (accepted) {
    lastSuccess_.store(std::chrono::system_clock::now().time_since_epoch().count(),
                       std::memory_order_relaxed);
  } else {
    failed_.fetch_add(1, std::memory_order_relaxed);
  }
  if (!resp) {
    int fails = failCount_.fetch_add(1) + 1;
    if (fails > maxFailCount_) {
      log::Error("发送心跳连续失败 %d 次: %v", fails, resp.error());
    } else {
      log::Warn("发送心跳失败 (%d/%d): %v", fails, maxFailCount_, resp.error());
    }
    return;
  }
  failCount_.store(0);
  if (resp->status == 200) {
    api::APIResponse envelope;
    if (Error err = json::UnmarshalFirst(resp->body, envelope); err.Failed()) {
      log::Debug("解析心跳响应失败: %v", err);
    }
    return;
  }
  log::Warn("心跳响应异常: %d", resp->status);
}

}  // namespace bx::node

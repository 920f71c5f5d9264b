/*
 * Reports a node's storage figures to the master by HTTP POST each time its task runs
 * sendHeartbeat. Each run gathers the figures from the chunk store, posts them as JSON and records
 * the outcome in atomic counters. Failures are logged and counted but not retried within the run.
 */
#include "node/heartbeat_sender.h"

#include "api/models.h"
#include "common/format.h"
#include "common/json.h"
#include "common/logger.h"
#include "node/master_bodies.h"

namespace bx::node {

// Only period_ drives the task; shownInterval_ is just the figure Start logs. The task's callback
// captures `this`, so the object must stay at one address.
HeartbeatSender::HeartbeatSender(std::string nodeID, std::string masterURL,
                                 std::shared_ptr<storage::ChunkStore> chunkStore,
                                 std::chrono::steady_clock::duration period,
                                 std::chrono::seconds shownInterval,
                                 const net::TlsClientOptions& masterTLS)
    : nodeID_(std::move(nodeID)),
      masterURL_(std::move(masterURL)),
      chunkStore_(std::move(chunkStore)),
      period_(period),
      shownInterval_(shownInterval),
      client_(kRequestTimeout, masterTLS),
      task_([this] { sendHeartbeat(); }) {}

HeartbeatSender::~HeartbeatSender() {
  // Done before the members are destroyed, because the callback uses them.
  task_.StopAndJoin();
}

void HeartbeatSender::Start() {
  if (!task_.Start(period_)) return;
  log::Info("心跳发送器已启动，间隔: %ds，Master: %s", shownInterval_.count(), masterURL_);
}

void HeartbeatSender::Stop() {
  task_.Stop();
}

void HeartbeatSender::sendHeartbeat() {
  HeartbeatRequest req;
  req.NodeID = nodeID_;
  req.UsedSpace = chunkStore_->GetUsedSpace();
  req.AvailableSpace = chunkStore_->GetAvailableSpace();
  req.ChunkCount = chunkStore_->GetChunkCount();
  req.Status = "active";
  std::string body = json::Marshal(req);

  auto resp = client_.Post(Format("%s/internal/node/heartbeat", masterURL_), "application/json",
                           std::move(body));
  // Counts attempts, including those that got no response. Relaxed order is enough for separate
  // statistics, but a reader may see one updated before another.
  sent_.fetch_add(1, std::memory_order_relaxed);
  const bool accepted = resp && resp->Status == 200;
  lastSucceeded_.store(accepted, std::memory_order_relaxed);
  if (accepted) {
    lastSuccess_.store(std::chrono::system_clock::now().time_since_epoch().count(),
                       std::memory_order_relaxed);
  } else {
    failed_.fetch_add(1, std::memory_order_relaxed);
  }
  if (!resp) {
    // Counts consecutive posts without any response. The first kMaxFailCount are warnings and
    // later ones errors; any HTTP response, even a refusal, resets the count, though a status
    // other than 200 still adds to failed_.
    ++failCount_;
    if (failCount_ > kMaxFailCount) {
      log::Error("发送心跳连续失败 %d 次: %v", failCount_, resp.error());
    } else {
      log::Warn("发送心跳失败 (%d/%d): %v", failCount_, kMaxFailCount, resp.error());
    }
    return;
  }
  failCount_ = 0;
  if (resp->Status == 200) {
    api::APIResponse envelope;
    // The body affects only this debug line: a 200 whose body cannot be parsed has already been
    // counted as a success.
    if (Error err = json::UnmarshalFirst(resp->Body, envelope); err.Failed()) {
      log::Debug("解析心跳响应失败: %v", err);
    }
    return;
  }
  log::Warn("心跳响应异常: %d", resp->Status);
}

}  // namespace bx::node

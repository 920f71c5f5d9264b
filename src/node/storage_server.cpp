#include "node/storage_server.h"

#include "api/middleware.h"
#include "api/router.h"
#include "common/descriptor_limit.h"
#include "common/fileutil.h"
#include "common/format.h"
#include "common/logger.h"
#include "common/saturating_duration.h"
#include "node/status_page.h"

namespace bx::node {

StorageServer::StorageServer(const config::NodeOptions& options)
    : options_(options), config_(options.Config) {}

// Stop also joins the listener threads; destroying a std::thread that is still joinable would end
// the process through std::terminate.
StorageServer::~StorageServer() {
  // Only reached in tests: the process normally ends without tearing down.
  Stop();
}

Error StorageServer::Init() {
  log::Info("正在初始化Storage节点...");
  if (const config::SecurityConfig& sec = config_.Security; sec.EnableTLS) {
    // Before the store loads: a wrong file should stop the start at once.
    Result<std::shared_ptr<net::TlsCredentials>> tls = net::TlsCredentials::Load(
        {.CertFile = sec.CertFile, .KeyFile = sec.KeyFile, .ClientCAFile = sec.ClientCAFile});
    if (!tls) return Errorf("加载 TLS 证书失败: %w", tls.error());
    tls_ = std::move(*tls);
    log::Info("TLS 已开启: API 与健康检查端口只接受 HTTPS%s",
              sec.ClientCAFile.empty() ? "" : "，并要求客户端证书");
  }
  const std::string& root = options_.ChunkRoot;
  for (const std::string& dir : {root, config_.Node.LogDir}) {
    if (dir.empty()) continue;
    if (Error err = MkdirAll(dir); err.Failed()) return Errorf("创建目录 %s 失败: %w", dir, err);
  }

  chunkStore_ =
      storage::NewChunkStore(root, config_.Storage.Capacity,
                             storage::StoreOptions{.SyncWrites = config_.Storage.SyncWrites,
                                                   .VerifyReads = config_.Storage.VerifyReads});
  if (Error err = chunkStore_->Init(); err.Failed()) return Errorf("初始化分片存储失败: %w", err);
  // The capacity in the log line is the store's own view, available plus used: with 70 free and 30
  // used it shows 100.
  int64_t used = chunkStore_->GetUsedSpace();
  log::Info("分片存储已初始化: %s (容量: %d, 已用: %d)", root,
            chunkStore_->GetAvailableSpace() + used, used);

  const std::string& masterURL = options_.MasterURL;
  const net::TlsClientOptions masterTLS{.CAFile = config_.Storage.MasterCAFile};
  chunkHandler_ = api::NewStorageHTTPHandler(chunkStore_);
  registrar_ = std::make_unique<NodeRegistrar>(config_.Node.ID, config_.Node.ListenHost,
                                               config_.Node.ListenPort, masterURL,
                                               config_.Storage.Capacity, masterTLS);
  // The optional holds the rejected setting and HeartbeatInterval already holds its replacement,
  // so this block only reports the change.
  if (options_.ReplacedHeartbeatInterval) {
    log::Warn("心跳间隔无效: %d 秒，改用 %d 秒", *options_.ReplacedHeartbeatInterval,
              options_.HeartbeatInterval.count());
  }
  heartbeat_ = std::make_unique<HeartbeatSender>(config_.Node.ID, masterURL, chunkStore_,
                                                 options_.HeartbeatInterval, masterTLS);
  diskScanner_ = storage::NewDiskScanner(
      chunkStore_, storage::ScanOptions{.Period = ClockSeconds(config_.Storage.ScanInterval),
                                        .BytesPerSecond = config_.Storage.ScanRate});
  // The metrics object gets raw pointers to the heartbeat sender and the registrar, and its two
  // lambdas capture this. Whoever obtains it through Metrics() may therefore query it only while
  // this server exists.
  metrics_ = std::make_shared<NodeMetrics>(NodeMetricSources{
      .NodeID = config_.Node.ID,
      .APIAddress = options_.APIAddress,
      .HealthAddress = options_.HealthAddress,
      .MasterURL = masterURL,
      .Capacity = config_.Storage.Capacity,
      .Store = chunkStore_,
      .Scanner = diskScanner_,
      .Heartbeat = heartbeat_.get(),
      .Registrar = registrar_.get(),
      // The servers are made in Start, before either listener serves.
      .APIStats =
          [this] { return httpServer_ ? httpServer_->GetStats() : net::HttpServer::Stats{}; },
      .HealthStats =
          [this] { return healthServer_ ? healthServer_->GetStats() : net::HttpServer::Stats{}; },
  });
  log::Info("Storage节点初始化完成");
  return Error();
}

std::thread StorageServer::startListener(net::HttpServer& server, bool isAPI,
                                         const std::string& addr) {
  if (isAPI) {
    log::Info("Storage服务已启动: %s", addr);
  } else {
    log::Debug("健康检查服务已启动: %s", addr);
  }
  auto logEnd = [isAPI](const Error& err) {
    if (!err.Failed() || net::IsServerClosed(err)) return;
    if (isAPI) {
      log::Error("Storage服务错误: %v", err);
    } else {
      log::Debug("健康检查服务停止: %v", err);
    }
  };
  if (Result<uint16_t> port = server.Listen(); !port) {
    logEnd(port.error());
    return {};
  }
  return std::thread([&server, logEnd] { logEnd(server.Serve()); });
}

void StorageServer::Reload() {
  log::Info("收到 SIGHUP，正在重新打开日志文件%s", tls_ ? "并重新加载 TLS 证书" : "");
  // The log file comes first, so that the messages about the certificates already go to the
  // reopened file. A failure here does not return, and the TLS files are still read again.
  if (Error err = GetLogger().Reopen(); err.Failed()) {
    log::Error("重新打开日志文件失败，继续写入原文件: %v", err);
  }
  if (!tls_) return;
  if (Error err = tls_->Reload(); err.Failed()) {
    log::Error("重新加载 TLS 证书失败，继续使用原证书: %v", err);
    return;
  }
  log::Info("TLS 证书已重新加载");
}

void StorageServer::Start() {
  if (Error err = registrar_->Register(); err.Failed()) {
    log::Warn("注册到Master失败，将在心跳中重试: %v", err);
  }

  api::Router router = api::BuildInternalRouter();
  if (config_.Security.EnableAuth) router.Use(api::AuthMiddleware(config_.Security.Token));
  if (config_.Security.EnableIPWhitelist) {
    router.Use(api::IPWhitelistMiddleware(config_.Security.AllowedIPs));
  }
  if (config_.Storage.MaxRequestSize > 0) {
    router.Use(api::RequestSizeLimitMiddleware(config_.Storage.MaxRequestSize));
  }
  chunkHandler_->RegisterRoutes(router);
  router.Observe(metrics_->Http());

  net::ServerOptions apiOptions;
  apiOptions.ReadTimeout = kReadTimeout;
  apiOptions.WriteTimeout = kWriteTimeout;
  apiOptions.IdleTimeout = kIdleTimeout;
  apiOptions.Tls = tls_;
  // The descriptor limit decides how many connections can be held; the
  // soft limit is raised as far as the hard one allows first.
  const int64_t fdLimit = RaiseDescriptorLimit();
  apiOptions.MaxConnections = config_.Node.MaxConnections > 0 ? config_.Node.MaxConnections
                              : fdLimit > 0                   ? DefaultMaxConnections(fdLimit)
                                                              : 0;
  const std::string& apiAddr = options_.APIAddress;
  httpServer_ = std::make_unique<net::HttpServer>(apiAddr, router.BuildHandler(), apiOptions);
  // Each port is bound before the next step: once /health answers, the API
  // port accepts too, and both do once Start has returned.
  apiListener_ = startListener(*httpServer_, true, apiAddr);

  api::Router health = api::BuildHealthRouter();
  api::StorageHTTPHandler* handler = chunkHandler_.get();
  health.Any("/health",
             [handler](net::ResponseWriter& w, net::Request& r) { handler->HealthCheck(w, r); });
  RegisterMonitoringRoutes(health, metrics_);
  const std::string& healthAddr = options_.HealthAddress;
  net::ServerOptions healthOptions;
  healthOptions.Threads = 1;
  healthOptions.MaxConnections = kHealthMaxConnections;
  healthOptions.ReadTimeout = kReadTimeout;
  healthOptions.WriteTimeout = kWriteTimeout;
  healthOptions.IdleTimeout = kIdleTimeout;
  healthOptions.Tls = tls_;
  healthServer_ =
      std::make_unique<net::HttpServer>(healthAddr, health.BuildHandler(), healthOptions);
  healthListener_ = startListener(*healthServer_, false, healthAddr);

  heartbeat_->Start();
  diskScanner_->Start();
  chunkStore_->StartCleanup(kCleanupInterval);
}

void StorageServer::Stop() {
  if (!chunkStore_) return;  // never initialised
  log::Info("正在停止Storage节点...");
  registrar_->Unregister();
  heartbeat_->Stop();
  diskScanner_->Stop();
  chunkStore_->StopCleanup();

  // A fixed point in time, not a duration for each server: if the API listener takes 20 of the 30
  // seconds, the health listener has 10 left. Time spent stopping the loops above does not count.
  // The checks below cover a Stop after Init without Start, when neither server nor thread exists.
  auto deadline = std::chrono::steady_clock::now() + kShutdownTimeout;
  if (httpServer_) (void)httpServer_->Shutdown(deadline);
  if (healthServer_) (void)healthServer_->Shutdown(deadline);
  // Shutdown has made both Serve calls return (or the listen had failed).
  if (apiListener_.joinable()) apiListener_.join();
  if (healthListener_.joinable()) healthListener_.join();
  // The listeners are down: the index can be saved for a fast next start.
  if (Error err = chunkStore_->SaveCleanStopIndex(); err.Failed()) log::Warn("%v", err);
  log::Info("Storage节点已停止");
  // Start must not follow Stop on the same object, because it would call StartCleanup through this
  // null pointer.
  chunkStore_.reset();  // a second Stop does nothing
}

}  // namespace bx::node

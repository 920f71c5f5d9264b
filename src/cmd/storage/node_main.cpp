#include "cmd/storage/node_main.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/constants.h"
#include "common/fileutil.h"
#include "common/format.h"
#include "common/logger.h"
#include "common/path.h"
#include "config/flags.h"
#include "config/loader.h"
#include "config/node_options.h"
#include "net/http_client.h"
#include "node/master_check.h"
#include "node/shutdown_signal.h"
#include "node/startup_checks.h"
#include "node/storage_server.h"

namespace bx {

namespace {

using config::Config;
using config::Flags;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The directory of the running executable, or "" when it cannot be told.
std::string ExecutableDir() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
  buf.resize(static_cast<size_t>(n));
  if (buf.ends_with(" (deleted)")) buf.resize(buf.size() - 10);
  size_t slash = buf.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : buf.substr(0, slash);
}

// -config when given; else configs/storage.ini beside the executable, then
// under the working directory; else config.ini. Made absolute when possible.
std::string ChooseConfigFile(const std::string& flag) {
  std::string chosen = flag;
  if (chosen.empty()) {
    const std::string relative = "configs/storage.ini";
    if (std::string dir = ExecutableDir(); !dir.empty() && Exists(dir + "/" + relative)) {
      chosen = dir + "/" + relative;
    } else if (Exists(relative)) {
      chosen = relative;
    } else {
      chosen = "config.ini";
    }
  }
  if (Result<std::string> abs = AbsPath(chosen)) return *abs;
  return chosen;
}

// Values that did not convert left their fields as they were. For a switch
// that protects the node that would fail open, so it stops the start.
void ReportRejectedValues() {
  for (const config::RejectedValue& r : config::RejectedValues()) {
    if (r.Name == "security.enable_auth" || r.Name == "security.enable_ip_whitelist") {
      log::Fatal("安全配置项 %s 的值无效: \"%s\"（应为 true 或 false）", r.Name, r.Value);
    }
    log::Warn("配置项 %s 的值无法转换，保持原值: \"%s\"", r.Name, r.Value);
  }
}

void RunStartupChecks(const Config& cfg, const std::string& master_url) {
  const net::TlsClientOptions master_tls{.CAFile = cfg.Storage.MasterCAFile};
  if (!cfg.Storage.MasterTLS && !master_tls.CAFile.empty()) {
    log::Warn(
        "storage.master_ca_file 已设置，但 storage.master_tls 未开启：与 Master 的连接为明文 "
        "HTTP，该文件不会被使用");
  }
  node::StartupChecker checker = node::NewStartupChecker();
  checker.AddCheck("监听端口", [&cfg] {
    return node::CheckPortAvailable(cfg.Node.ListenHost, cfg.Node.ListenPort);
  });
  checker.AddCheck("数据目录", [&cfg] { return node::CheckDirectoryWritable(cfg.Node.DataDir); });
  checker.AddCheck("日志目录", [&cfg] { return node::CheckDirectoryWritable(cfg.Node.LogDir); });
  if (cfg.Storage.MasterTLS) {
    checker.AddCheck("Master CA证书", [master_tls] { return node::CheckMasterTrust(master_tls); });
  }
  checker.AddCheck("Master节点可达性", [master_url, master_tls] {
    return node::CheckMasterConnectivity(master_url, master_tls);
  });
  if (Error err = checker.RunAll(); err.Failed()) log::Fatal("启动检查失败: %v", err);
}

// Starts the server, reloads on SIGHUP, and stops it on SIGINT or SIGTERM.
[[noreturn]] void ServeUntilSignal(const config::NodeOptions& options) {
  // The server is never destroyed: the process ends right after the last
  // line, whatever background work is still running.
  node::StorageServer* server = node::NewStorageServer(options).release();
  if (Error err = server->Init(); err.Failed()) log::Fatal("Storage节点初始化失败: %v", err);
  server->Start();
  log::Info("Brindlebox Storage 节点启动完成");
  log::Info("监听地址: %s", options.APIAddress);

  // Only from here on do SIGINT and SIGTERM stop in order and SIGHUP
  // reload; before, they end the process at once.
  if (Error err = node::InstallShutdownSignals(); err.Failed())
    log::Fatal("无法监听退出信号: %v", err);
  int signo = node::WaitForSignal();
  while (node::IsReloadSignal(signo)) {
    server->Reload();
    signo = node::WaitForSignal();
  }
  log::Info("收到信号 %v，正在优雅关闭...", node::SignalName(signo));

  server->Stop();

  log::Info("Brindlebox Storage 节点已停止");
  // End here, without running destructors: the heartbeat or a scan pass may
  // still be under way, and the node must not wait for them.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

int RunStorageNode(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "brindlebox-storage";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  config::ParsedFlags parsed = config::ParseFlags(args);
  switch (parsed.Outcome) {
    case config::FlagsOutcome::kHelp:
      (void)WriteAll(STDERR_FILENO, config::FlagUsage(program));
      return 0;
    case config::FlagsOutcome::kError:
      (void)WriteAll(STDERR_FILENO, parsed.Error + "\n" + config::FlagUsage(program));
      return 2;
    case config::FlagsOutcome::kOk:
      break;
  }
  const Flags& flags = parsed.Flags;

  // Nothing is read or logged before the version line.
  if (flags.Version) {
    (void)WriteAll(STDOUT_FILENO, Format("%s v%s\n", kProductName, kVersion));
    return 0;
  }

  // Every layer, the command line included, is validated together: a -port
  // out of range fails like the same value in the file.
  std::string config_path = ChooseConfigFile(flags.Config);
  Result<Config> loaded = config::InitConfig(config_path, flags);
  if (!loaded) {
    (void)WriteAll(STDERR_FILENO, Format("加载配置失败: %v\n", loaded.error()));
    return 1;
  }
  // Lives until the process ends: the server keeps a reference.
  const config::NodeOptions options = config::ResolveNodeOptions(std::move(*loaded));
  const Config& cfg = options.Config;

  InitGlobalLogger(cfg.Log.Level, cfg.Log.File);
  log::Info("Brindlebox Storage 节点启动中...");
  log::Info("配置文件: %s", config_path);
  log::Info("节点ID: %s", cfg.Node.ID);
  log::Info("数据目录: %s", cfg.Node.DataDir);
  log::Info("Master地址: %s", options.MasterURL);
  ReportRejectedValues();

  RunStartupChecks(cfg, options.MasterURL);
  ServeUntilSignal(options);
}

}  // namespace bx

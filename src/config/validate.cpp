/*
 * Checks a loaded configuration and returns at the first value it refuses, so one call reports one
 * problem. The node type decides which section is examined; the other section's values go
 * unchecked. The only write to the configuration is the lower-cased node type, which stays in
 * place even if a later check fails.
 */
#include "config/validate.h"

#include "common/app_error.h"
#include "common/format.h"
#include "config/text.h"

namespace bx::config {

namespace {

Error Invalid(Error message) {
  return WrapError(kErrConfig, "validateConfig", message);
}

constexpr int64_t kMaxPort = 65535;

// Compares the full 64-bit value, so 65537 is refused rather than wrapping to port 1.
bool IsPort(int64_t port) {
  return port >= 1 && port <= kMaxPort;
}

}  // namespace

Error validateConfig(Config& cfg) {
  std::string type = LowerForMatch(cfg.Node.Type);
  if (type != "master" && type != "storage") {
    return Invalid(Errorf("无效的节点类型 '%s'，必须为 master 或 storage", cfg.Node.Type));
  }
  cfg.Node.Type = type;

  if (!IsPort(cfg.Node.ListenPort)) {
    return Invalid(Errorf("无效的监听端口 %d，必须在 1-65535 之间", cfg.Node.ListenPort));
  }

  if (type == "master") {
    if (!IsPort(cfg.Master.APIPort)) {
      return Invalid(Errorf("无效的API端口 %d，必须在 1-65535 之间", cfg.Master.APIPort));
    }
    if (cfg.Master.ReplicationFactor < 1) {
      return Invalid(Errorf("副本因子必须 >= 1，当前为 %d", cfg.Master.ReplicationFactor));
    }
    if (cfg.Master.ChunkSize < 1024) {
      return Invalid(Errorf("分片大小必须 >= 1024 字节，当前为 %d", cfg.Master.ChunkSize));
    }
  }

  if (type == "storage") {
    // A pass every zero seconds would never let the disk rest; a negative
    // rate means nothing.
    if (cfg.Storage.ScanInterval < 1) {
      return Invalid(Errorf("无效的巡检间隔 %d，必须 >= 1 秒", cfg.Storage.ScanInterval));
    }
    if (cfg.Storage.ScanRate < 0) {
      return Invalid(Errorf("无效的巡检速率 %d，必须 >= 0 字节/秒", cfg.Storage.ScanRate));
    }
  }

  // The lowered copy serves this comparison alone; unlike the node type, cfg.Log.Level keeps the
  // spelling it came with.
  std::string level = LowerForMatch(cfg.Log.Level);
  if (level != "debug" && level != "info" && level != "warn" && level != "error" &&
      level != "fatal") {
    return Invalid(
        Errorf("无效的日志级别 '%s'，必须为 debug/info/warn/error/fatal", cfg.Log.Level));
  }
  return Error();
}

}  // namespace bx::config

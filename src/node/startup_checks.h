// Start-up checks: an ordered list of named checks that the entry runs before
// anything else starts; the first failure stops the run.
//
//   StartupChecker checker = NewStartupChecker();
//   checker.AddCheck("监听端口", [&] { return CheckPortAvailable(host, port); });
//   if (Error err = checker.RunAll(); err.Failed()) log::Fatal("启动检查失败: %v", err);
//
// The master-node reachability check needs the HTTP client and therefore
// lives in node/master_check.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace bx::node {

struct StartupCheck {
  std::string name;
  std::function<Error()> checkFn;
};

class StartupChecker {
 public:
  void AddCheck(std::string name, std::function<Error()> checkFn);

  // Runs the checks in the order added, logging each one. The first failure
  // ends the run with a BX0001 application error, operation "check_<name>",
  // wrapping the check's error.
  Error RunAll();

  const std::vector<StartupCheck>& checks() const { return checks_; }

 private:
  std::vector<StartupCheck> checks_;
};

inline StartupChecker NewStartupChecker() {
  return StartupChecker();
}

// Opens a TCP listener on host:port and closes it again at once.
// Fails with "port <port> is not available: <cause>".
Error CheckPortAvailable(std::string_view host, int64_t port);

// An empty path passes. A missing directory is created with its parents
// (and passes without further probe); an existing one must take a probe file
// ".write_test", which is removed again.
Error CheckDirectoryWritable(const std::string& path);

}  // namespace bx::node

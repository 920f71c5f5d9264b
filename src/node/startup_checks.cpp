/*
 * Runs named checks before the node starts its work, and supplies two of them: that a port can be
 * listened on and that a directory can be written. Both try the real operation and undo it,
 * instead of inferring the answer from settings or permission bits. Each layer wraps the error of
 * the one below, so the final message names the check as well as the system call's cause.
 */
#include "node/startup_checks.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/app_error.h"
#include "common/fileutil.h"
#include "common/format.h"
#include "common/listen_address.h"
#include "common/logger.h"

namespace bx::node {

namespace {

// Opens and closes a listener on host:port; the cause when it cannot. The
// address is read as the listeners read it, so whatever they would refuse
// fails here first, in the same words.
Error ProbeListen(std::string_view host, int64_t port) {
  std::string addr = Format("%s:%d", host, port);
  Result<ListenAddress> parsed = ParseListenAddress(addr);
  if (!parsed) return parsed.error();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string& name = parsed->Host;
  std::string service = std::to_string(parsed->Port);
  // An empty host is passed as null, which together with AI_PASSIVE resolves to the wildcard
  // address.
  int rc = ::getaddrinfo(name.empty() ? nullptr : name.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return Errorf("listen tcp %s: lookup %s: %s", addr, name, ::gai_strerror(rc));
  // Only the first result is tried. The entry and its address are copied because freeaddrinfo
  // releases both; afterwards first.ai_addr dangles, so bind uses sa.
  addrinfo first = *found;
  sockaddr_storage sa{};
  std::memcpy(&sa, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);

  UniqueFd fd(::socket(first.ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Errorf("listen tcp %s: %w", addr, SysError("socket", "", errno));
  // Lets bind succeed while connections of a previous run linger in TIME_WAIT; otherwise a quick
  // restart could be reported as a port in use.
  int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), first.ai_addrlen) != 0) {
    return Errorf("listen tcp %s: %w", addr, SysError("bind", "", errno));
  }
  if (::listen(fd.get(), 1) != 0) {
    return Errorf("listen tcp %s: %w", addr, SysError("listen", "", errno));
  }
  return Error();  // closing the descriptor frees the port again
}

}  // namespace

void StartupChecker::AddCheck(std::string name, std::function<Error()> checkFn) {
  checks_.push_back(StartupCheck{std::move(name), std::move(checkFn)});
}

// Checks run in the order added, and the first failure ends the run, so a later check may rely on
// the earlier ones. With none added it passes.
Error StartupChecker::RunAll() {
  log::Info("Running startup checks...");
  for (const StartupCheck& check : checks_) {
    log::Info("  Checking: %s", check.name);
    if (Error err = check.checkFn(); err.Failed()) {
      log::Error("  FAILED: %v", err);
      // A check added as "port" is reported under "check_port".
      return WrapError(kErrConfig, "check_" + check.name, err);
    }
    log::Info("  PASSED: %s", check.name);
  }
  log::Info("All startup checks passed!");
  return Error();
}

Error CheckPortAvailable(std::string_view host, int64_t port) {
  if (Error err = ProbeListen(host, port); err.Failed()) {
    return Errorf("port %d is not available: %w", port, err);
  }
  return Error();
}

Error CheckDirectoryWritable(const std::string& path) {
  // An empty path counts as nothing to check.
  if (path.empty()) return Error();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, since later calls may overwrite errno.
    int e = errno;
    // Only a missing path is created; other errors, such as a denied parent directory, are
    // reported.
    if (e != ENOENT)
      return Errorf("cannot access directory %s: %w", path, SysError("stat", path, e));
    if (Error err = MkdirAll(path); err.Failed())
      return Errorf("cannot create directory %s: %w", path, err);
    return Error();
  }
  if (!S_ISDIR(st.st_mode)) return Errorf("%s is not a directory", path);
  // Writing a file also catches what mode bits do not show, such as a read-only mount. The name is
  // reserved: a file already there is removed.
  std::string probe = path + "/.write_test";
  if (Error err = WriteFile(probe, "test", 0644); err.Failed()) {
    return Errorf("directory %s is not writable: %w", path, err);
  }
  (void)::unlink(probe.c_str());
  return Error();
}

}  // namespace bx::node

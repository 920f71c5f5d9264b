// Running a built executable from a test: start it with arguments, extra
// environment and a working directory, capture its standard output and
// error in files, wait for it with a bound, signal it. A Process that is
// still running when destroyed is killed (SIGKILL) and reaped.
//
//   auto p = Process::Spawn(BinaryPath("brindlebox-storage"), {.args = {"-version"}});
//   auto st = p->Wait(std::chrono::seconds(20));
//   ASSERT_TRUE(st && st->exited);
//   EXPECT_EQ(p->Stdout(), "Brindlebox v1.0.0\n");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bx::testing {

// $BX_TEST_BINARY_DIR/<name>; the directory CTest hands to the tests.
std::string BinaryPath(const std::string& name);

struct SpawnOptions {
  std::vector<std::string> args;  // after the program name
  // "NAME=value" entries added to the environment. The child inherits the
  // test's environment without any BX_ variable (BX_TEST_* excepted), so a
  // stray variable cannot change the configuration under test.
  std::vector<std::string> env;
  std::string cwd;    // working directory; "" keeps the test's
  std::string argv0;  // argv[0]; "" means the program path
};

struct ExitStatus {
  bool exited = false;  // ended through exit(); `code` is valid
  int code = -1;
  int signal = 0;  // the signal that ended it, when !exited
};

class Process {
 public:
  // Starts `program`; throws std::runtime_error when it cannot.
  static std::unique_ptr<Process> Spawn(const std::string& program, SpawnOptions options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool Running() const { return !status_.has_value(); }

  // Waits up to `timeout` for the end; nullopt when it is still running.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);
  // Sends `signo` while it runs; false once it has been reaped.
  bool Signal(int signo);
  // Waits up to `timeout` until the process has handlers installed for all
  // of `signals` (its SigCgt mask in /proc), i.e. it is ready for them.
  bool WaitSignalsCaught(std::initializer_list<int> signals, std::chrono::milliseconds timeout);

  // Everything written so far.
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  Process() = default;

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  std::string dir_;  // holds the stdout and stderr files
};

}  // namespace bx::testing

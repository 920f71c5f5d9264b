/*
 * Starts a child process with its output sent to files in a temporary folder, and follows it until
 * it is reaped. Spawn creates the folder, the arguments and the environment before it forks. Wait
 * is the step that reaps the child and fills status_, on which Running and Signal depend, so a
 * child that has ended still counts as running until Wait sees it. The destructor kills and reaps
 * what is left, then removes the folder.
 */
#include "testing/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testing/test_util.h"

extern char** environ;

namespace bx::testing {

std::string BinaryPath(const std::string& name) {
  const char* dir = std::getenv("BX_TEST_BINARY_DIR");
  if (dir == nullptr || *dir == '\0') throw std::runtime_error("BX_TEST_BINARY_DIR is not set");
  return std::string(dir) + "/" + name;
}

std::unique_ptr<Process> Process::Spawn(const std::string& program, SpawnOptions options) {
  // Owned from the start, so that an exception further down still removes the folder through the
  // destructor.
  std::unique_ptr<Process> p(new Process());
  char tmpl[] = "/tmp/bxproc.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  p->dir_ = tmpl;

  // Everything the child needs is prepared before fork: between fork and
  // exec only async-signal-safe calls are made.
  std::vector<std::string> argv_s;
  argv_s.push_back(options.argv0.empty() ? program : options.argv0);
  for (std::string& a : options.args) argv_s.push_back(std::move(a));
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Drops a variable such as BX_PORT but keeps BX_TEST_BINARY_DIR.
    if (entry.starts_with("BX_") && !entry.starts_with("BX_TEST_")) continue;
    env_s.emplace_back(entry);
  }
  for (std::string& e : options.env) env_s.push_back(std::move(e));
  // The pointers are taken only once both string vectors are complete, since growing a vector
  // moves its strings and would leave the pointers dangling.
  std::vector<char*> argv, envp;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string out_path = p->dir_ + "/stdout", err_path = p->dir_ + "/stderr";
  // O_CLOEXEC closes the original descriptors at exec; the copies made by dup2 do not carry the
  // flag and stay open as 0, 1 and 2.
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || in < 0) throw std::runtime_error("cannot open capture files");
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

  pid_t pid = ::fork();
  if (pid == 0) {
    // A blocked signal mask and ignored signals survive exec, so both are reset; otherwise the
    // program might never react to SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGTERM, SIGPIPE}) ::signal(s, SIG_DFL);
    // Setup failures in the child cannot throw in the parent. They show up as exit code 126, and a
    // failed execve as 127.
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in);
  ::close(out);
  ::close(err);
  if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  p->pid_ = pid;
  return p;
}

Process::~Process() {
  // The pid_ check covers a Spawn that threw before the fork: pid_ is then -1, and kill(-1) would
  // signal every process the user may reach.
  if (Running() && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::optional<ExitStatus> Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    int st = 0;
    // WNOHANG makes waitpid return 0 while the child runs, so the loop can check the deadline
    // between naps of 10 ms. A zero timeout still makes one check.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      ExitStatus s;
      s.exited = WIFEXITED(st);
      if (s.exited) s.code = WEXITSTATUS(st);
      if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
      // Kept for later calls, which return it without a second waitpid; that would fail, as the
      // child is already reaped.
      status_ = s;
      break;
    }
    if (r < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

bool Process::Signal(int signo) {
  // Until it is reaped, an ended child keeps its pid, so the signal cannot hit an unrelated
  // process that was given the same number.
  return Running() && ::kill(pid_, signo) == 0;
}

bool Process::WaitSignalsCaught(std::initializer_list<int> signals,
                                std::chrono::milliseconds timeout) {
  unsigned long long want = 0;
  // Signal n is bit n - 1 of the mask: SIGINT (2) gives 0x2 and SIGTERM (15) gives 0x4000,
  // together 0x4002.
  for (int s : signals) want |= 1ULL << (s - 1);
  std::string status_file = "/proc/" + std::to_string(pid_) + "/status";
  return WaitFor(
      [&] {
        std::ifstream in(status_file);
        std::string line;
        while (std::getline(in, line)) {
          if (!line.starts_with("SigCgt:")) continue;
          // The mask is hexadecimal text after the seven characters of the label. Extra caught
          // signals do not matter, as only the wanted bits are compared.
          unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
          return (caught & want) == want;
        }
        return false;
      },
      timeout);
}

std::string Process::Stdout() const {
  return ReadAll(dir_ + "/stdout");
}
std::string Process::Stderr() const {
  return ReadAll(dir_ + "/stderr");
}

}  // namespace bx::testing

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/stderr_log.h"

namespace bx::api {
namespace {

// Sends standard error into a pipe drained by a thread while alive. A pipe
// (unlike a regular file) lets one large write be split and interleaved
// with others, which is what the logger's lock has to prevent.
class PipeStderr {
 public:
  PipeStderr() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    read_fd_ = fds[0];
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(read_fd_, buf, sizeof buf);
        if (n <= 0) return;
        text_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  // Restores standard error and returns everything that was written.
  std::string Finish() {
    ::dup2(saved_, STDERR_FILENO);  // drops the last write end: the reader sees the end
    ::close(saved_);
    reader_.join();
    ::close(read_fd_);
    return text_;
  }

 private:
  int saved_ = -1;
  int read_fd_ = -1;
  std::thread reader_;
  std::string text_;
};

TEST(StderrLogConcurrencyTest, LinesFromManyThreadsNeverInterleave) {
  const int kThreads = 4;
  const int kLines = 25;
  // Lines far above the pipe's atomic write size.
  const std::string filler(200000, 'x');
  PipeStderr pipe;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) StderrLogf("t%d-%d %s end", t, i, filler);
    });
  }
  for (auto& th : threads) th.join();
  std::string text = pipe.Finish();

  const std::regex prefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} t\d+-\d+ )");
  std::istringstream in(text);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ASSERT_TRUE(
        std::regex_search(line.substr(0, 40), prefix, std::regex_constants::match_continuous))
        << line.substr(0, 40);
    ASSERT_EQ(line.size(), line.find(' ', 20) + 1 + filler.size() + 4);
    ASSERT_TRUE(line.ends_with("x end"));
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace bx::api

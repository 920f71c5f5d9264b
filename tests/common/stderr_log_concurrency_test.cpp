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

// Threads holding their lines (as the server's loops do) write batches far
// above a pipe's atomic write in pieces that never cut a line nor mix with
// another thread's; each thread's lines come out in order, and the schedule
// is asked once per batch.
TEST(StderrLogConcurrencyTest, HeldLinesStayWholeAndInOrder) {
  const int kThreads = 4;
  const int kLines = 300;
  PipeStderr pipe;
  std::vector<std::thread> threads;
  std::vector<int> schedules(kThreads, 0), flushes(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      bool due = false;
      HoldStderrLines([&] {
        ++schedules[t];
        due = true;
      });
      for (int i = 0; i < kLines; ++i) {
        const size_t len = 50 + static_cast<size_t>(i * 37 % 300);
        StderrLogf("h%d-%d %d %s end", t, i, len, std::string(len, 'y'));
        if (i % 40 == 39 && due) {
          due = false;
          ++flushes[t];
          FlushStderrLines();
        }
      }
      HoldStderrLines({});
    });
  }
  for (auto& th : threads) th.join();
  std::string text = pipe.Finish();

  const std::regex line_re(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} h(\d+)-(\d+) (\d+) (y*) end)");
  std::vector<int> next(kThreads, 0);
  std::istringstream in(text);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << line.substr(0, 60);
    const int t = std::stoi(m[1]);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << "thread " << t << " out of order";
    EXPECT_EQ(m[4].length(), std::stol(m[3]));
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
  for (int t = 0; t < kThreads; ++t) EXPECT_LE(schedules[t], flushes[t] + 1);
}

}  // namespace
}  // namespace bx::api

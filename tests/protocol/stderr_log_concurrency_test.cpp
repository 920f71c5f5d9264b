/*
 * Lets eight threads write long lines to stderr at once, then splits the captured text to check
 * that each line is whole and none is missing.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/stderr_log.h"
#include "testing/test_util.h"

namespace bx::protocol {
namespace {

TEST(StderrLogConcurrencyTest, LinesFromManyThreadsNeverInterleave) {
  const int kThreads = 8;
  const int kLines = 200;
  // Long lines make a torn write likely if writes were not serialised.
  const std::string filler(3000, 'x');
  std::string text;
  {
    bx::testing::CaptureFd capture(STDERR_FILENO);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) StderrLogf("t%d-%d %s end", t, i, filler);
      });
    }
    // Joined before the text is read, so all 8 * 200 = 1600 lines have been written.
    for (auto& th : threads) th.join();
    text = capture.Text();
  }
  // Matched against the entire line: a torn write would break the run of 3000 x's.
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} t\d+-\d+ x{3000} end)");
  std::istringstream in(text);
  std::string l;
  int count = 0;
  while (std::getline(in, l)) {
    ASSERT_TRUE(std::regex_match(l, line)) << l.substr(0, 80);
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace bx::protocol

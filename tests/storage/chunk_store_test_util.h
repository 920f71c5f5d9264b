// Helpers shared by the chunk store and disk scanner tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "common/logger.h"
#include "common/reader.h"
#include "storage/open_chunk.h"

namespace bx::storage::storetest {

// The store's lines at every level go to standard output, where the tests
// capture them. The global logger is installed once per process.
inline const bool kDebugLoggerInstalled = [] {
  LoggerConfig config;
  config.Level = LogLevel::kDebug;
  return !InitLogger(config).Failed();
}();

// Waits until the store asks again about files it has open: reads that start
// after this see what was changed behind its back before it.
inline void AwaitRestat() {
  std::this_thread::sleep_for(2 * kRestatInterval);
}

// Serves a fixed text in pieces of at most `piece` bytes.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data, size_t piece = SIZE_MAX)
      : data_(std::move(data)), piece_(piece) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
};

// Serves `prefix`, then fails with `err`.
class FailingReader : public Reader {
 public:
  FailingReader(std::string prefix, Error err) : inner_(std::move(prefix)), err_(std::move(err)) {}
  Result<size_t> Read(std::span<char> buf) override {
    Result<size_t> n = inner_.Read(buf);
    if (n && *n == 0) return Fail(err_);
    return n;
  }

 private:
  StringReader inner_;
  Error err_;
};

// Number of log lines at `level` ("INFO", "WARN", ...) whose message is
// exactly `message`.
inline int CountLogLines(std::string_view log, std::string_view level, std::string_view message) {
  std::string needle = "[" + std::string(level) + "] " + std::string(message) + " (";
  int count = 0;
  for (size_t pos = log.find(needle); pos != std::string_view::npos;
       pos = log.find(needle, pos + 1)) {
    ++count;
  }
  return count;
}

// Text of an error, or "" for success.
inline std::string ErrText(const Error& err) {
  return err.Failed() ? err.Text() : "";
}

}  // namespace bx::storage::storetest

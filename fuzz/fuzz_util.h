// Small helpers shared by the fuzz targets: a reply writer that records what
// a handler answered, a body reader over a byte string, a scratch directory
// and a quiet logger.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/logger.h"
#include "net/http_types.h"

namespace bx::fuzz {

// Stops the run with a message when a property does not hold; libFuzzer
// then saves the input that broke it.
#define BX_FUZZ_CHECK(cond)                                                            \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

class RecordingWriter final : public net::ResponseWriter {
 public:
  net::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Result<size_t> Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
    return data.size();
  }
  int status() const { return status_; }
  const std::string& body() const { return body_; }
  const net::Headers& headers() const { return headers_; }

 private:
  net::Headers headers_;
  int status_ = 0;
  std::string body_;
};

class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// A fresh directory under $TMPDIR (or /tmp) that lives for the whole run and
// is removed at exit.
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/bx-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    static std::string keep;
    keep = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(keep, ec);
    });
    return tmpl;
  }();
  return dir;
}

// Replaces the file at `path` with `data`; false (after a message) when the
// scratch file cannot be written, which says nothing about the target.
inline bool WriteFileOrAbort(const std::string& path, std::string_view data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::abort();
  }
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok) std::abort();
  return ok;
}

// Only FATAL lines of the global logger, so a long run does not drown in
// the handlers' error lines.
inline void QuietLogger() {
  InitGlobalLogger("fatal", "");
}

}  // namespace bx::fuzz

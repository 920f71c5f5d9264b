// The reply-writer wrapper of the access log: forwards every operation to the
// wrapped writer and remembers the last status passed to WriteHeader.
#pragma once

#include <cstdint>
#include <string_view>

#include "net/http_types.h"

namespace bx::api {

class responseWriter final : public net::ResponseWriter {
 public:
  explicit responseWriter(net::ResponseWriter& wrapped) : wrapped_(wrapped) {}

  net::Headers& Header() override { return wrapped_.Header(); }
  void WriteHeader(int code) override {
    statusCode = code;
    wrapped_.WriteHeader(code);
  }
  Result<size_t> Write(std::string_view data) override { return wrapped_.Write(data); }
  // Forwarded so that whole-chunk reads keep the wrapped writer's zero-copy
  // path; the bytes on the wire are the same as with a copy loop.
  Result<int64_t> SendFile(int fd, int64_t offset, int64_t count, net::SendCheck* check) override {
    return wrapped_.SendFile(fd, offset, count, check);
  }

  // The status to report: the last one passed to WriteHeader, else 200.
  int statusCode = 200;

 private:
  net::ResponseWriter& wrapped_;
};

}  // namespace bx::api

// The shape of an HTTP exchange as handlers see it: a request and a reply
// writer. The server (http_server.h) implements both over Beast; tests and
// middlewares may wrap or fake them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/reader.h"

namespace bx::net {

// Header fields with case-insensitive names, in insertion order.
//
// A connection keeps one set for its requests and one for its replies:
// Clear() keeps the storage of the fields it drops, so that the next
// request's fields of similar sizes are taken in without allocating.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` with one value, placed last.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Drops every field, keeping the storage of a usual set for the next
  // ones (an unusually large one is let go).
  void Clear();

  std::span<const Field> Fields() const { return {fields_.data(), live_}; }

 private:
  // fields_[0, live_) are the fields; the rest are dropped ones kept for
  // their storage.
  std::vector<Field> fields_;
  size_t live_ = 0;
};

// Looks at each region of a file just before a reply sends it; false
// refuses it. The regions come in file order, each once.
class SendCheck {
 public:
  virtual bool Check(int64_t offset, int64_t length) = 0;
  // The same for a region the sender has read into memory, whose `bytes`
  // may be checked instead of reading the file again.
  virtual bool CheckBytes(int64_t offset, std::string_view bytes) {
    return Check(offset, static_cast<int64_t>(bytes.size()));
  }
  // The file's bytes [offset, offset + length) held in memory, checked and
  // unchanging while the reply is sent, when the file has them so; nullptr
  // otherwise. A sender may send them in place of the file's, without
  // checking its regions one by one, and must let the kernel read them: a
  // file cut short meanwhile leaves pages that fault.
  virtual const char* CheckedMemory(int64_t /*offset*/, int64_t /*length*/) { return nullptr; }

 protected:
  ~SendCheck() = default;
};

// The reply side of one exchange.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The reply headers; changes after WriteHeader have no effect.
  virtual Headers& Header() = 0;
  // Sends the status line and headers. Only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, calling WriteHeader(200) first if needed. Returns the
  // count written or the error that ended the reply.
  virtual Result<size_t> Write(std::string_view data) = 0;
  // Sends `count` bytes of the open file `fd` from `offset` as body bytes
  // (sendfile where the transport allows it). Returns the count sent; fewer
  // than `count` means the file ended early. With `check`, every region of
  // the file is passed to it just before it is sent; a refusal ends the
  // reply there with an error, and the connection closes after it, so that
  // the client never takes what it got for a whole body.
  virtual Result<int64_t> SendFile(int fd, int64_t offset, int64_t count, SendCheck* check);
};

// The request side of one exchange.
struct Request {
  std::string Method;
  std::string Path;      // decoded path, without the query
  std::string RawQuery;  // text after '?', undecoded
  Headers Header;
  std::optional<int64_t> ContentLength;  // absent for chunked bodies
  std::string RemoteAddr;                // "ip:port"; IPv6 as "[::1]:port"
  Reader* Body = nullptr;                // never null while a handler runs

  // The first value of `key` in the query, decoded ("" when absent).
  std::string QueryValue(std::string_view key) const;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Decodes one query component (%XX and '+'); nullopt when malformed.
std::optional<std::string> QueryUnescape(std::string_view s);

}  // namespace bx::net

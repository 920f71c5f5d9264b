// The reply side of HttpServer: status line and headers, the choice between
// Content-Length and chunked framing, held-back body bytes and sendfile.
// Warnings about Boost's own code once inlined here: Asio's type-erased
// executors trip -Wnull-dereference (-O1 and above), and its fences -Wtsan
// (ThreadSanitizer builds).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wnull-dereference"
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <span>

#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include "common/ascii.h"
#include "common/format.h"
#include "net/http_server_conn.h"

namespace bx::net {

const bx::Error& ErrMalformedChunked() {
  static const bx::Error kErr = NewError("malformed chunked encoding");
  return kErr;
}

const bx::Error& ErrBodyNotAllowed() {
  static const bx::Error kErr =
      NewError("http: request method or response status code does not allow body");
  return kErr;
}

const bx::Error& ErrContentLength() {
  static const bx::Error kErr = NewError("http: wrote more than the declared Content-Length");
  return kErr;
}

}  // namespace bx::net

namespace bx::net::internal {

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// The bytes a header name may hold.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

bool ValidHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return kTokenChars[static_cast<unsigned char>(c)];
  });
}

// True when the comma-separated value holds the token `token`.
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualsIgnoreCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<int64_t> ParseLength(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || ptr != v.data() + v.size() || n < 0 || v.front() == '+') {
    return std::nullopt;
  }
  return n;
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, ptr);
}

bool SetCork(int sock, bool on) {
  int v = on ? 1 : 0;
  return ::setsockopt(sock, IPPROTO_TCP, TCP_CORK, &v, sizeof v) == 0;
}

}  // namespace

std::string_view HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local time_t cached = -1;
  thread_local char buf[40];
  thread_local size_t len = 0;
  time_t now = ::time(nullptr);
  if (now != cached) {
    struct tm tm;
    ::gmtime_r(&now, &tm);
    int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                          tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                          tm.tm_sec);
    len = n > 0 ? static_cast<size_t>(n) : 0;
    cached = now;
  }
  return {buf, len};
}

std::string ReasonPhrase(int status) {
  std::string_view r = http::obsolete_reason(static_cast<http::status>(status));
  if (r.empty() || r.front() == '<') return "status code " + std::to_string(status);
  return std::string(r);
}

Headers& ReplyWriter::Header() {
  return c_.ReplyHeaders();
}
// Each call may suspend the handler's coroutine; on return this thread's
// blocking work belongs to that handler again.
void ReplyWriter::WriteHeader(int status) {
  c_.WriteHeader(status);
  c_.EnterHandler();
}
Result<size_t> ReplyWriter::Write(std::string_view data) {
  Result<size_t> n = c_.WriteBody(data);
  c_.EnterHandler();
  return n;
}
Result<int64_t> ReplyWriter::SendFile(int fd, int64_t offset, int64_t count, SendCheck* check) {
  Result<int64_t> n = c_.SendFileBody(fd, offset, count, check);
  c_.EnterHandler();
  return n;
}

void Conn::ResetReply() {
  reply_headers_.Clear();
  header_written_ = false;
  head_sent_ = false;
  body_allowed_ = true;
  chunked_ = false;
  close_after_ = false;
  broken_ = false;
  has_date_ = false;
  status_ = 0;
  declared_.reset();
  written_ = 0;
  head_.clear();
  out_.clear();
  pending_raw_ = {};
  write_err_ = {};
}

void Conn::WriteHeader(int status) {
  if (header_written_) return;
  if (status < 100 || status > 999) status = 500;
  // Interim replies are the server's business ("100 Continue").
  if (status < 200) return;
  header_written_ = true;
  status_ = status;
  body_allowed_ = status != 204 && status != 304;

  head_ += version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  AppendInt(head_, status);
  head_ += ' ';
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason.empty() || reason.front() == '<') {
    head_ += "status code ";
    AppendInt(head_, status);
  } else {
    head_ += reason;
  }
  head_ += kCrlf;

  // The headers as they are now; later changes have no effect.
  for (const auto& [name, value] : reply_headers_.Fields()) {
    if (!ValidHeaderName(name)) continue;
    if (EqualsIgnoreCase(name, "Content-Length")) {
      if (body_allowed_ && !declared_) declared_ = ParseLength(value);
      continue;  // written with the framing
    }
    if (EqualsIgnoreCase(name, "Transfer-Encoding")) continue;
    if (EqualsIgnoreCase(name, "Connection")) {
      if (HasToken(value, "close")) close_after_ = true;
      continue;
    }
    if (EqualsIgnoreCase(name, "Date")) has_date_ = true;
    head_ += name;
    head_ += ": ";
    // A line break in a value would start a header of the value's choosing.
    const size_t at = head_.size();
    head_ += value;
    for (char& c : std::span(head_).subspan(at)) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    head_ += kCrlf;
  }
}

void Conn::FinishHead(bool at_end) {
  if (body_allowed_) {
    if (declared_) {
      head_ += "Content-Length: ";
      AppendInt(head_, *declared_);
      head_ += kCrlf;
    } else if (at_end) {
      if (!(is_head_ && written_ == 0)) {
        head_ += "Content-Length: ";
        AppendInt(head_, written_);
        head_ += kCrlf;
      }
    } else if (version_ >= 11) {
      chunked_ = true;
      head_ += "Transfer-Encoding: chunked\r\n";
    } else {
      close_after_ = true;  // HTTP/1.0: the end of the connection ends the body
    }
  }
  if (!close_after_) DrainBeforeReply();
  if (!keep_alive_ || core_.shutting_down.load()) close_after_ = true;
  if (!has_date_) {
    head_ += "Date: ";
    head_ += HttpDate();
    head_ += kCrlf;
  }
  if (close_after_) {
    head_ += "Connection: close\r\n";
  } else if (version_ == 10) {
    head_ += "Connection: keep-alive\r\n";
  }
  head_ += kCrlf;
}

bx::Error Conn::Flush(std::string_view extra, bool final_chunk, uint64_t file_bytes, bool more) {
  std::array<asio::const_buffer, 8> bufs{};
  size_t nb = 0;
  if (!head_sent_) {
    FinishHead(final_chunk);
    head_sent_ = true;
    bufs[nb++] = asio::buffer(head_);
  }
  if (is_head_) {
    extra = {};
    out_.clear();
    file_bytes = 0;
  }
  const size_t body = out_.size() + extra.size();
  char line[24];
  char file_line[24];
  if (!pending_raw_.empty()) bufs[nb++] = asio::buffer(pending_raw_);
  if (chunked_ && body > 0) {
    int n = std::snprintf(line, sizeof line, "%zx\r\n", body);
    bufs[nb++] = asio::buffer(line, static_cast<size_t>(n));
  }
  if (!out_.empty()) bufs[nb++] = asio::buffer(out_);
  if (!extra.empty()) bufs[nb++] = asio::buffer(extra);
  if (chunked_ && body > 0) bufs[nb++] = asio::buffer(kCrlf);
  if (chunked_ && final_chunk) bufs[nb++] = asio::buffer(kLastChunk);
  if (chunked_ && file_bytes > 0) {
    int n = std::snprintf(file_line, sizeof file_line, "%llx\r\n",
                          static_cast<unsigned long long>(file_bytes));
    bufs[nb++] = asio::buffer(file_line, static_cast<size_t>(n));
  }
  if (nb == 0) return {};
  boost::system::error_code ec = SendAll(bufs, more ? MSG_MORE : 0);
  pending_raw_ = {};
  out_.clear();
  if (ec) {
    MarkBroken(ec);
    return write_err_;
  }
  return {};
}

void Conn::MarkBroken(const boost::system::error_code& ec) {
  if (broken_) return;
  broken_ = true;
  close_after_ = true;
  write_err_ = IoError("write", ec);
}

void Conn::FinishReply() {
  if (!header_written_) WriteHeader(200);
  if (broken_) return;
  if (Flush({}, /*final_chunk=*/true).Failed()) return;
  if (body_allowed_ && !is_head_ && declared_ && written_ < *declared_) {
    close_after_ = true;  // the client waits for bytes that will never come
  }
}

Result<size_t> Conn::WriteBody(std::string_view data) {
  if (!header_written_) WriteHeader(200);
  if (broken_) return Fail(write_err_);
  if (!body_allowed_) return Fail(ErrBodyNotAllowed());
  const size_t n = data.size();
  bool over = false;
  if (declared_) {
    int64_t room = std::max<int64_t>(*declared_ - written_, 0);
    if (static_cast<int64_t>(n) > room) {
      data = data.substr(0, static_cast<size_t>(room));
      over = true;
    }
  }
  written_ += static_cast<int64_t>(data.size());
  if (!is_head_ && !data.empty()) {
    // Bytes that complete the declared body go out at once, with the head
    // and whatever is held, in one send: they are not copied to be held,
    // and the reply's bytes are the same as when sent at its end.
    if (declared_ && written_ == *declared_ && !chunked_) {
      if (auto err = Flush(data, false); err.Failed()) return Fail(err);
    } else if (out_.size() + data.size() <= kReplyBufferBytes) {
      out_.append(data);
    } else if (auto err = Flush(data, false); err.Failed()) {
      return Fail(err);
    }
  }
  if (over) return Fail(ErrContentLength());
  return n;
}

Error Conn::RefuseRegion() {
  if (!broken_) {
    broken_ = true;
    close_after_ = true;
    write_err_ = NewError("发送前检查未通过");
  }
  return write_err_;
}

Result<int64_t> Conn::SendFileBody(int fd, int64_t offset, int64_t count, SendCheck* check) {
  if (!header_written_) WriteHeader(200);
  if (broken_) return Fail(write_err_);
  if (!body_allowed_) return Fail(ErrBodyNotAllowed());
  if (count <= 0) return 0;
  bool over = false;
  if (declared_) {
    int64_t room = std::max<int64_t>(*declared_ - written_, 0);
    if (count > room) {
      count = room;
      over = true;
    }
  }
  if (is_head_) {
    written_ += count;
    if (over) return Fail(ErrContentLength());
    return count;
  }

  int64_t sent = 0;
  if ((chunked_ || !declared_) && out_.size() + static_cast<uint64_t>(count) <= kReplyBufferBytes) {
    // Small, in a reply whose framing is settled only at its end: read it
    // into the held-back bytes, sent with the rest.
    if (check != nullptr && !check->Check(offset, count)) return Fail(RefuseRegion());
    int read_errno = 0;
    const size_t old = out_.size();
    out_.resize_and_overwrite(old + static_cast<size_t>(count), [&](char* p, size_t) {
      size_t got = 0;
      while (got < static_cast<size_t>(count)) {
        ssize_t r = ::pread(fd, p + old + got, static_cast<size_t>(count) - got,
                            offset + static_cast<int64_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          read_errno = errno;
          break;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
      }
      return old + got;
    });
    sent = static_cast<int64_t>(out_.size() - old);
    written_ += sent;
    if (read_errno != 0) return Fail(SysError("read", "", read_errno));
  } else {
    // The head goes down marked for more, so that it shares the first
    // segment with the file's first bytes, which follow from the page cache
    // without being copied through this process.
    if (auto err = Flush({}, false, static_cast<uint64_t>(count), /*more=*/true); err.Failed())
      return Fail(err);
    auto copied = CopyFile(fd, offset, count, check);
    if (!copied) return Fail(copied.error());
    sent = *copied;
    written_ += sent;
    if (chunked_) {
      pending_raw_ = kCrlf;  // ends the chunk holding the file
      if (sent < count) {
        // The chunk announced more than the file held: the reply is ruined.
        broken_ = true;
        close_after_ = true;
        write_err_ = NewError("unexpected EOF");
      }
    }
  }
  if (over && sent == count) return Fail(ErrContentLength());
  return sent;
}

Result<int64_t> Conn::CopyFile(int fd, int64_t offset, int64_t count, SendCheck* check) {
  boost::system::error_code ec;
  SetDeadline(write_deadline_);
  off_t off = offset;
  int64_t left = count;
  // sendfile must not block the thread, and cannot encrypt.
  bool fallback = !nonblocking_ || tls_ != nullptr;
  // A file sent in several calls is corked until its end, so that no call
  // pushes a partial segment of its own: uncorked, whole reads measured a
  // third slower and a third costlier per byte on Linux 6.18, for 16 KiB
  // and 1 MiB readers alike (an earlier kernel measured the opposite; both
  // are in bench/RESULTS.md, so measure before changing it again). The cork
  // is taken off on every way out, which pushes the tail, but not on a
  // socket closed meanwhile: its number may be another's by then.
  struct Cork {
    tcp::socket& sock;
    bool on = false;
    ~Cork() {
      if (on && sock.is_open()) SetCork(sock.native_handle(), false);
    }
  } cork{sock_};
  if (!fallback && count > kSendFileSlice) cork.on = SetCork(sock_.native_handle(), true);
  // Each region is checked once, however the kernel splits its sending.
  // With `bytes` (the region as read into memory) the check looks at them
  // instead of reading the file again.
  int64_t checkedTo = offset;
  auto checked = [&](int64_t from, size_t n, const char* bytes = nullptr) {
    const int64_t to = from + static_cast<int64_t>(n);
    if (check == nullptr || to <= checkedTo) return true;
    const bool ok =
        bytes == nullptr
            ? check->Check(checkedTo, to - checkedTo)
            : check->CheckBytes(checkedTo, std::string_view(bytes + (checkedTo - from),
                                                            static_cast<size_t>(to - checkedTo)));
    if (!ok) return false;
    checkedTo = to;
    return true;
  };
  // Bytes the check holds checked in memory (a chunk locked there) go from
  // there: one copy by the kernel cost a whole read about two thirds of the
  // CPU of sendfile's page-by-page splicing (Linux 6.18, bench/RESULTS.md).
  const char* mem = !fallback && check != nullptr ? check->CheckedMemory(offset, count) : nullptr;
  while (left > 0 && !fallback) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, kSendFileSlice));
    ssize_t n = 0;
    if (mem != nullptr) {
      n = ::send(sock_.native_handle(), mem + (off - offset), want, MSG_NOSIGNAL);
      if (n > 0) off += n;
    } else {
      if (!checked(off, want)) return Fail(RefuseRegion());
      n = ::sendfile(sock_.native_handle(), fd, &off, want);
    }
    if (n > 0) {
      left -= n;
      // A reader as fast as the server keeps the socket writable for the
      // whole file: let the other connections of this thread have a turn.
      if (left > 0 && static_cast<size_t>(n) == want) {
        asio::post(ex_, *yield_);  // a close meanwhile fails the next call
      }
      continue;
    }
    if (n == 0) break;  // the file ended early
    // Memory whose file was cut short behind the store's back faults: the
    // reply ends short, as it does when sendfile finds the file ended.
    if (mem != nullptr && errno == EFAULT) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      sock_.async_wait(tcp::socket::wait_write, (*yield_)[ec]);
      if (ec) {
        MarkBroken(ec);
        return Fail(write_err_);
      }
      continue;
    }
    if (left == count && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      fallback = true;  // not a file sendfile can read: copy through memory
      break;
    }
    int err = errno;
    if (err == EBADF && !sock_.is_open())
      ec = asio::error::bad_descriptor;
    else
      ec = boost::system::error_code(err, boost::system::system_category());
    MarkBroken(ec);
    return Fail(write_err_);
  }
  if (fallback) {
    std::unique_ptr<char[]> buf(new char[kReplyBufferBytes]);
    constexpr auto kPiece = static_cast<int64_t>(kReplyBufferBytes);
    while (left > 0) {
      // Pieces end on multiples of their size in the file, so that the
      // check finds whole blocks in them.
      size_t want = static_cast<size_t>(std::min<int64_t>(left, kPiece - off % kPiece));
      ssize_t n = ::pread(fd, buf.get(), want, off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(SysError("read", "", errno));
      if (n == 0) {
        // The file ended early: the check finds out why (and may say the
        // chunk is damaged); the reply ends short either way.
        if (check != nullptr && !check->Check(off, left)) return Fail(RefuseRegion());
        break;
      }
      // The bytes in hand are the ones checked: no second read of the file.
      if (!checked(off, static_cast<size_t>(n), buf.get())) return Fail(RefuseRegion());
      ec = SendAll(asio::buffer(buf.get(), static_cast<size_t>(n)));
      if (ec) {
        MarkBroken(ec);
        return Fail(write_err_);
      }
      off += n;
      left -= n;
    }
  }
  return count - left;
}

}  // namespace bx::net::internal

/*
 * Backs the handler-side HTTP types: a header set that recycles its storage, query decoding, and a
 * file send built on plain body writes. Header fields sit in one vector of which the first live_
 * entries count; deleting lowers that number, and adding refills the spare entries behind it.
 * Query lookup splits the raw text first and decodes each piece afterwards, so an escaped '&' or
 * '=' stays part of its value.
 */
#include "net/http_types.h"

#include <unistd.h>

#include <algorithm>

#include <vector>

#include "common/ascii.h"

namespace bx::net {

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : Fields()) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : Fields()) {
    if (EqualsIgnoreCase(f.first, name)) return true;
  }
  return false;
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  if (live_ == fields_.size()) {
    fields_.emplace_back(name, value);
  } else {
    // A dropped field waits here; assign can reuse the capacity its strings already have.
    fields_[live_].first.assign(name);
    fields_[live_].second.assign(value);
  }
  ++live_;
}

void Headers::Del(std::string_view name) {
  // Keeps the order of the others; a dropped field's storage moves past
  // the live ones.
  size_t kept = 0;
  for (size_t i = 0; i < live_; ++i) {
    if (EqualsIgnoreCase(fields_[i].first, name)) continue;
    // Deleting b from a, b, c swaps b with c: the order becomes a, c, b and live_ 2.
    if (kept != i) std::swap(fields_[kept], fields_[i]);
    ++kept;
  }
  live_ = kept;
}

void Headers::Clear() {
  // A head may hold up to the server's header limit: what one large request
  // needed is not held for the rest of the connection.
  constexpr size_t kKeptFields = 32;
  constexpr size_t kKeptFieldBytes = 1024;
  live_ = 0;
  if (fields_.size() > kKeptFields) {
    // clear() would keep the vector's capacity; the swap hands it to a temporary that frees it at
    // once.
    std::vector<Field>().swap(fields_);
    return;
  }
  for (Field& f : fields_) {
    if (f.first.capacity() + f.second.capacity() > kKeptFieldBytes) f = Field();
  }
}

Result<int64_t> ResponseWriter::SendFile(int fd, int64_t offset, int64_t count, SendCheck* check) {
  std::vector<char> buf(256 * 1024);
  int64_t sent = 0;
  while (sent < count) {
    size_t want =
        static_cast<size_t>(std::min<int64_t>(count - sent, static_cast<int64_t>(buf.size())));
    ssize_t n = ::pread(fd, buf.data(), want, offset + sent);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", "", errno));
    }
    if (n == 0) break;
    // The region is the n bytes just read, not the want asked for, so a short read leaves the rest
    // to the next round.
    if (check != nullptr && !check->Check(offset + sent, n))
      return Fail(NewError("发送前检查未通过"));
    auto w = Write(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!w) return Fail(w.error());
    sent += n;
  }
  return sent;
}

std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must exist: "%41" passes with i + 2 = 2 below size 3, "%4" does not.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexDigitValue(s[i + 1]);
      int lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// A pair that fails to decode is skipped: "a=%zz&a=1" yields "1" for a. A bare "a" yields an empty
// value, the same as an absent key.
std::string Request::QueryValue(std::string_view key) const {
  std::string_view q = RawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Pairs holding a semicolon are dropped, as the usual query rules do.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    if (!k) continue;
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!v) continue;
    if (*k == key) return *v;
  }
  return "";
}

}  // namespace bx::net

#include "net/serve_mux.h"

#include <algorithm>

#include "common/format.h"
#include "net/url_path.h"

namespace bx::net {

std::string CleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  // out[0, w) is the result so far; truncation moves w back and later
  // appends overwrite.
  std::string out;
  out.reserve(n + 1);
  size_t w = 0;
  auto append = [&](char c) {
    if (w < out.size()) {
      out[w] = c;
    } else {
      out.push_back(c);
    }
    ++w;
  };
  size_t r = 0;
  size_t dotdot = 0;  // out[0, dotdot) is never backtracked over
  if (rooted) {
    append('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (w > dotdot) {
        --w;
        while (w > dotdot && out[w] != '/') --w;
      } else if (!rooted) {
        if (w > 0) append('/');
        append('.');
        append('.');
        dotdot = w;
      }
    } else {
      if ((rooted && w != 1) || (!rooted && w != 0)) append('/');
      for (; r < n && path[r] != '/'; ++r) append(path[r]);
    }
  }
  if (w == 0) return ".";
  out.resize(w);
  return out;
}

namespace {

// True when CleanPath(path) == path, checked without building anything.
bool IsCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  size_t seg_start = 1;
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string_view seg = path.substr(seg_start, i - seg_start);
    // An empty segment is a repeated slash, except for the final slash.
    if (seg.empty() && i < path.size()) return false;
    if (seg == "." || seg == "..") return false;
    seg_start = i + 1;
  }
  return true;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string WithQuery(std::string_view decoded_path, const Request& r) {
  std::string loc = EscapePath(decoded_path);
  if (!r.raw_query.empty()) {
    loc += '?';
    loc += r.raw_query;
  }
  return loc;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  if (path[0] != '/') {
    rooted.reserve(path.size() + 1);
    rooted += '/';
    rooted += path;
    path = rooted;
  }
  std::string np = CleanSlashPath(path);
  // The lexical clean drops a final slash; a path naming a subtree keeps it.
  if (path.back() == '/' && np != "/") np += '/';
  return np;
}

void RedirectPermanent(ResponseWriter& w, const Request& r, const std::string& location) {
  Headers& h = w.Header();
  const bool had_type = h.Has("Content-Type");
  h.Set("Location", location);
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(301);
  if (!had_type && r.method == "GET") {
    (void)w.Write(Format("<a href=\"%s\">Moved Permanently</a>.\n\n", HtmlEscape(location)));
  }
}

void NotFound(ResponseWriter& w) {
  Headers& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  (void)w.Write("404 page not found\n");
}

bx::Error ServeMux::Handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern[0] != '/') return NewError("http: invalid pattern " + pattern);
  if (!handler) return NewError("http: nil handler");
  if (exact_.contains(pattern)) return NewError("http: multiple registrations for " + pattern);
  size_t idx = handlers_.size();
  handlers_.push_back(std::move(handler));
  if (pattern.back() == '/') {
    auto pos = std::find_if(subtrees_.begin(), subtrees_.end(),
                            [&](const auto& e) { return e.first.size() < pattern.size(); });
    subtrees_.emplace(pos, pattern, idx);
  }
  exact_.emplace(std::move(pattern), idx);
  return {};
}

std::pair<const std::string*, size_t> ServeMux::find(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return {&it->first, it->second};
  for (const auto& [pattern, idx] : subtrees_) {
    if (path.starts_with(pattern)) return {&pattern, idx};
  }
  return {nullptr, 0};
}

const Handler* ServeMux::Match(std::string_view path) const {
  auto [pattern, idx] = find(path);
  return pattern != nullptr ? &handlers_[idx] : nullptr;
}

bool ServeMux::ShouldRedirectToSlash(std::string_view path) const {
  if (path.empty() || path.back() == '/') return false;
  if (exact_.contains(path)) return false;
  // Is path + "/" a registered subtree? Subtree patterns are the only ones
  // ending in a slash, so compare against them without building the text.
  for (const auto& entry : subtrees_) {
    const std::string& p = entry.first;
    if (p.size() == path.size() + 1 && p.starts_with(path)) return true;
  }
  return false;
}

const std::string* ServeMux::Serve(ResponseWriter& w, Request& r) const {
  const auto [pattern, idx] = find(r.path);
  if (r.method == "CONNECT") {
    // CONNECT targets are not paths to canonicalise; only the slash rule holds.
    if (ShouldRedirectToSlash(r.path)) {
      RedirectPermanent(w, r, WithQuery(r.path + "/", r));
      return pattern;
    }
  } else if (!IsCleanPath(r.path)) {
    std::string cleaned = CleanPath(r.path);
    if (ShouldRedirectToSlash(cleaned)) cleaned += '/';
    RedirectPermanent(w, r, WithQuery(cleaned, r));
    return pattern;
  } else if (ShouldRedirectToSlash(r.path)) {
    RedirectPermanent(w, r, WithQuery(r.path + "/", r));
    return pattern;
  }
  if (pattern == nullptr) {
    NotFound(w);
    return nullptr;
  }
  handlers_[idx](w, r);
  return pattern;
}

}  // namespace bx::net

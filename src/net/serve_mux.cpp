/*
 * Routes a request path to its handler, or answers with a redirect or a 404 itself. Registration
 * files each pattern in an exact map and, if it ends in a slash, also in a list sorted longest
 * first; both hold indexes into one handler vector. Serving looks the path up once, then tries the
 * redirects before dispatch, so a path that has a match may still be redirected.
 */
#include "net/serve_mux.h"

#include <algorithm>

#include "common/format.h"
#include "net/url_path.h"

namespace bx::net {

namespace {

// A single pass over the input, so the ampersands of the entities it writes are not escaped again.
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

// The path arrives decoded and must be escaped again; the query is still raw and goes on as it
// came.
std::string WithQuery(std::string_view decoded_path, const Request& r) {
  std::string loc = EscapePath(decoded_path);
  if (!r.RawQuery.empty()) {
    loc += '?';
    loc += r.RawQuery;
  }
  return loc;
}

}  // namespace

void RedirectPermanent(ResponseWriter& w, const Request& r, const std::string& location) {
  Headers& h = w.Header();
  // Read before any change: a type the caller has already set is kept, and then no body is
  // written.
  const bool had_type = h.Has("Content-Type");
  h.Set("Location", location);
  if (!had_type && (r.Method == "GET" || r.Method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(301);
  if (!had_type && r.Method == "GET") {
    (void)w.Write(Format("<a href=\"%s\">Moved Permanently</a>.\n\n", HtmlEscape(location)));
  }
}

void NotFound(ResponseWriter& w) {
  Headers& h = w.Header();
  // A length set earlier for another body would not fit the 19 bytes written below.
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
    // Inserts before the first shorter pattern: "/a/b/" goes ahead of "/a/", so find can stop at
    // its first prefix match.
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
  // Looked up by the path as received, even when a redirect follows: with only "/a/" registered,
  // "/a" is redirected and nullptr comes back.
  const auto [pattern, idx] = find(r.Path);
  if (r.Method == "CONNECT") {
    // CONNECT targets are not paths to canonicalise; only the slash rule holds.
    if (ShouldRedirectToSlash(r.Path)) {
      RedirectPermanent(w, r, WithQuery(r.Path + "/", r));
      return pattern;
    }
  } else if (!IsCanonicalRequestPath(r.Path)) {
    std::string cleaned = CanonicalRequestPath(r.Path);
    // Both corrections go into one redirect: with only "/a/" registered, "/x/../a" is sent
    // straight to "/a/".
    if (ShouldRedirectToSlash(cleaned)) cleaned += '/';
    RedirectPermanent(w, r, WithQuery(cleaned, r));
    return pattern;
  } else if (ShouldRedirectToSlash(r.Path)) {
    RedirectPermanent(w, r, WithQuery(r.Path + "/", r));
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

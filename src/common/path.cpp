/*
 * Cleans paths in one pass over the text, and makes relative ones absolute by putting the working
 * directory in front before the same cleaning.
 */
#include "common/path.h"

#include <unistd.h>

#include <cerrno>

namespace bx {

std::string LexicalClean(std::string_view path) {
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
  // It moves past each ".." that is kept. In "a/../..", the first ".." removes "a"; the second
  // finds nothing to remove, is written out, and dotdot becomes 2.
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
      // The branch above has taken a final ".", so path[r + 1] was in range for this test.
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
  // Drops bytes left behind by backtracking: "abc/../d" ends with "dbc" in out and w at 1.
  out.resize(w);
  return out;
}

Result<std::string> AbsPath(std::string_view path) {
  if (path.starts_with('/')) return LexicalClean(path);
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return Fail(SysError("getwd", "", errno));
    cwd.resize(cwd.size() * 2);
  }
  // Cuts the buffer at the terminator getcwd wrote.
  cwd.resize(cwd.find('\0'));
  return LexicalClean(cwd + "/" + std::string(path));
}

}  // namespace bx

/*
 * Makes paths absolute and clean by text alone: AbsPath puts the working directory before a
 * relative path, and CleanPath resolves the elements on a stack, never asking the file system, so
 * symbolic links are not followed.
 */
#include "config/abs_path.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace bx::config {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    // Only a real name is cancelled; a leading ".." of a relative path stays, so "a/../../b" gives
    // "../b".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;  // ".." at the root stays at the root
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

Result<std::string> AbsPath(std::string_view path) {
  if (path.starts_with('/')) return CleanPath(path);
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return Fail(SysError("getwd", "", errno));
    cwd.resize(cwd.size() * 2);
  }
  // Cuts the buffer at getcwd's terminator, or its NUL padding would end up inside the joined
  // path.
  cwd.resize(cwd.find('\0'));
  return CleanPath(cwd + "/" + std::string(path));
}

}  // namespace bx::config

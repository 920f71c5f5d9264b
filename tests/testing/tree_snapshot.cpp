/*
 * Turns a directory tree into a sorted map from relative path to kind and content, then compares
 * two such maps. SnapshotTree hashes regular files and records link targets, so TreeDiff can spot
 * a content change by comparing entries alone.
 */
#include "testing/tree_snapshot.h"

#include <filesystem>

#include "common/checksum.h"
#include "testing/test_util.h"

namespace bx::testing {

namespace fs = std::filesystem;

Tree SnapshotTree(const std::string& root) {
  Tree out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::file_status st = it->symlink_status();
    TreeEntry e{'?', ""};
    if (fs::is_regular_file(st)) {
      e = {'f', Sha256Hex(ReadAll(it->path().string()))};
    } else if (fs::is_directory(st)) {
      e.kind = 'd';
    } else if (fs::is_symlink(st)) {
      e = {'l', fs::read_symlink(it->path()).string()};
    } else if (fs::is_fifo(st)) {
      e.kind = 'p';
    } else if (fs::is_socket(st)) {
      e.kind = 's';
    }
    out[it->path().lexically_relative(root).string()] = e;
  }
  return out;
}

std::string TreeDiff(const Tree& was, const Tree& is, size_t limit) {
  std::string out;
  size_t n = 0;
  auto line = [&](const std::string& text) {
    // n counts differences past the limit too, so the closing line can tell how many were left
    // out: 23 differences with a limit of 20 end in "... 3 more".
    if (n++ < limit) out += "  " + text + "\n";
  };
  for (const auto& [path, e] : was) {
    auto it = is.find(path);
    if (it == is.end()) {
      line("gone: " + path);
    } else if (!(it->second == e)) {
      line("changed: " + path);
    }
  }
  for (const auto& [path, e] : is) {
    if (!was.contains(path)) line("new: " + path + " (" + e.kind + ")");
  }
  if (n > limit) out += "  ... " + std::to_string(n - limit) + " more\n";
  return out;
}

}  // namespace bx::testing

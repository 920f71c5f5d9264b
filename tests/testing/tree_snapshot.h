// A folder tree as lstat sees it, for tests that compare a store's folders
// before and after something: links and pipes are never followed or opened.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace bx::testing {

struct TreeEntry {
  char kind;         // 'f' file, 'd' folder, 'l' link, 'p' pipe, 's' socket, '?' other
  std::string data;  // a file's SHA-256, a link's target
  bool operator==(const TreeEntry&) const = default;
};
using Tree = std::map<std::string, TreeEntry>;  // path relative to the root -> entry

// Every entry under `root` (not the root itself); empty when it is absent.
Tree SnapshotTree(const std::string& root);

// The entries that differ between two trees, at most `limit` of them, one a
// line; "" when the trees are equal.
std::string TreeDiff(const Tree& was, const Tree& is, size_t limit = 20);

}  // namespace bx::testing

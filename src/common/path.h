// Slash-separated file paths, handled lexically: nothing here looks at the
// file system except AbsPath, which asks for the working directory.
// (Request paths have their own canonical form: net/url_path.h.)
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace bx {

// The shortest equivalent path by lexical processing alone: repeated "/"
// collapsed, "." elements dropped, "dir/.." pairs removed (".." at the root
// stays at the root), no trailing "/" except for the root itself; "" becomes
// "." ("a/../.." -> "..", "/../a" -> "/a", "abc/def/" -> "abc/def").
std::string LexicalClean(std::string_view path);

// `path` joined to the working directory when relative, then cleaned. Fails
// only when the working directory cannot be determined.
Result<std::string> AbsPath(std::string_view path);

}  // namespace bx

// Absolute, lexically cleaned paths.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace bx::config {

// The shortest equivalent path by lexical processing alone: repeated "/"
// collapsed, "." elements dropped, "dir/.." pairs removed, no trailing "/";
// "" becomes ".".
std::string CleanPath(std::string_view path);

// `path` joined to the working directory when relative, then cleaned. Fails
// only when the working directory cannot be determined.
Result<std::string> AbsPath(std::string_view path);

}  // namespace bx::config

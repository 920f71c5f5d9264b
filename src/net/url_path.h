// URL paths as the server and the multiplexer use them: percent-encoding
// (the server hands handlers the decoded path, and redirects put an encoded
// path back into the Location header) and the canonical form a request path
// is redirected to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bx::net {

// Decodes %XX escapes of a request path. '+' stays '+' (it means a blank
// only in queries). nullopt when an escape is malformed ("%zz", "%4").
std::optional<std::string> PathUnescape(std::string_view s);

// Decodes into `out` (reusing its storage); false when an escape is malformed.
bool PathUnescapeInto(std::string_view s, std::string& out);

// Encodes a decoded path for use in a URL: letters, digits, "-_.~" and
// "$&+,/:;=@" stay as they are, every other byte becomes %XX (upper-case hex),
// so "/a b?" becomes "/a%20b%3F".
std::string EscapePath(std::string_view path);

// The canonical form of a request path: rooted, without "." and ".."
// segments or repeated slashes, keeping a final slash ("" -> "/",
// "/a//b/../c/" -> "/a/c/"). File paths, which drop the final slash, are
// cleaned by LexicalClean (common/path.h).
std::string CanonicalRequestPath(std::string_view path);

// True when CanonicalRequestPath(path) == path, checked without building
// anything.
bool IsCanonicalRequestPath(std::string_view path);

}  // namespace bx::net

// Lexical cleaning of slash-separated paths (no file system access).
#pragma once

#include <string>
#include <string_view>

namespace vantor {

// The shortest path equal to `path` by purely lexical processing: runs of "/" become
// one, "." elements are dropped, an element followed by ".." is dropped with it, ".."
// directly after the root is dropped, and a trailing "/" is removed (except for the
// root itself). A relative path keeps its leading ".." elements. An empty result is "."
// for a relative path and "/" for a rooted one.
std::string CleanPath(std::string_view path);

// The non-empty parts joined by "/" and cleaned; "" when every part is empty.
std::string JoinPath(std::string_view first, std::string_view second);

// The last element of `path`: what follows its last "/" (all of it when it has none);
// "." for an empty path. A view into `path`.
std::string_view BaseName(std::string_view path) noexcept;

}  // namespace vantor

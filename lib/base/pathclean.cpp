/*
 * Cleans paths as plain text, in one pass that appends each kept element and lets ".." cut the
 * last one off again. JoinPath glues its parts and leaves the rest to CleanPath. BaseName only
 * slices the path as given, so "a/" yields an empty view.
 */
#include "lib/base/pathclean.h"

namespace vantor {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // Length of `out` below which ".." may not back up: the root, or leading ".." runs.
  std::size_t floor = out.size();

  std::size_t i = 0;
  const std::size_t n = path.size();
  while (i < n) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = n;
    std::string_view element = path.substr(i, end - i);
    i = end;
    if (element == ".") continue;
    if (element == "..") {
      // Only elements past `floor` can be removed: "a/b/.." becomes "a", while "../.." keeps both
      // and raises floor from 2 to 5.
      if (out.size() > floor) {
        // Drop the last element together with the slash in front of it.
        std::size_t cut = out.size();
        while (cut > floor && out[cut - 1] != '/') --cut;
        if (cut > floor) --cut;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        floor = out.size();
      }
      continue;
    }
    // The root already ends in a slash, so its first element gets none.
    if (out.size() > (rooted ? 1u : 0u)) out.push_back('/');
    out.append(element);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view first, std::string_view second) {
  // Handled apart because CleanPath turns an empty path into ".".
  if (first.empty() && second.empty()) return {};
  if (first.empty()) return CleanPath(second);
  if (second.empty()) return CleanPath(first);
  std::string joined;
  joined.reserve(first.size() + 1 + second.size());
  // A rooted second part does not replace the first: "a" and "/b" give "a//b", cleaned to "a/b".
  joined.append(first).push_back('/');
  joined.append(second);
  return CleanPath(joined);
}

std::string_view BaseName(std::string_view path) noexcept {
  if (path.empty()) return ".";
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace vantor

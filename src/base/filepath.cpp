/*
 * Works on the text alone and never asks the file system, so clean() keeps ".." as an ordinary
 * element.
 */
#include "base/filepath.h"

namespace quillo::filepath {

std::string join(std::string_view dir, std::string_view name, Separator separator) {
  std::string path(dir);
  // An empty `dir` gets the slash too: "" and "a" give "/a".
  if (separator == Separator::Always || path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string clean(std::string_view path) {
  std::string out;
  if (!path.empty() && path.front() == '/') out = "/";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    // Doubled and trailing slashes yield empty parts, dropped here: "/a//./b/" gives "/a/b".
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    start = end + 1;
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace quillo::filepath

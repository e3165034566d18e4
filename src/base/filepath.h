#pragma once
// File paths as texts: joined and cleaned the one way the project writes them.

#include <string>
#include <string_view>

namespace quillo::filepath {

// Whether join puts a "/" after a `dir` that already ends with one.
enum class Separator {
  IfMissing,  // "/x/" and "a" give "/x/a"
  Always,     // "/x/" and "a" give "/x//a": the folder exactly as given, then "/" and the name
};

// `name` inside `dir`: a "/" between them as `separator` says; nothing else in either is
// changed, so that a message shows the path as the user wrote its folder.
std::string join(std::string_view dir, std::string_view name, Separator separator = Separator::IfMissing);

// `path` without duplicate separators and "." elements; "" and "." give ".".
std::string clean(std::string_view path);

}  // namespace quillo::filepath

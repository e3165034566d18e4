#pragma once
// File paths as texts: joined and cleaned the one way the project writes them.

#include <string>
#include <string_view>

namespace quillo::filepath {

// `name` inside `dir`: one "/" between them unless `dir` already ends with one; nothing else
// in either is changed, so that a message shows the path as the user wrote its folder.
std::string join(std::string_view dir, std::string_view name);

// `path` without duplicate separators and "." elements; "" and "." give ".".
std::string clean(std::string_view path);

}  // namespace quillo::filepath

#pragma once
// Event fields from key=value words on the command line.

#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace quillo::cli {

// digitCheck: the whole text is one or more ASCII digits.
bool digitCheck(std::string_view value);
// floatCheck: an optional sign, optionally ASCII digits followed by ".", then one or more
// ASCII digits, and nothing else.
bool floatCheck(std::string_view value);

// Adds one entry per word of exactly the form key=value with a non-empty value (a word with no
// "=" or with more than one is dropped, and so is an empty value). The value becomes an int64
// when it is all digits (saturating at the largest int64), a double when it is a plain decimal
// number with optional sign and point (out of range: infinity or zero), and text otherwise.
// A later word replaces an earlier one with the same key.
void addEventArgs(json::Map& event, const std::vector<std::string>& args);

}  // namespace quillo::cli

#pragma once
// The stand-in's errors from system calls: "<what>: <the system's text for errno>".

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"

namespace quillo::stub {

inline Error systemError(std::string_view what, int errorNumber) {
  return Error(std::string(what) + ": " + text::systemErrorText(errorNumber));
}

}  // namespace quillo::stub

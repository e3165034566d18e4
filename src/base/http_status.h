#pragma once
// The reason phrases the local servers (the stand-in and the tests' server) send with a status.

#include <string_view>

namespace quillo::http_status {

// "OK", "Created", "Not Found", ...; empty for a status without a phrase here, for which each
// server sends its own placeholder.
std::string_view reasonPhrase(int status);

}  // namespace quillo::http_status

#pragma once
// The reason phrases the stand-in sends with a status (the tests' own server sends the same).

#include <string_view>

namespace quillo::stub {

// "OK", "Created", "Not Found", ...; empty for a status without a phrase here, for which each
// server sends its own placeholder.
std::string_view reasonPhrase(int status);

}  // namespace quillo::stub

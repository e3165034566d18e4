#pragma once
// The flusher's sessions on the client library: per group one Config and Client, no retries,
// the same transport, TLS checks, caps and 5-second limit per attempt as the tool, and one
// kept-alive connection for the whole group.

#include <chrono>
#include <cstdint>
#include <string>

#include "flush/flusher.h"

namespace quillo::flush {

// The secrets come from the environment only (QUILLO_PASSWORD, QUILLO_TOKEN); empty when unset.
struct Secrets {
  std::string password;
  std::string token;
};

// Sessions whose client logs at `logLevel` (the tool's numbering). A password group logs in
// once when it opens; a token group opens its token script once, if it can be trusted, and
// runs that file for each event, as the tool does, each run ending by `flushEnds` (the end of
// the flush's time limit) at the latest.
SessionFactory clientSessions(std::int64_t logLevel, Secrets secrets, std::chrono::steady_clock::time_point flushEnds);

}  // namespace quillo::flush

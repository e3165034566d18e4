#pragma once
// The run's configuration, filled once from the command line and read-only afterwards. The
// fields keep their documented order; the last two are declared for compatibility only, and
// nothing sets or reads them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quillo {

// The defaults of the options that a Config starts with, also when it is not filled from a
// command line (the flusher's sessions, tests).
inline constexpr bool kDefaultQuiet = true;        // -q
inline constexpr std::int64_t kDefaultLogLevel = 4;  // -d: warn, so only error records show

struct Config {
  std::string ServerAddr;             // base URL; request paths are appended to it
  std::string User;                   // form login user, and the token script's second argument
  std::string Password;               // form login password; empty makes the login fail
  std::string SharedToken;            // non-empty: no form login, the token script authenticates
  std::string GenerateAuthTokenPath;  // the token script
  bool ServerTls = true;              // verify the server's certificate
  bool Quiet = kDefaultQuiet;         // do not print the new event's id
  std::int64_t LogLevel = kDefaultLogLevel;  // level number of the client's logger
  std::int64_t RetryMax = 0;          // retries of the retrying HTTP client
  std::string SpoolDir;               // non-empty: an event that could not be delivered is kept here
  std::int64_t Backoff = 0;
  std::optional<std::chrono::nanoseconds> Timeout;
};

}  // namespace quillo

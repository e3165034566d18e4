#pragma once
// The tool's ten options: the one table that both the run and its tests register.

#include "cli/flags.h"
#include "client/config.h"

namespace quillo::app {

constexpr const char* kDefaultServerAddr = "http://localhost:8042/zarn";
constexpr const char* kDefaultTokenScript = "/usr/local/zarn/bin/generate_auth_token.pl";

// Registers the options on `flags` in their fixed order, storing each default in its field of
// `config` just before the option is registered (the usage text shows that value). `version`
// is the switch of the version option.
void registerOptions(cli::FlagSet& flags, Config& config, bool& version);

// The value of an environment variable, or null when it is not set (getenv).
const char* environmentValue(const char* name);

// The secrets may come from the environment rather than the argument list, which every local
// user can read: QUILLO_PASSWORD fills the password when -p was not given, QUILLO_TOKEN the
// shared token when -t was not given. An option on the command line wins, even an empty one.
// QUILLO_SPOOL_DIR, set and not empty, turns the spool on. No other setting is read from the
// environment. `lookup` is replaced by tests.
void applyEnvironment(const cli::FlagSet& flags, Config& config,
                      const char* (*lookup)(const char*) = environmentValue);

}  // namespace quillo::app

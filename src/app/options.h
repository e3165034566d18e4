#pragma once
// The tool's ten options: the one table that both the run and its tests register.

#include "cli/flags.h"
#include "client/config.h"

namespace app {

constexpr const char* kDefaultServerAddr = "http://localhost:8042/zarn";
constexpr const char* kDefaultTokenScript = "/usr/local/zarn/bin/generate_auth_token.pl";

// Registers the options on `flags` in their fixed order, storing each default in its field of
// `config` just before the option is registered (the usage text shows that value). `version`
// is the switch of the version option.
void registerOptions(cli::FlagSet& flags, Config& config, bool& version);

}  // namespace app

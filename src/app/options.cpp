#include "app/options.h"

#include <cstdlib>

namespace quillo::app {

void registerOptions(cli::FlagSet& flags, Config& config, bool& version) {
  config.ServerAddr = kDefaultServerAddr;
  flags.text("s", &config.ServerAddr, "http://servername:portnumber/zarn, API endpoint details are automatic.");
  config.User = "rask";
  flags.text("u", &config.User, "Username for remote server");
  config.Password.clear();
  flags.text("p", &config.Password, "Password for the remote user");
  config.SharedToken.clear();
  flags.text("t", &config.SharedToken, "Token for auth");
  config.GenerateAuthTokenPath = kDefaultTokenScript;
  flags.text("path", &config.GenerateAuthTokenPath, "Path for generate auth token script");
  config.ServerTls = true;
  flags.boolean("v", &config.ServerTls, "Verify the servers TLs connection");
  config.LogLevel = kDefaultLogLevel;
  flags.integer("d", &config.LogLevel, "Log Level");
  config.Quiet = kDefaultQuiet;
  flags.boolean("q", &config.Quiet, "Dont output anything");
  config.RetryMax = 0;
  flags.integer("retry", &config.RetryMax, "Maximum number of retries");
  version = false;
  flags.boolean("version", &version, "Print out the version");
}

const char* environmentValue(const char* name) { return std::getenv(name); }

void applyEnvironment(const cli::FlagSet& flags, Config& config, const char* (*lookup)(const char*)) {
  if (!flags.given("p")) {
    if (const char* password = lookup("QUILLO_PASSWORD")) config.Password = password;
  }
  if (!flags.given("t")) {
    if (const char* token = lookup("QUILLO_TOKEN")) config.SharedToken = token;
  }
  if (const char* spoolDir = lookup("QUILLO_SPOOL_DIR"); spoolDir != nullptr && *spoolDir != '\0') {
    config.SpoolDir = spoolDir;
  }
}

}  // namespace quillo::app

#pragma once
// The command line of quillo-stub-server: one table of options that the parser (getopt_long_only's,
// through cmdline/scan.h), the usage text and the OPTIONS section of the manual page are all
// made from.

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "stub_server.h"

namespace quillo::stub {

struct CommandLine {
  ServerOptions server;
  bool help = false;
  bool version = false;
  bool passwordGiven = false;  // false: the caller makes up a password and shows it
};

// Reads the words after the program name. Options take one or two dashes; a value follows
// as the next word or after "=". The error text is meant for the usage message (exit status 2).
Result<CommandLine> parseCommandLine(std::span<const std::string_view> args);

std::string usageText();

// The OPTIONS section of the manual page (troff), from the same table as usageText().
std::string manualOptions();

}  // namespace quillo::stub

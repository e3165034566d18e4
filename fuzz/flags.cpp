// Arbitrary argument lists (the input split at NUL bytes) through an option set registered
// as the tool registers its own, and every word through the integer syntax.

#include <charconv>
#include <limits>

#include "base/integer.h"
#include "cli/flags.h"
#include "fuzz_support.h"

using namespace quillo;

namespace {

// A fuzz input becomes an argument list that is parsed into a fresh set of option values, and the
// outcome decides which properties of the result must hold. The usage text is then built from the
// same flag set, and each word goes separately through the integer parser and back. A broken
// property aborts the run through the shared check helper.
struct Options {
  std::string server = "http://localhost:8080/zarn", user = "rask", password, token,
              tokenScript = "/usr/local/bin/generate-auth-token";
  bool verify = true, quiet = true, version = false;
  std::int64_t logLevel = 4, retries = 0;
};

// The flag set is given the addresses of the fields in `o`, so `o` has to stay alive and in place
// while the flags are in use.
void registerOptions(cli::FlagSet& flags, Options& o) {
  flags.text("s", &o.server, "http://servername:portnumber/zarn, API endpoint details are automatic.");
  flags.text("u", &o.user, "Username for remote server");
  flags.text("p", &o.password, "Password for the remote user");
  flags.text("t", &o.token, "Token for auth");
  flags.text("path", &o.tokenScript, "Path for generate auth token script");
  flags.boolean("v", &o.verify, "Verify the servers TLs connection");
  flags.integer("d", &o.logLevel, "Log Level");
  flags.boolean("q", &o.quiet, "Dont output anything");
  flags.integer("retry", &o.retries, "Maximum number of retries");
  flags.boolean("version", &o.version, "Print out the version");
}

void checkInteger(const std::string& word) {
  constexpr text::IntegerSyntax kOptionSyntax{text::IntegerSyntax::Sign::Either, true};
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const Result<std::int64_t> parsed = text::parseInteger(word, kOptionSyntax, kMin, kMax);
  if (!parsed.ok()) {
    const ErrorKind kind = parsed.error().kind;
    fuzz::check(kind == ErrorKind::Syntax || kind == ErrorKind::OutOfRange, "unknown integer parse failure", word);
    return;
  }
  // The decimal form of the value reads back as the same value.
  char digits[24];
  // The longest value, -9223372036854775808, takes 20 characters, so the 24-byte buffer suffices.
  // to_chars writes no terminating NUL, so the length has to come from the returned end pointer.
  const auto end = std::to_chars(digits, digits + sizeof digits, parsed.value()).ptr;
  const Result<std::int64_t> again =
      text::parseInteger(std::string_view(digits, static_cast<std::size_t>(end - digits)), kOptionSyntax, kMin, kMax);
  fuzz::check(again.ok() && again.value() == parsed.value(), "an integer's decimal form does not read back", word);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Empty words are kept: "-d", NUL, "7", NUL gives three arguments, the last one empty. An empty
  // input gives none.
  const std::vector<std::string> args = fuzz::split({reinterpret_cast<const char*>(data), size}, '\0');
  Options options;
  cli::FlagSet flags;
  registerOptions(flags, options);
  const cli::FlagSet::ParseResult parsed = flags.parse(args);
  switch (parsed.outcome) {
    case cli::FlagSet::Outcome::Error:
      fuzz::check(!parsed.error.empty(), "an option error without a message");
      fuzz::check(parsed.positional.empty(), "positional arguments after an option error");
      break;
    case cli::FlagSet::Outcome::Help:
      break;
    case cli::FlagSet::Outcome::Parsed:
      // The positional arguments are the tail of the list.
      fuzz::check(parsed.positional.size() <= args.size(), "more positional arguments than arguments");
      for (std::size_t i = 0; i < parsed.positional.size(); ++i) {
        // With five arguments and two positionals, entries 0 and 1 must equal args[3] and args[4].
        // The size check before the loop keeps the unsigned subtraction from wrapping.
        fuzz::check(parsed.positional[i] == args[args.size() - parsed.positional.size() + i],
                    "positional arguments are not the tail of the list");
      }
      break;
  }
  // Runs after every outcome, so the usage text must also hold up after a failed or partial parse.
  const std::string usage = flags.usage("quillo-create-remote");
  fuzz::check(usage.rfind("Usage of quillo-create-remote:\n", 0) == 0, "usage text without its first line");
  for (const std::string& word : args) checkInteger(word);
  return 0;
}

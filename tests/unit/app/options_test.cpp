/*
 * Checks the command-line options against a fresh Options for each parse: the real registration
 * code ties the flag set to a Config, and the tests read the results back from that Config. One
 * test pins the help text, others pin which words become values, positionals, help requests or
 * errors, and the last adds the environment step that follows a successful parse. Nearly all of it
 * is table driven, with the failing row named by a scoped trace. Exact message texts are part of
 * what is checked, so rewording one in the option code means changing it here too.
 */
#include "app/options.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace quillo;

namespace {

using cli::FlagSet;

// The tool's own option table, as the run registers it; the names are the option letters.
struct Options {
  // Declared ahead of the references below because members are initialized in declaration order
  // and those references bind to fields of this object.
  Config config;
  bool version = false;
  std::string &s = config.ServerAddr, &u = config.User, &p = config.Password, &t = config.SharedToken,
              &path = config.GenerateAuthTokenPath;
  bool &v = config.ServerTls, &q = config.Quiet;
  std::int64_t &d = config.LogLevel, &retry = config.RetryMax;
  FlagSet flags;

  Options() { app::registerOptions(flags, config, version); }
  // A copy's references would still point into the source's config, so a test would read the wrong
  // object.
  Options(const Options&) = delete;
};

// Pins the layout rules too: options sorted by name, a one-letter boolean with its text on the
// same line after a tab, the others with it on the next line. Options that start empty, zero or
// false (-p, -t, -retry, -version) show no default.
TEST(Options, UsageTextByteForByte) {
  Options o;
  EXPECT_EQ(o.flags.usage("./quillo-create-remote"),
            "Usage of ./quillo-create-remote:\n"
            "  -d int\n"
            "    \tLog Level (default 4)\n"
            "  -p string\n"
            "    \tPassword for the remote user\n"
            "  -path string\n"
            "    \tPath for generate auth token script (default \"/usr/local/zarn/bin/generate_auth_token.pl\")\n"
            "  -q\tDont output anything (default true)\n"
            "  -retry int\n"
            "    \tMaximum number of retries\n"
            "  -s string\n"
            "    \thttp://servername:portnumber/zarn, API endpoint details are automatic. (default "
            "\"http://localhost:8042/zarn\")\n"
            "  -t string\n"
            "    \tToken for auth\n"
            "  -u string\n"
            "    \tUsername for remote server (default \"rask\")\n"
            "  -v\tVerify the servers TLs connection (default true)\n"
            "  -version\n"
            "    \tPrint out the version\n");
}

TEST(Options, ParsesValuesAndPositionals) {
  struct Case {
    // The words after the program name; an empty list leaves every option at its default.
    std::vector<std::string> args;
    std::string p, u;
    bool q, v;
    std::int64_t d;
    std::vector<std::string> positional;
  };
  // A string option takes the next word even when it looks like an option, so "-p", "-q" sets the
  // password to "-q" and leaves quiet alone. When an option is repeated the last value stands.
  // Both "-" and "--" stop the parsing, but only "-" stays among the positionals. A leading 0
  // means octal: "010" gives 8.
  const Case cases[] = {
      {{}, "", "rask", true, true, 4, {}},
      {{"-q=false"}, "", "rask", false, true, 4, {}},
      // A boolean never takes the next word; "false" is the first positional argument.
      {{"-q", "false", "a=1"}, "", "rask", true, true, 4, {"false", "a=1"}},
      {{"-v=false", "--d=2"}, "", "rask", true, false, 2, {}},
      {{"-v", "false"}, "", "rask", true, true, 4, {"false"}},
      {{"-p", "-q"}, "-q", "rask", true, true, 4, {}},
      {{"-u", "a", "-u", "b"}, "", "b", true, true, 4, {}},
      {{"-u="}, "", "", true, true, 4, {}},
      {{"-p=a=b"}, "a=b", "rask", true, true, 4, {}},
      {{"-", "-q=false"}, "", "rask", true, true, 4, {"-", "-q=false"}},
      {{"--", "-q=false"}, "", "rask", true, true, 4, {"-q=false"}},
      {{"a=1", "-q=false"}, "", "rask", true, true, 4, {"a=1", "-q=false"}},
      {{"-d", "010"}, "", "rask", true, true, 8, {}},
      {{"-q=T", "-v=0"}, "", "rask", true, false, 4, {}},
  };
  for (const Case& c : cases) {
    Options o;
    const auto result = o.flags.parse(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    ASSERT_EQ(result.outcome, FlagSet::Outcome::Parsed) << result.error;
    EXPECT_EQ(o.p, c.p);
    EXPECT_EQ(o.u, c.u);
    EXPECT_EQ(o.q, c.q);
    EXPECT_EQ(o.v, c.v);
    EXPECT_EQ(o.d, c.d);
    EXPECT_EQ(result.positional, c.positional);
  }
}

TEST(Options, HelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string error;
  };
  using O = FlagSet::Outcome;
  // The unknown-option text uses one dash and drops the value, so "--x=3" reports "-x". "08" is a
  // parse error because 8 is no octal digit, while 9223372036854775808 is well formed but one
  // above the largest 64-bit signed value, hence the separate range text. Control characters,
  // quotes and invalid bytes in a refused value appear escaped in the message.
  const Case cases[] = {
      {{"-h"}, O::Help, ""},
      {{"-help"}, O::Help, ""},
      {{"--help"}, O::Help, ""},
      {{"-h=1"}, O::Help, ""},
      {{"-x"}, O::Error, "flag provided but not defined: -x"},
      {{"--x=3"}, O::Error, "flag provided but not defined: -x"},
      {{"---x"}, O::Error, "bad flag syntax: ---x"},
      {{"-=x"}, O::Error, "bad flag syntax: -=x"},
      {{"--=x"}, O::Error, "bad flag syntax: --=x"},
      {{"-p"}, O::Error, "flag needs an argument: -p"},
      {{"-q", "-d"}, O::Error, "flag needs an argument: -d"},
      {{"-q=maybe"}, O::Error, "invalid boolean value \"maybe\" for -q: parse error"},
      {{"-v="}, O::Error, "invalid boolean value \"\" for -v: parse error"},
      {{"-d", "08"}, O::Error, "invalid value \"08\" for flag -d: parse error"},
      {{"-d", "9223372036854775808"}, O::Error, "invalid value \"9223372036854775808\" for flag -d: value out of range"},
      {{"-retry=x\ty\"\xff"}, O::Error, "invalid value \"x\\ty\\\"\\xff\" for flag -retry: parse error"},
      // Parsing stops at the first error, so -version does not win over it.
      {{"-version", "-x"}, O::Error, "flag provided but not defined: -x"},
  };
  for (const Case& c : cases) {
    Options o;
    const auto result = o.flags.parse(c.args);
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Compared for help rows as well, where the error text must stay empty.
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.error, c.error);
  }
}

TEST(Options, BooleanWordsAreExactlyTheTwelve) {
  struct Case {
    std::string word;
    std::optional<bool> value;  // none: refused
  };
  const Case cases[] = {
      {"1", true}, {"t", true}, {"T", true}, {"TRUE", true}, {"true", true}, {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
      // Near misses: other words for yes and no, other spellings, blanks, other numbers.
      {"yes", {}}, {"no", {}}, {"on", {}}, {"off", {}}, {"y", {}}, {"n", {}}, {"tRUE", {}}, {"fALSE", {}},
      {"TRue", {}}, {" true", {}}, {"true ", {}}, {"tru", {}}, {"truee", {}}, {"01", {}}, {"2", {}},
      {"-1", {}}, {"+1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // Each word goes through three options with different defaults, so acceptance cannot depend on
    // which boolean is set.
    for (const std::string name : {"q", "v", "version"}) {
      Options o;
      // -q and -v start true, so "-q=true" would pass even if the parser ignored the word.
      // Starting from the opposite, false here, makes the check fail unless the value is really
      // written.
      bool* target = name == "q" ? &o.q : name == "v" ? &o.v : &o.version;
      *target = !c.value.value_or(false);  // so that a word taken as its value shows
      // The trailing word shows that parsing went on past the boolean and left the next word
      // alone.
      const auto result = o.flags.parse({"-" + name + "=" + c.word, "rest"});
      if (c.value) {
        ASSERT_EQ(result.outcome, FlagSet::Outcome::Parsed) << result.error;
        EXPECT_EQ(*target, *c.value);
        EXPECT_EQ(result.positional, std::vector<std::string>{"rest"});
      } else {
        EXPECT_EQ(result.outcome, FlagSet::Outcome::Error);
        // The word can be inserted as it is because none in the table holds a character that the
        // message would escape.
        EXPECT_EQ(result.error, "invalid boolean value \"" + c.word + "\" for -" + name + ": parse error");
      }
    }
  }
}

// QUILLO_PASSWORD and QUILLO_TOKEN fill only options the command line left out.
const char* fakeEnvironment(const char* name) {
  // Turned into a string so that == compares the text and not the pointers.
  const std::string n = name;
  if (n == "QUILLO_PASSWORD") return "env-password";
  if (n == "QUILLO_TOKEN") return "env-token";
  // Null stands for a variable that is not set, as with getenv.
  return nullptr;
}
const char* emptyEnvironment(const char*) { return nullptr; }

TEST(Options, SecretsFromTheEnvironmentOnlyWhenTheOptionIsMissing) {
  struct Case {
    std::vector<std::string> args;
    // Has the shape of getenv, so the test supplies its own variables and does not depend on the
    // process environment.
    const char* (*lookup)(const char*);
    std::string password, token;
  };
  // What counts is whether the option was given, not whether its value is empty: "-p=" keeps the
  // empty password although the environment offers one, while "-t" is still filled in.
  const Case cases[] = {
      {{}, fakeEnvironment, "env-password", "env-token"},
      {{}, emptyEnvironment, "", ""},
      {{"-p", "cli"}, fakeEnvironment, "cli", "env-token"},
      {{"-p="}, fakeEnvironment, "", "env-token"},
      {{"-t", ""}, fakeEnvironment, "env-password", ""},
      {{"--t=x", "-p", "y"}, fakeEnvironment, "y", "x"},
      // After the first positional word nothing is an option any more.
      {{"a=1", "-p", "cli"}, fakeEnvironment, "env-password", "env-token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Options o;
    // Has to come before applyEnvironment, which learns from the parsed flags which options were
    // given.
    ASSERT_EQ(o.flags.parse(c.args).outcome, FlagSet::Outcome::Parsed);
    app::applyEnvironment(o.flags, o.config, c.lookup);
    EXPECT_EQ(o.p, c.password);
    EXPECT_EQ(o.t, c.token);
    EXPECT_EQ(o.u, "rask");  // no other setting comes from the environment
  }
}

}  // namespace

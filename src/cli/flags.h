#pragma once
// The option parser: single- or double-dash names, "name=value" or a following word for
// text and integer options, booleans that take a value only after "=", "--" and the first
// non-option word ending the options, and the usage text with its exact layout.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillo::cli {

class FlagSet {
 public:
  // Registration stores the field's current value as the default shown by the usage text.
  void text(std::string name, std::string* field, std::string help);
  void boolean(std::string name, bool* field, std::string help);
  void integer(std::string name, std::int64_t* field, std::string help);

  enum class Outcome { Parsed, Help, Error };
  struct ParseResult {
    Outcome outcome = Outcome::Parsed;
    std::string error;  // the error message, without line break
    std::vector<std::string> positional;
  };
  // Stops at the first error; fields set before it keep their new values.
  ParseResult parse(const std::vector<std::string>& args);

  // Whether the last parse set the option from the command line; an empty value counts.
  bool given(std::string_view name) const;

  // "Usage of <program>:" and one entry per option in ascending order of the names.
  std::string usage(std::string_view program) const;

 private:
  enum class Kind { Text, Boolean, Integer };
  struct Flag {
    std::string name;
    Kind kind;
    void* field;
    std::string help;
    std::string defaultText;  // the default as the option prints its value
  };
  // One option word taken apart: "-name", "--name", "-name=value" or "--name=value".
  struct Word {
    std::string name;
    bool hasValue = false;  // "=" was given, even with nothing after it
    std::string value;
  };
  // False for a word that names no option: "---x", "-=x", "--=x".
  static bool splitWord(const std::string& arg, Word& word);
  // Sets the option from the word's value or, for a text or integer option written without
  // one, from the next argument (`next` moves past it); the error message when that fails.
  std::optional<std::string> apply(const Flag& flag, const Word& word, const std::vector<std::string>& args,
                                   std::size_t& next) const;
  const Flag* find(std::string_view name) const;
  // Sets the field from `value`; the error's text is the reason ("parse error", ...).
  Status set(const Flag& flag, const std::string& value) const;

  std::vector<Flag> flags_;
  std::vector<std::string> given_;  // names of the options the last parse set
};

// Integer values take an optional sign, then decimal digits, or 0x/0X, 0b/0B, 0o/0O or a lone
// leading 0 with digits of that base, with single underscores between digits; the error
// reasons are "parse error" and "value out of range" (text::parseInteger).

// "1 t T TRUE true True" and "0 f F FALSE false False"; anything else fails with the
// reason "parse error" (kind Syntax).
Result<bool> parseBoolean(std::string_view text);

}  // namespace quillo::cli

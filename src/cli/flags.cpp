/*
 * Parses command-line options straight into variables owned by the caller. Registration records a
 * name, a kind, a pointer to the variable and its default as text; parse then takes each word
 * through splitWord, find and apply, and apply converts and stores the value through set. Names
 * that were set are collected for given, which therefore answers for the latest parse only.
 * Options must be registered before parse, and the variables must outlive every parse call, since
 * only their addresses are kept.
 */
#include "cli/flags.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "base/integer.h"
#include "base/text.h"

namespace quillo::cli {
namespace {

constexpr const char* kParseError = "parse error";

FlagSet::ParseResult failed(std::string message) {
  return FlagSet::ParseResult{FlagSet::Outcome::Error, std::move(message), {}};
}

}  // namespace

Result<bool> parseBoolean(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) return false;
  return Error(ErrorKind::Syntax, kParseError);
}

void FlagSet::text(std::string name, std::string* field, std::string help) {
  // The kind stored beside the untyped pointer is what set uses to cast it back, so the two must
  // always match.
  flags_.push_back({std::move(name), Kind::Text, field, std::move(help), *field});
}

void FlagSet::boolean(std::string name, bool* field, std::string help) {
  flags_.push_back({std::move(name), Kind::Boolean, field, std::move(help), *field ? "true" : "false"});
}

void FlagSet::integer(std::string name, std::int64_t* field, std::string help) {
  flags_.push_back({std::move(name), Kind::Integer, field, std::move(help), std::to_string(*field)});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  // With a name registered twice, the earlier registration is the one found.
  for (const Flag& flag : flags_) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

Status FlagSet::set(const Flag& flag, const std::string& value) const {
  switch (flag.kind) {
    case Kind::Text:
      *static_cast<std::string*>(flag.field) = value;
      return {};
    case Kind::Boolean: {
      // The value is parsed in full before the field is touched, so a rejected text leaves the old
      // value in place.
      Result<bool> parsed = parseBoolean(value);
      if (!parsed) return parsed.takeError();
      *static_cast<bool*>(flag.field) = parsed.value();
      return {};
    }
    case Kind::Integer: {
      constexpr text::IntegerSyntax kSyntax{text::IntegerSyntax::Sign::Either, true};
      Result<std::int64_t> parsed = text::parseInteger(value, kSyntax, std::numeric_limits<std::int64_t>::min(),
                                                       std::numeric_limits<std::int64_t>::max());
      if (!parsed) return parsed.takeError();
      *static_cast<std::int64_t*>(flag.field) = parsed.value();
      return {};
    }
  }
  return {};
}

bool FlagSet::given(std::string_view name) const {
  return std::find(given_.begin(), given_.end(), name) != given_.end();
}

FlagSet::ParseResult FlagSet::parse(const std::vector<std::string>& args) {
  // Only the record of names is cleared. The fields keep what an earlier parse stored and do not
  // return to their defaults.
  given_.clear();
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    // An empty word and a lone "-" count as positional too. The length test also guarantees
    // splitWord the second character it reads.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first positional argument
    ++next;
    if (arg == "--") break;  // "--" ends the options and is dropped
    Word word;
    if (!splitWord(arg, word)) return failed("bad flag syntax: " + arg);
    const Flag* flag = find(word.name);
    if (flag == nullptr) {
      // Reached only for unregistered names, so a program can register its own "h" or "help" and
      // have it treated as an ordinary option.
      if (word.name == "h" || word.name == "help") return ParseResult{Outcome::Help, {}, {}};
      return failed("flag provided but not defined: -" + word.name);
    }
    if (std::optional<std::string> error = apply(*flag, word, args, next)) return failed(std::move(*error));
    // Recorded only after the value was accepted. A repeated option is listed again, and its last
    // value stands in the field.
    given_.push_back(flag->name);
  }

  ParseResult result;
  result.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return result;
}

bool FlagSet::splitWord(const std::string& arg, Word& word) {
  word.name = arg.substr(arg[1] == '-' ? 2 : 1);
  if (word.name.empty() || word.name[0] == '-' || word.name[0] == '=') return false;
  // Splits at the first "=", so "--name=a=b" gives the name "name" and the value "a=b". The value
  // must be copied before the resize cuts it off.
  if (const auto eq = word.name.find('=', 1); eq != std::string::npos) {
    word.hasValue = true;
    word.value = word.name.substr(eq + 1);
    word.name.resize(eq);
  }
  return true;
}

std::optional<std::string> FlagSet::apply(const Flag& flag, const Word& word, const std::vector<std::string>& args,
                                          std::size_t& next) const {
  std::string value = word.value;
  if (flag.kind == Kind::Boolean) {
    // A boolean never takes the next word: "-q false" leaves "false" as a positional argument.
    if (!word.hasValue) value = "true";
    if (Status valid = set(flag, value); !valid) {
      return "invalid boolean value " + text::quote(value) + " for -" + word.name + ": " + valid.error().text;
    }
    return std::nullopt;
  }
  if (!word.hasValue) {
    // parse has already moved `next` past the option, so it points at the candidate value, or at
    // the end when the option was the last word.
    if (next == args.size()) return "flag needs an argument: -" + word.name;
    value = args[next++];  // whatever it is, also a word that begins with a dash
  }
  if (Status valid = set(flag, value); !valid) {
    return "invalid value " + text::quote(value) + " for flag -" + word.name + ": " + valid.error().text;
  }
  return std::nullopt;
}

std::string FlagSet::usage(std::string_view program) const {
  // Sorting pointers leaves flags_ in registration order, which find depends on for duplicate
  // names.
  std::vector<const Flag*> sorted;
  for (const Flag& flag : flags_) sorted.push_back(&flag);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const Flag* flag : sorted) {
    // The two spaces, the dash and one letter make four characters, the length the layout test
    // below looks for; " string" or " int" pushes an entry past it.
    std::string entry = "  -" + flag->name;
    if (flag->kind == Kind::Text) entry += " string";
    if (flag->kind == Kind::Integer) entry += " int";
    // A one-letter boolean keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    // Continuation lines of the help get the same indent as its first line.
    for (const char c : flag->help) {
      entry += c;
      if (c == '\n') entry += "    \t";
    }
    // Defaults that are empty, false or zero are left out of the usage text. The comparison works
    // on the text saved at registration, so a parse in between does not change the result.
    const bool isZero = flag->kind == Kind::Text      ? flag->defaultText.empty()
                        : flag->kind == Kind::Boolean ? flag->defaultText == "false"
                                                      : flag->defaultText == "0";
    if (!isZero) {
      entry += " (default ";
      entry += flag->kind == Kind::Text ? text::quote(flag->defaultText) : flag->defaultText;
      entry += ")";
    }
    out += entry;
    out += '\n';
  }
  return out;
}

}  // namespace quillo::cli

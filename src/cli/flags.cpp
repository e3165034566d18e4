#include "cli/flags.h"

#include <algorithm>
#include <limits>

#include "base/integer.h"
#include "base/text.h"

namespace quillo::cli {
namespace {

constexpr const char* kParseError = "parse error";

}  // namespace

Result<bool> parseBoolean(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) return false;
  return Error(ErrorKind::Syntax, kParseError);
}

void FlagSet::text(std::string name, std::string* field, std::string help) {
  flags_.push_back({std::move(name), Kind::Text, field, std::move(help), *field});
}

void FlagSet::boolean(std::string name, bool* field, std::string help) {
  flags_.push_back({std::move(name), Kind::Boolean, field, std::move(help), *field ? "true" : "false"});
}

void FlagSet::integer(std::string name, std::int64_t* field, std::string help) {
  flags_.push_back({std::move(name), Kind::Integer, field, std::move(help), std::to_string(*field)});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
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
  ParseResult result;
  given_.clear();
  std::size_t next = 0;
  auto fail = [&](std::string message) {
    result.outcome = Outcome::Error;
    result.error = std::move(message);
    return result;
  };

  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first positional argument
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        ++next;
        break;
      }
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++next;

    bool hasValue = false;
    std::string value;
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name.resize(eq);
    }

    const Flag* flag = find(name);
    if (flag == nullptr) {
      if (name == "h" || name == "help") {
        result.outcome = Outcome::Help;
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }

    if (flag->kind == Kind::Boolean) {
      // A boolean never takes the next word: "-q false" leaves "false" as a positional argument.
      if (!hasValue) value = "true";
      if (Status valid = set(*flag, value); !valid) {
        return fail("invalid boolean value " + text::quote(value) + " for -" + name + ": " + valid.error().text);
      }
      given_.push_back(flag->name);
      continue;
    }

    if (!hasValue) {
      if (next == args.size()) return fail("flag needs an argument: -" + name);
      value = args[next++];  // whatever it is, also a word that begins with a dash
    }
    if (Status valid = set(*flag, value); !valid) {
      return fail("invalid value " + text::quote(value) + " for flag -" + name + ": " + valid.error().text);
    }
    given_.push_back(flag->name);
  }

  result.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return result;
}

std::string FlagSet::usage(std::string_view program) const {
  std::vector<const Flag*> sorted;
  for (const Flag& flag : flags_) sorted.push_back(&flag);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const Flag* flag : sorted) {
    std::string entry = "  -" + flag->name;
    if (flag->kind == Kind::Text) entry += " string";
    if (flag->kind == Kind::Integer) entry += " int";
    // A one-letter boolean keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (const char c : flag->help) {
      entry += c;
      if (c == '\n') entry += "    \t";
    }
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

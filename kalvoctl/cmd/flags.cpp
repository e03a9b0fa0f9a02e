/*
 * Turns the words of a command line into flag values, positional words and at most one error, and
 * prints the flag tables of help texts. ReadCommandLine ties each FlagSpec to a CLI11 option that
 * stores plain text, then checks the given values itself. FlagValues keeps the text, and its
 * accessors convert it on demand without checking it again, so they count on a reading that ended
 * without an error.
 */
#include "cmd/flags.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <stdexcept>

#include <CLI/CLI.hpp>

namespace kalvoctl::cmd {

namespace {

bool IsSigned(FlagType type) { return type == FlagType::kInt32 || type == FlagType::kInt64; }
// Lists the types that are not integers, so a new FlagType counts as an integer until it is added
// here.
bool IsInteger(FlagType type) {
  return type != FlagType::kBool && type != FlagType::kText && type != FlagType::kTextList;
}

// The part before the first ":" has to name the value and the flag, since FlagErrorMessage may cut
// the text there.
std::string InvalidValue(const FlagSpec& flag, const std::string& text, const char* why) {
  return "invalid value \"" + text + "\" for flag " + FlagNames(flag) + ": parsing \"" + text +
         "\": " + why;
}

// Checks a flag's text against its type; the error text names the flag.
std::optional<std::string> CheckValue(const FlagSpec& flag, const std::string& text) {
  if (flag.type == FlagType::kText || flag.type == FlagType::kTextList) return std::nullopt;
  if (flag.type == FlagType::kBool) {
    // FlagValues::Bool repeats the true half of this list; a true word added here alone would pass
    // and then read as false.
    static const char* const kWords[] = {"1", "t", "T", "TRUE", "true", "True",
                                         "0", "f", "F", "FALSE", "false", "False"};
    if (std::find(std::begin(kWords), std::end(kWords), text) != std::end(kWords)) return std::nullopt;
    return InvalidValue(flag, text, "invalid syntax");
  }
  const bool sign = !text.empty() && (text[0] == '-' || text[0] == '+');
  const std::string digits = sign ? text.substr(1) : text;
  // Digits are checked by hand since strtoll skips leading blanks and stops at the first odd
  // character, which would turn "12x" into 12. A "+" passes for unsigned types too, a "-" does
  // not.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (sign && !IsSigned(flag.type) && text[0] == '-'))
    return InvalidValue(flag, text, "invalid syntax");
  // The conversions set errno on overflow but do not clear it on success, so an old ERANGE would
  // reject a good value. The 32-bit types are compared as well: 2147483648 fits long long but is
  // over INT32_MAX.
  errno = 0;
  bool in_range;
  if (IsSigned(flag.type)) {
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    in_range = errno != ERANGE && (flag.type == FlagType::kInt64 || (v >= INT32_MIN && v <= INT32_MAX));
  } else {
    unsigned long long v = std::strtoull(digits.c_str(), nullptr, 10);
    in_range = errno != ERANGE && (flag.type == FlagType::kUint64 || v <= UINT32_MAX);
  }
  if (!in_range) return InvalidValue(flag, text, "value out of range");
  return std::nullopt;
}

const char* TypeName(FlagType type) {
  switch (type) {
    case FlagType::kBool: return "";
    case FlagType::kText: return "string";
    case FlagType::kTextList: return "strings";
    case FlagType::kInt32: return "int32";
    case FlagType::kUint32: return "uint32";
    case FlagType::kInt64: return "int";
    case FlagType::kUint64: return "uint";
  }
  return "";
}

}  // namespace

void FlagValues::Set(const FlagSpec& flag, std::string text, bool changed) {
  values_[flag.name] = Value{flag.type, std::move(text), changed};
}

const FlagValues::Value& FlagValues::Get(const std::string& name) const {
  auto it = values_.find(name);
  // A flag that was not given still has an entry with its default, so a missing name means that
  // the command does not declare it.
  if (it == values_.end()) throw std::logic_error("no flag --" + name + " on this command");
  return it->second;
}

bool FlagValues::Bool(const std::string& name) const {
  const std::string& t = Get(name).text;
  return t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True";
}
const std::string& FlagValues::Text(const std::string& name) const { return Get(name).text; }
// Empty text gives 0. A default is not run through CheckValue, so its text in the flag table must
// already be a valid number.
std::int64_t FlagValues::Int(const std::string& name) const { return std::strtoll(Get(name).text.c_str(), nullptr, 10); }
std::uint64_t FlagValues::Uint(const std::string& name) const {
  return std::strtoull(Get(name).text.c_str(), nullptr, 10);
}
// Splits at "," and at line breaks and keeps empty items: "a,,b" gives "a", "" and "b". A default
// is not returned: without the flag the list is empty.
std::vector<std::string> FlagValues::List(const std::string& name) const {
  const Value& value = Get(name);
  std::vector<std::string> out;
  if (!value.changed) return out;
  std::string item;
  for (char c : value.text) {
    if (c == ',' || c == '\n') {
      out.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  out.push_back(item);
  return out;
}
bool FlagValues::Changed(const std::string& name) const { return Get(name).changed; }

std::string FlagErrorMessage(const FlagError& error) {
  if (error.kind == FlagError::Kind::kBadInteger && !error.inherited)
    return error.message.substr(0, error.message.find(':'));
  return error.message;
}

std::string FlagNames(const FlagSpec& flag) {
  return flag.shorthand ? std::string("-") + flag.shorthand + ", --" + flag.name : "--" + flag.name;
}

namespace {

// pflag reads "-d=0" as the value "0"; CLI11 keeps the "=" in the value. The
// "=" right after a shorthand that takes a value is taken out before CLI11
// reads the word, also behind grouped bool shorthands ("-fd=0").
std::string WithoutShorthandEquals(const std::string& word, const std::vector<const FlagSpec*>& flags) {
  if (word.size() < 3 || word[0] != '-' || word[1] == '-') return word;
  // Bool letters are passed over until one takes a value. "-fd=0" with f a bool: at d the next
  // character is "=", so "-fd" and "0" are joined to "-fd0". An unknown letter leaves the word as
  // it is.
  for (std::size_t i = 1; i + 1 < word.size(); ++i) {
    auto spec = std::find_if(flags.begin(), flags.end(), [&](const FlagSpec* f) { return f->shorthand == word[i]; });
    if (spec == flags.end()) return word;
    if ((*spec)->type == FlagType::kBool) continue;
    return word[i + 1] == '=' ? word.substr(0, i + 1) + word.substr(i + 2) : word;
  }
  return word;
}

}  // namespace

CommandLineReading ReadCommandLine(const std::vector<FlagSpec>& own, const std::vector<FlagSpec>& persistent,
                                   const std::vector<std::string>& words) {
  CommandLineReading reading;
  CLI::App app;
  // Takes away CLI11's built-in help flag, which would end the parse with an exception; help is
  // bound below as a plain flag.
  app.set_help_flag();
  app.allow_extras();
  app.prefix_command(false);
  struct Bound {
    const FlagSpec* flag;
    bool inherited;
    std::string text;
    CLI::Option* option = nullptr;
  };
  // CLI11 keeps a reference to each text, and a deque does not move its elements when it grows at
  // the end; a vector would leave those references dangling.
  std::deque<Bound> bound;
  std::vector<const FlagSpec*> known;
  auto bind = [&](const FlagSpec& flag, bool inherited) {
    bound.push_back({&flag, inherited, flag.default_value});
    known.push_back(&flag);
    Bound& b = bound.back();
    std::string names = (flag.shorthand ? std::string("-") + flag.shorthand + "," : "") + "--" + flag.name;
    if (flag.type == FlagType::kBool) {
      // "{true}" is the text a bare flag stores; "--auto=false" stores its own.
      b.option = app.add_flag(names + "{true}", b.text);
    } else {
      b.option = app.add_option(names, b.text);
    }
    // A repeated list flag is joined with commas for List to split. For the other types the last
    // one wins, so "--size 1 --size 2" reads as 2.
    if (flag.type == FlagType::kTextList)
      b.option->delimiter(',')->multi_option_policy(CLI::MultiOptionPolicy::Join);
    else
      b.option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  };
  for (const auto& flag : own) bind(flag, false);
  for (const auto& flag : persistent) bind(flag, true);
  static const FlagSpec kHelp{"help", 'h', FlagType::kBool, "false", ""};
  // Known as a bool here so that WithoutShorthandEquals can step over h in "-hd=0".
  known.push_back(&kHelp);
  bool help = false;
  CLI::Option* help_option = app.add_flag("-h,--help", help);
  std::vector<std::string> positionals;
  CLI::Option* positional_option = app.add_option("args", positionals);

  // "--" ends the flags: every word after it is an argument as written.
  const auto end_of_flags = std::find(words.begin(), words.end(), "--");
  // CLI11 takes the vector last word first. {"a", "-q", "--", "-x"} gives {"-q", "a"}; "-x" joins
  // the positional words after the parse.
  std::vector<std::string> reversed;
  for (auto it = std::make_reverse_iterator(end_of_flags); it != words.rend(); ++it)
    reversed.push_back(WithoutShorthandEquals(*it, known));
  bool parsed = false;
  // ArgumentMismatch derives from ParseError, so its handler has to come first.
  try {
    app.parse(reversed);
    parsed = true;
  } catch (const CLI::ArgumentMismatch& e) {
    // "--size: 1 required TEXT missing": the option that lacks its value.
    std::string what = e.what();
    std::string name = what.substr(0, what.find(':'));
    reading.error = FlagError{FlagError::Kind::kNeedsValue, "flag " + name + " needs a value"};
    for (const auto& b : bound)
      if (name == "--" + b.flag->name || name == std::string("-") + b.flag->shorthand)
        reading.error = FlagError{FlagError::Kind::kNeedsValue, "flag " + FlagNames(*b.flag) + " needs a value",
                                  b.flag, b.inherited};
  } catch (const CLI::ParseError& e) {
    reading.error = FlagError{FlagError::Kind::kBadValue, e.what()};
  }
  // After a failed parse the options hold what was read up to the failure.
  reading.positionals = parsed ? positionals : positional_option->results();
  for (const std::string& extra : app.remaining()) {
    // A lone "-" is an argument. The first unknown flag is reported and later ones are dropped;
    // "--size=3" is named "--size", and "-xy" is named by x.
    if (extra.starts_with("-") && extra.size() > 1) {
      if (reading.error) continue;
      if (extra.starts_with("--"))
        reading.error = FlagError{FlagError::Kind::kUnknownFlag, "unknown flag " + extra.substr(0, extra.find('='))};
      else
        reading.error = FlagError{FlagError::Kind::kUnknownFlag,
                                  std::string("unknown shorthand flag: '") + extra[1] + "' in " + extra};
      continue;
    }
    reading.positionals.push_back(extra);
  }
  if (end_of_flags != words.end())
    reading.positionals.insert(reading.positionals.end(), std::next(end_of_flags), words.end());
  for (auto& b : bound) {
    const bool changed = b.option->count() > 0;
    // A failed parse ends before CLI11 copies the results into the bound texts, so the last raw
    // result is taken.
    if (!parsed && changed) b.text = b.option->results().back();
    // The first error stays. Values are checked in table order, the command's own flags first, not
    // in the order typed.
    if (changed && !reading.error) {
      if (auto error = CheckValue(*b.flag, b.text))
        reading.error = FlagError{IsInteger(b.flag->type) ? FlagError::Kind::kBadInteger : FlagError::Kind::kBadValue,
                                  *error, b.flag, b.inherited};
    }
    reading.flags.Set(*b.flag, b.text, changed);
  }
  reading.help = parsed ? help : help_option->count() > 0;
  return reading;
}

std::vector<std::string> ArgumentsAfter(std::vector<std::string> positionals, const std::string& name) {
  auto it = std::find(positionals.begin(), positionals.end(), name);
  if (it != positionals.end()) positionals.erase(it);
  return positionals;
}

std::optional<FlagError> ParseFlags(const std::vector<FlagSpec>& own,
                                    const std::vector<FlagSpec>& persistent,
                                    const std::vector<std::string>& words, ParsedCommandLine& out) {
  CommandLineReading reading = ReadCommandLine(own, persistent, words);
  // Filled also when an error is returned, so the caller can still use what was read before it.
  out.flags = std::move(reading.flags);
  out.args = std::move(reading.positionals);
  out.help = reading.help;
  return reading.error;
}

std::string FlagUsages(const std::vector<FlagSpec>& flags, bool with_help_flag,
                       const std::string& command_name) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::vector<const FlagSpec*> sorted;
  for (const auto& f : flags)
    if (!f.hidden) sorted.push_back(&f);
  FlagSpec help{"help", 'h', FlagType::kBool, "false", "help for " + command_name};
  if (with_help_flag) sorted.push_back(&help);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const FlagSpec* f : sorted) {
    std::string left = f->shorthand ? std::string("  -") + f->shorthand + ", --" + f->name : "      --" + f->name;
    if (*TypeName(f->type)) left += std::string(" ") + TypeName(f->type);
    std::string right = f->help;
    // Defaults are shown for non-empty text and for integers other than 0; bools and lists show
    // none.
    if (f->type == FlagType::kText && !f->default_value.empty()) right += " (default \"" + f->default_value + "\")";
    else if (IsInteger(f->type) && f->default_value != "0" && !f->default_value.empty())
      right += " (default " + f->default_value + ")";
    lines.emplace_back(left, right);
  }
  std::size_t width = 0;
  for (const auto& [left, right] : lines) width = std::max(width, left.size());
  std::string out;
  // The widest left part gets three blanks after it: with width 20, a part of 11 characters gets
  // 12.
  for (const auto& [left, right] : lines) out += left + std::string(width - left.size() + 3, ' ') + right + "\n";
  return out;
}

}  // namespace kalvoctl::cmd

// Flag parsing of one command with CLI11: the persistent flags of the root and
// the command's own, then the positional arguments. Errors carry their kind,
// so the flag-error handler can shorten by kind, never by text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cmd/leaf.h"

namespace kalvoctl::cmd {

struct FlagError {
  enum class Kind { kUnknownFlag, kNeedsValue, kBadInteger, kBadValue };
  Kind kind;
  std::string message;          // `invalid value "x" for flag -s, --size: parsing "x": invalid syntax`
  const FlagSpec* flag = nullptr;
  bool inherited = false;       // a persistent flag of the root
};

// How the words of a command line read against the flags one command knows,
// as CLI11 parses them: the value of every flag (its default when not given),
// the positional words in order, whether help was asked, and the first error.
// The one reading of a command line: the run finds its object by it, parses
// its flags by it, and completion finds the words typed so far by it. What was
// read before an error stays (the value of --format among it), so a line that
// does not parse still has its positional words and its output format.
//
// Flags are read as pflag reads them: "--name value", "--name=value",
// "-n value", "-nvalue", "-n=value", bool shorthands grouped ("-fq"), an
// unknown flag taking no value; after "--" every word is positional.
struct CommandLineReading {
  FlagValues flags;
  std::vector<std::string> positionals;
  bool help = false;
  std::optional<FlagError> error;
};
CommandLineReading ReadCommandLine(const std::vector<FlagSpec>& own, const std::vector<FlagSpec>& persistent,
                                   const std::vector<std::string>& words);

// The positional words of a reading without the first one equal to `name`
// (the object word of the command, when it has one).
std::vector<std::string> ArgumentsAfter(std::vector<std::string> positionals, const std::string& name);

struct ParsedCommandLine {
  FlagValues flags;
  std::vector<std::string> args;
  bool help = false;
};

// ReadCommandLine of `words` (everything after the command's own name words)
// into `out`; the error, if any.
std::optional<FlagError> ParseFlags(const std::vector<FlagSpec>& own,
                                    const std::vector<FlagSpec>& persistent,
                                    const std::vector<std::string>& words, ParsedCommandLine& out);

// The message the flag-error handler reports: a malformed value of one of the
// command's own integer flags keeps only the part before the first ":" (the
// value and the flag); every other error keeps its whole text.
std::string FlagErrorMessage(const FlagError& error);

// "-s, --size" or "--size".
std::string FlagNames(const FlagSpec& flag);
// The flags section lines of a help text ("  -q, --quiet   Disable printing of dots").
std::string FlagUsages(const std::vector<FlagSpec>& flags, bool with_help_flag,
                       const std::string& command_name);

}  // namespace kalvoctl::cmd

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

struct ParsedCommandLine {
  FlagValues flags;
  std::vector<std::string> args;
  bool help = false;
};

// Parses `words` (everything after the command's own name words).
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

// What a command of the tree needs to run: its flags, its argument check, its
// run step and its completion helper. A leaf command (an object of a verb, or a
// verb without objects) is registered by pointing its row of the command tree
// at a setup function that fills a LeafCommand.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/kvapi/client.h"
#include "internal/kvlog/kvlog.h"
#include "internal/kvoutput/result.h"
#include "internal/kvutils/prompt.h"

namespace kalvoctl::cmd {

using kvoutput::Status;

// kTextList: comma-separated texts, the flag may be repeated; values joined in order.
enum class FlagType { kBool, kText, kInt32, kUint32, kInt64, kUint64, kTextList };

struct FlagSpec {
  std::string name;     // "dg-id"
  char shorthand = 0;   // 'd', or 0
  FlagType type = FlagType::kText;
  std::string default_value;  // as text: "false", "", "50056"
  std::string help;
  bool hidden = false;  // left out of help texts
};

// The parsed flags of one run, persistent and the command's own.
class FlagValues {
 public:
  void Set(const FlagSpec& spec, std::string text, bool changed);

  bool Bool(const std::string& name) const;
  const std::string& Text(const std::string& name) const;
  std::vector<std::string> List(const std::string& name) const;  // kTextList; empty when not given
  std::int64_t Int(const std::string& name) const;    // signed types
  std::uint64_t Uint(const std::string& name) const;  // unsigned types
  bool Changed(const std::string& name) const;
  bool Has(const std::string& name) const { return values_.count(name) != 0; }

 private:
  struct Value {
    FlagType type;
    std::string text;
    bool changed = false;
  };
  const Value& Get(const std::string& name) const;
  std::map<std::string, Value> values_;
};

// Everything a step of one command sees.
struct Context {
  kvoutput::Output& output;
  kvapi::ServiceClient& client;
  kvlog::ToolLog& log;
  std::istream& in;
  const kvoutput::CommandInfo& info;
  const FlagValues& flags;
  std::vector<std::string> args;          // the positional arguments
  const std::vector<std::string>& argv;   // the whole command line, program first
  kvutils::Prompter& prompt;              // the terminal prompts of interactive steps
};

// Shell completion of a command's next argument.
struct Completion {
  std::vector<std::string> candidates;
  bool no_file_completion = false;
  bool no_space = false;
};

struct LeafCommand {
  std::string short_help;
  std::string long_help;  // the short help when empty
  std::string example;    // "  # comment\n    command" entries separated by an empty line
  std::vector<FlagSpec> flags;
  // The parser's own check of the positional arguments; a failure ends the run
  // with status 2 and prints nothing.
  std::function<bool(const std::vector<std::string>& args)> parser_args;
  // Checks the arguments (after the pre-run); prints its own result output.
  std::function<Status(Context&)> check_args;
  // Runs the command; prints its own result output.
  std::function<Status(Context&)> run;
  // Candidates for the argument being typed, given the arguments before it.
  std::function<Completion(Context&, const std::vector<std::string>& args, const std::string& typed)>
      complete;
};

using LeafSetup = void (*)(LeafCommand&);

}  // namespace kalvoctl::cmd

/*
 * Runs one kalvoctl command line to a status code and builds the help and usage texts it prints.
 * Run lets CheckFirstArg turn away an unknown verb, then hands the line to an Execution, which
 * finds the verb and object, reads the flags and takes the command through its steps. That order
 * is needed because Execute uses the verb it looks up without a null test. The steps share one
 * Output, service client and log, and a step that reads flags sets the output format before it
 * reports a result.
 */
#include "cmd/root.h"

#include <algorithm>

#include "cmd/completion_command.h"
#include "cmd/flags.h"
#include "internal/kvoutput/result.h"
#include "win/console.h"

namespace kalvoctl::cmd {

using kvoutput::CommandInfo;
using kvoutput::Output;

namespace {

constexpr const char* kRootName = "kalvoctl";

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i];
  return out;
}

// Text at or over the width comes back whole, since the unsigned subtraction would wrap around to
// a huge count for it.
std::string Pad(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

struct Entry {
  std::string name;
  std::string help;
};

// Sorts its own copy by name, so callers may pass entries in any order. The help column leaves a
// space after the longest name and is at least 11 wide: with mount_dependency, 16 characters long,
// names are padded to 17.
std::string CommandList(std::vector<Entry> entries) {
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
  std::size_t width = 11;
  for (const auto& e : entries) width = std::max(width, e.name.size() + 1);
  std::string out = "Available Commands:\n";
  for (const auto& e : entries) out += "  " + Pad(e.name, width) + e.help + "\n";
  return out;
}

std::string Aliases(const std::string& name, const std::vector<std::string>& aliases) {
  if (aliases.empty()) return "";
  std::vector<std::string> all{name};
  all.insert(all.end(), aliases.begin(), aliases.end());
  std::string joined;
  for (std::size_t i = 0; i < all.size(); ++i) joined += (i ? ", " : "") + all[i];
  return "\nAliases:\n  " + joined + "\n";
}

std::string Examples(const std::string& example) {
  return example.empty() ? "" : "\nExamples:\n" + example + "\n";
}

std::string GlobalFlags() { return "\nGlobal Flags:\n" + FlagUsages(PersistentFlags(), false, ""); }

std::string LeafName(const VerbRow& verb, const ObjectRow* object) {
  return object ? object->Name() : verb.name;
}

}  // namespace

std::string RootUsage() {
  std::vector<Entry> verbs;
  for (const auto& v : CommandTree()) verbs.push_back({v.name, v.short_help});
  return std::string("Usage:\n  ") + kRootName + " [command]\n\n" + CommandList(verbs) +
         "\nFlags:\n" + FlagUsages(PersistentFlags(), true, kRootName) + "\nUse \"" + kRootName +
         " [command] --help\" for more information about a command.\n";
}

std::string RootHelp() { return std::string(kRootLongHelp) + "\n" + RootUsage(); }

std::string VerbUsage(const VerbRow& verb) {
  std::vector<Entry> objects;
  for (const auto& o : verb.objects) {
    // An object's short help is known only once its setup has filled a LeafCommand, so each row
    // gets a fresh one.
    LeafCommand leaf;
    if (o.setup) o.setup(leaf);
    objects.push_back({o.Name(), leaf.short_help});
  }
  return std::string("Usage:\n  ") + kRootName + " " + verb.name + " [command]\n" +
         Aliases(verb.name, verb.aliases) + Examples(verb.example) + "\n" + CommandList(objects) +
         "\nFlags:\n" + FlagUsages({}, true, verb.name) + GlobalFlags() + "\nUse \"" + kRootName + " " +
         verb.name + " [command] --help\" for more information about a command.\n";
}

std::string VerbHelp(const VerbRow& verb) { return verb.long_help + "\n\n" + VerbUsage(verb); }

// The leaf must have been through its setup already, since its flags and example are read here.
std::string LeafUsage(const VerbRow& verb, const ObjectRow* object, const LeafCommand& leaf) {
  const std::string usage = object ? object->usage : verb.usage;
  // A verb run without an object gets no " [flags]" if its usage has a bracket: "completion
  // [bash|zsh|fish]" stays as it is. An object's line gets the suffix whatever its usage holds.
  const bool shows_flags = usage.find('[') == std::string::npos || object;
  std::string line = std::string(kRootName) + (object ? " " + verb.name : "") + " " + usage;
  if (shows_flags) line += " [flags]";
  const std::vector<std::string> no_aliases;
  return "Usage:\n  " + line + "\n" +
         Aliases(LeafName(verb, object), object ? object->aliases : verb.aliases) +
         Examples(object ? leaf.example : verb.example) + "\nFlags:\n" +
         FlagUsages(leaf.flags, true, LeafName(verb, object)) + GlobalFlags();
}

std::string LeafHelp(const VerbRow& verb, const ObjectRow* object, const LeafCommand& leaf) {
  // The short help stands in when an object has no long one. If the chosen text is empty too, the
  // blank line after it goes as well.
  std::string help = object ? (leaf.long_help.empty() ? leaf.short_help : leaf.long_help) : verb.long_help;
  return (help.empty() ? "" : help + "\n\n") + LeafUsage(verb, object, leaf);
}

// Looks at the first word alone, so a flag before the verb is refused too: in "--format json list
// pd" the unknown command is "--format". A line without words passes, and Execute answers it with
// the root help.
bool CheckFirstArg(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  if (argv.size() < 2) return true;
  if (argv[1] == kCompletionRequestWord || FindVerb(argv[1])) return true;
  // A script that asked for JSON reads the one result object, wherever on the
  // line it asked.
  const std::vector<std::string> words(argv.begin() + 1, argv.end());
  // Only the persistent flags are known here, as no verb was found to supply others. A reading
  // error is not reported; the format counts as far as the line was read.
  if (ReadCommandLine({}, PersistentFlags(), words).flags.Text("format") == "json")
    out << kvoutput::CommandResultJson(kvoutput::SyntaxError("Unknown command %s", argv[1]), nullptr) << "\n";
  else
    out << "Unknown command " << argv[1] << "\n";
  err << RootUsage();
  return false;
}

namespace {

// The console is asked only if the run writes to std::cout itself, so a string stream counts as no
// terminal. The mode query fails when the handle is redirected to a file or pipe.
bool OutIsTerminal(const Streams& streams, const RunOptions& options) {
  if (options.out_terminal) return *options.out_terminal;
  kalvo::win::DWORD mode = 0;
  return &streams.out == &std::cout &&
         kalvo::win::get_console_mode(kalvo::win::get_std_handle(kalvo::win::STD_OUTPUT_HANDLE), &mode);
}

// One command run: the steps in order, each able to end the run with a code.
class Execution {
 public:
  // Keeps references to argv and the log, so both must outlive the Execution. The "default" format
  // stays in force until a line's flags have been read.
  Execution(const std::vector<std::string>& argv, Streams streams, RunOptions& options,
            kvlog::ToolLog& log)
      : argv_(argv), streams_(streams), output_{streams.out, streams.err, "default", OutIsTerminal(streams, options)},
        client_(options.client), log_(log),
        prompter_(options.prompter ? options.prompter : kvutils::TerminalPrompter(kalvo::win::get_std_handle(kalvo::win::STD_INPUT_HANDLE), streams.out)) {}

  int Execute();

 private:
  int RunRoot();
  int RunVerbAlone(const VerbRow& verb, const std::vector<std::string>& words);
  // `words` are those after the verb; `object_word` is the object's word among them.
  int RunLeaf(const VerbRow& verb, const ObjectRow* object, const std::vector<std::string>& words,
              const std::string& object_word = {});
  int FlagParseError(const CommandInfo& info, const FlagError& error, const std::string& usage);
  // Levels, the command line to the log, the port; false after an invalid port.
  bool RootPreRun(const CommandInfo& info, const FlagValues& flags);

  const std::vector<std::string>& argv_;
  Streams streams_;
  Output output_;
  kvapi::ServiceClient client_;
  kvlog::ToolLog& log_;
  std::shared_ptr<kvutils::Prompter> prompter_;
};

int Execution::Execute() {
  if (argv_.size() < 2) return RunRoot();
  std::vector<std::string> words(argv_.begin() + 1, argv_.end());
  if (words[0] == kCompletionRequestWord) {
    // Completion gets the user's line without the hidden word, while argv_ still holds the whole
    // one.
    words.erase(words.begin());
    return AnswerCompletionRequest(words, output_, client_, log_, streams_.in, argv_);
  }
  const VerbRow* verb = FindVerb(words[0]);
  words.erase(words.begin());
  if (verb->objects.empty()) return RunLeaf(*verb, nullptr, words);
  // The object is the first positional word as the verb's flags (the
  // persistent ones) read the line; the object's own flags are read with it.
  const CommandLineReading found = ReadCommandLine({}, PersistentFlags(), words);
  if (found.positionals.empty()) return RunVerbAlone(*verb, words);
  const std::string& word = found.positionals.front();
  const ObjectRow* object = FindObject(*verb, word);
  if (!object) {
    // Found before any pre-run: the verb's own result output and usage.
    CommandInfo info{verb->name, kRootName};
    output_.format = found.flags.Text("format");
    kvoutput::OutputCommandResult(output_, info, kvoutput::SyntaxError("Unknown command %s", word));
    streams_.err << VerbUsage(*verb);
    return kvoutput::kInvalidArgument;
  }
  return RunLeaf(*verb, object, words, word);
}

int Execution::RunRoot() {
  // Reading an empty line yields the flags' defaults, which the pre-run needs for the log levels
  // and the port.
  const CommandLineReading defaults = ReadCommandLine({}, PersistentFlags(), {});
  if (!RootPreRun(CommandInfo{kRootName, ""}, defaults.flags)) return 1;
  streams_.out << RootHelp();
  return 0;
}

int Execution::RunVerbAlone(const VerbRow& verb, const std::vector<std::string>& words) {
  CommandInfo info{verb.name, kRootName};
  const CommandLineReading reading = ReadCommandLine({}, PersistentFlags(), words);
  output_.format = reading.flags.Text("format");
  // Tested before the help is printed, so "create --bogus" ends as a syntax error and not with
  // code 0.
  if (reading.error) return FlagParseError(info, *reading.error, VerbUsage(verb));
  // A verb has no run step of its own: its help, with or without -h.
  streams_.out << VerbHelp(verb);
  return 0;
}

// The caller must have set output_.format already, since the result is written in it.
int Execution::FlagParseError(const CommandInfo& info, const FlagError& error, const std::string& usage) {
  kvoutput::OutputCommandResult(output_, info,
                                kvoutput::Status(kvoutput::kInvalidArgument, FlagErrorMessage(error)));
  streams_.err << usage;
  return kvoutput::kInvalidArgument;
}

bool Execution::RootPreRun(const CommandInfo& info, const FlagValues& flags) {
  const bool verbose = flags.Bool("verbosity");
  log_.ConsoleLogLvl.Set(verbose ? kvlog::kDebug : kvlog::kInfo);
  // A debug build writes debug detail to the file even without --verbosity; the console level
  // follows the flag alone.
  log_.FileLogLvl.Set(verbose || std::string(kBuildMode) == "debug" ? kvlog::kDebug : kvlog::kInfo);
  log_.FileInfof("%s", Join(argv_));
  const std::int64_t port = flags.Int("daemon-port");
  // Flag reading has already refused numbers beyond 32 bits, so the cast keeps the value: 65536
  // arrives intact and SetPort turns it down.
  if (!client_.SetPort(static_cast<int>(port)).ok()) {
    kvoutput::OutputCommandResult(output_, info, kvoutput::GeneralError("Invalid KALVO daemon port"));
    return false;
  }
  return true;
}

// A flag error, a help request or a refusal by parser_args ends the run before RootPreRun, so it
// reaches neither the log line nor the liveness check. After the pre-run come the liveness check,
// the argument check and the command, each skipped once an earlier one has failed.
int Execution::RunLeaf(const VerbRow& verb, const ObjectRow* object, const std::vector<std::string>& words,
                       const std::string& object_word) {
  CommandInfo info = object ? CommandInfo{object->Name(), verb.name} : CommandInfo{verb.name, kRootName};
  LeafCommand leaf;
  LeafSetup setup = object ? object->setup : verb.setup;
  if (setup) setup(leaf);
  // Built before the flags are read, because a flag error and an invalid argument found later both
  // print it.
  const std::string usage = LeafUsage(verb, object, leaf);

  const CommandLineReading reading = ReadCommandLine(leaf.flags, PersistentFlags(), words);
  // A flag error is reported in the format the line asked for, as far as it was read.
  output_.format = reading.flags.Text("format");
  if (reading.error) return FlagParseError(info, *reading.error, usage);
  if (reading.help) {
    streams_.out << LeafHelp(verb, object, leaf);
    return 0;
  }
  const std::vector<std::string> args =
      object ? ArgumentsAfter(reading.positionals, object_word) : reading.positionals;
  // Nothing is printed here: "completion ksh" ends silently with code 2.
  if (leaf.parser_args && !leaf.parser_args(args)) return kvoutput::kUnknown;

  if (!RootPreRun(info, reading.flags)) return 1;
  Context context{output_, client_, log_, streams_.in, info, reading.flags, args, argv_, *prompter_};
  Status status;
  // The status starts out ok, so a verb without the common check goes straight on to its argument
  // check.
  if (verb.pre_run == PreRun::kCommonCheck) status = kvapi::CommonCheck(output_, info, client_);
  if (status.ok() && leaf.check_args) status = leaf.check_args(context);
  if (status.ok()) {
    if (leaf.run) {
      status = leaf.run(context);
    } else {
      status = kvoutput::GeneralError("%s %s is not available in this build", verb.name, info.name);
      kvoutput::OutputCommandResult(output_, info, status);
    }
  }
  if (status.ok()) client_.Close();  // the root post-run
  // Applies to whichever step returned the code, so a command that finds an argument invalid while
  // running shows the usage too.
  if (status.code() == kvoutput::kInvalidArgument) streams_.err << usage;
  return static_cast<int>(status.code());
}

}  // namespace

int Run(const std::vector<std::string>& argv, Streams streams, RunOptions options) {
  // The member is a reference, so this is the address of the caller's stream and not of a part of
  // the Streams copy. It has to be set before the log is built from these options.
  options.log.console = &streams.err;
  kvlog::ToolLog log(options.log);
  // A mistyped verb is a syntax error like a mistyped object: a script must
  // not take it for success.
  if (!CheckFirstArg(argv, streams.out, streams.err)) {
    // No Execution exists on this path, so the refused line was not written to the log.
    log.Free();
    streams.out.flush();
    return kvoutput::kInvalidArgument;
  }
  Execution execution(argv, streams, options, log);
  int code = execution.Execute();
  streams.out.flush();
  streams.err.flush();
  return code;
}

}  // namespace kalvoctl::cmd

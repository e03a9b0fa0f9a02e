/*
 * Tests whole kalvoctl command lines in-process, and the flag reading beneath them. ToolTest turns
 * words into an argument list, points it at a TestKalvoServer and calls cmd::Run with string
 * streams, so a test can compare the exit code, both outputs, the log file and the requests the
 * server received. The shared running_ switch decides whether the process list shows the service,
 * which lets a test take it "down" while server_ stays as it is. The CommandTree and FlagParsing
 * tests do without the fixture and call the lookup and reading functions directly.
 */
#include "cmd/root.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "build_paths.h"
#include "cmd/flags.h"
#include "internal/kvapi/testing/test_kalvo_server.h"
#include "sysroot.h"
#include "testing/golden.h"

namespace kalvoctl::cmd {
namespace {

namespace fs = std::filesystem;
using kalvoctl::testing::TestKalvoServer;

// GoogleTest builds a new fixture for each test, so prepared replies, recorded requests and
// running_ don't carry over. Within one test, requests and log lines add up over its Run calls.
class ToolTest : public kalvo::testing::SysrootTest {
 protected:
  struct Outcome {
    int code;
    std::string out, err;
    // Puts the code and both outputs in one text, so a golden file pins all three at once and a
    // failed check shows the whole run.
    std::string Transcript() const {
      return "exit " + std::to_string(code) + "\n-- stdout\n" + out + "-- stderr\n" + err;
    }
  };

  // Runs kalvoctl with the words; the test server's port follows a verb.
  Outcome Run(std::vector<std::string> words, bool with_port = true) {
    std::vector<std::string> argv{"kalvoctl"};
    argv.insert(argv.end(), words.begin(), words.end());
    // An empty line gets no port, because "--daemon-port" would become the first word and be
    // refused as an unknown command. Tests that give their own port, or need the line exactly as
    // written, pass false.
    if (with_port && !words.empty()) {
      argv.push_back("--daemon-port");
      argv.push_back(std::to_string(server_.port()));
    }
    // Standard input is empty, so a step that reads from it meets the end of input at once.
    std::istringstream in;
    std::ostringstream out, err;
    RunOptions options;
    // Takes the place of the system's process list in the liveness check. The lambda reads
    // running_ when it is called, so a test can switch the service between two runs.
    options.client.lister = [this](std::vector<kalvo::win::ProcessEntry>& list) {
      list.clear();
      if (running_) list.push_back({1, 0, "kalvo_server.exe"});
      return true;
    };
    // A fixed process id keeps the expected log lines constant, as in "kalvoctl[4242]".
    options.log.pid = 4242;
    int code = cmd::Run(argv, {in, out, err}, options);
    return {code, out.str(), err.str()};
  }

  // Cuts each line after its first "]" and the character behind it, which takes off the leading
  // field and leaves text such as "[INFO] kalvoctl[4242] kalvoctl". A file that can't be opened
  // gives an empty list, the result expected for unlogged runs.
  std::vector<std::string> LogLines() const {
    std::ifstream in(sysroot_.c("Program Files/Morvane/logs/kalvoctl.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(']') + 2));
    return lines;
  }

  std::string Port() const { return std::to_string(server_.port()); }

  TestKalvoServer server_;
  bool running_ = true;
};

// A word used twice would let one row hide another in the lookup, so words must be unique among
// the verbs and among the objects of one verb. The same object word may recur under another verb,
// as pd does under list and describe.
TEST(CommandTree, EveryNameAndAliasReachesItsRowOnce) {
  std::set<std::string> verb_words;
  for (const auto& verb : CommandTree()) {
    for (const auto& word : [&] {
           auto w = verb.aliases;
           w.push_back(verb.name);
           return w;
         }()) {
      EXPECT_TRUE(verb_words.insert(word).second) << word;
      // Comparing addresses shows that the lookup returns this very row and not another one with
      // equal contents.
      EXPECT_EQ(FindVerb(word), &verb) << word;
    }
    std::set<std::string> object_words;
    for (const auto& object : verb.objects) {
      auto words = object.aliases;
      words.push_back(object.Name());
      for (const auto& word : words) {
        EXPECT_TRUE(object_words.insert(word).second) << verb.name << " " << word;
        EXPECT_EQ(FindObject(verb, word), &object) << verb.name << " " << word;
      }
    }
  }
  EXPECT_EQ(FindVerb("List"), nullptr) << "case-sensitive";
  EXPECT_EQ(FindVerb("help"), nullptr);
  // Adding or removing a verb means changing this number too.
  EXPECT_EQ(CommandTree().size(), 14u);
}

TEST_F(ToolTest, AliasesRunTheCanonicalCommand) {
  // With the service down, commands of these verbs stop at the liveness check with code 9, so each
  // spelling can be run without arguments or a prepared reply.
  running_ = false;
  for (const auto& verb : CommandTree()) {
    if (verb.pre_run != PreRun::kCommonCheck) continue;
    const kvoutput::CommandInfo canonical{"", verb.name};
    for (const auto& object : verb.objects) {
      // Built from the full names only, so an alias that leaked into the message would fail the
      // comparison: list pd has to report "List physical drive failed".
      const std::string line = canonical.VerbText() + " " +
                               kvoutput::CommandInfo{object.Name(), verb.name}.ObjectText() +
                               " failed: KALVO service is not running\n";
      auto words = verb.aliases;
      words.push_back(verb.name);
      auto objects = object.aliases;
      objects.push_back(object.Name());
      for (const auto& v : words)
        for (const auto& o : objects) {
          auto outcome = Run({v, o});
          EXPECT_EQ(outcome.code, 9) << v << " " << o;
          EXPECT_EQ(outcome.err, line) << v << " " << o;
        }
    }
  }
}

// A line without words still goes through the pre-run, so the log gets one line with just the
// program's name.
TEST_F(ToolTest, AloneItPrintsTheRootHelpAndLogs) {
  auto outcome = Run({});
  EXPECT_EQ(outcome.code, 0);
  EXPECT_TRUE(outcome.out.starts_with("Welcome to Morvane Management Tool\n")) << outcome.out;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(LogLines(), std::vector<std::string>{"[INFO] kalvoctl[4242] kalvoctl"});
}

TEST_F(ToolTest, AnUnknownFirstArgumentIsASyntaxErrorUnlogged) {
  // help and --help are refused like the misspelt lst, since the check knows only the verbs' names
  // and aliases.
  for (const auto& words : std::vector<std::vector<std::string>>{{"lst", "pd"}, {"help"}, {"--help"}}) {
    auto outcome = Run(words, false);
    EXPECT_EQ(outcome.code, 3);
    EXPECT_EQ(outcome.out, "Unknown command " + words[0] + "\n");
    EXPECT_EQ(outcome.err, RootUsage());
  }
  // Asked for JSON anywhere on the line: the one result object.
  for (const auto& words : std::vector<std::vector<std::string>>{{"--format", "json", "list", "pd"},
                                                                 {"lst", "pd", "--format=json"}}) {
    auto outcome = Run(words, false);
    EXPECT_EQ(outcome.code, 3);
    const nlohmann::json json = nlohmann::json::parse(outcome.out);
    EXPECT_EQ(json["ErrorCode"], 3) << outcome.Transcript();
    // The word reported is the first on the line even if it is a flag, so the first case expects
    // "Unknown command --format".
    EXPECT_EQ(json["ErrorMessage"], "Unknown command " + words[0]) << outcome.Transcript();
    EXPECT_TRUE(json["Result"].is_null()) << outcome.Transcript();
    EXPECT_EQ(outcome.err, RootUsage());
  }
  EXPECT_TRUE(LogLines().empty());
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ToolTest, AVerbAloneOrWithHelpPrintsItsHelpAndSendsNothing) {
  auto alone = Run({"create"}, false);
  EXPECT_EQ(alone.code, 0);
  EXPECT_EQ(alone.out, VerbHelp(*FindVerb("create")));
  EXPECT_EQ(alone.err, "");
  // Neither the alias c nor the JSON format changes the help: it is printed as plain text in both.
  EXPECT_EQ(Run({"c", "--format", "json"}).out, alone.out);
  auto object_help = Run({"create", "dg", "-h"});
  EXPECT_EQ(object_help.code, 0);
  // The usage line has the object's full name, although the alias dg was typed.
  EXPECT_NE(object_help.out.find("kalvoctl create drive_group <Mode> <PD_ID>... [flags]"), std::string::npos);
  EXPECT_TRUE(server_.Requests().empty());
}

// The object is looked up before the pre-run, so the line is neither logged nor sent, although it
// carries a usable port.
TEST_F(ToolTest, AnUnknownObjectIsASyntaxErrorBeforeThePreRun) {
  auto outcome = Run({"create", "bogus"});
  EXPECT_EQ(outcome.code, 3);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "Kalvoctl create failed: Unknown command bogus\n" + VerbUsage(*FindVerb("create")));
  EXPECT_TRUE(LogLines().empty());
  EXPECT_TRUE(server_.Requests().empty());
}

// Gives lines with more than one thing wrong and checks which is reported, since that shows which
// step runs first.
TEST_F(ToolTest, FlagErrorsComeFirstLivenessThenArgumentsThenFormat) {
  running_ = false;
  auto flag_error = Run({"list", "pd", "--bogus"});
  EXPECT_EQ(flag_error.code, 3) << "flags are parsed before the pre-run";
  EXPECT_TRUE(flag_error.err.starts_with("List physical drive failed: unknown flag --bogus\nUsage:\n")) << flag_error.err;
  auto down = Run({"create", "dg"});
  EXPECT_EQ(down.code, 9) << "the missing arguments come after the liveness check";
  EXPECT_EQ(down.err, "Create drive group failed: KALVO service is not running\n");
  // The same line is run again below with the service up; only then does the unsupported format
  // come to light.
  EXPECT_EQ(Run({"list", "pd", "--format", "xml"}).err, "List physical drive failed: KALVO service is not running\n");
  running_ = true;
  auto format = Run({"list", "pd", "--format", "xml"});
  EXPECT_EQ(format.code, 9);
  EXPECT_EQ(format.err, "List physical drive failed: output format 'xml' not supported\n");
  // One Ping for the whole test: the flag error and the runs with the service down sent nothing,
  // and the format was refused before a list request went out.
  EXPECT_EQ(server_.Methods(), std::vector<std::string>{"Ping"});
}

// What a script that asked for JSON reads on standard output: one result
// object whose code is the exit status, for every command and every way it
// ends (interactive creation and restore write none in any format).
TEST_F(ToolTest, EveryCommandWritesOneJsonObjectWhenJsonWasAsked) {
  const std::set<std::string> without_json = {"icreate", "restore", "completion"};
  for (const VerbRow& verb : CommandTree()) {
    if (without_json.count(verb.name)) continue;
    std::vector<std::vector<std::string>> leaves;
    // A verb that has objects isn't run alone here, because it would print its help and no result
    // object.
    if (verb.objects.empty()) leaves.push_back({verb.name});
    for (const ObjectRow& object : verb.objects) leaves.push_back({verb.name, object.Name()});
    for (const auto& leaf : leaves) {
      auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> words = leaf;
        words.insert(words.end(), more.begin(), more.end());
        return words;
      };
      // The format comes first on each of these lines, so it has already been read when a later
      // word is at fault.
      const std::vector<std::vector<std::string>> lines = {
          with({"--format", "json"}),
          with({"--format", "json", "--bogus"}),
          with({"--format=json", "-Z"}),
          with({"--format", "json", "--daemon-port", "abc"}),
          with({"--format", "json", "x", "y", "z", "w", "v"}),
          with({"--format", "json", "--daemon-port", "0"}),
      };
      for (bool running : {true, false}) {
        running_ = running;
        for (const auto& words : lines) {
          std::string line;
          for (const auto& w : words) line += w + " ";
          SCOPED_TRACE(line + (running ? "(service running)" : "(service down)"));
          const Outcome o = Run(words);
          nlohmann::json json;
          // The parser accepts one value and throws on text behind it, so a second object or a
          // stray message on standard output fails here too.
          ASSERT_NO_THROW(json = nlohmann::json::parse(o.out)) << o.Transcript();
          ASSERT_TRUE(json.is_object()) << o.Transcript();
          // The three members are ErrorCode, ErrorMessage and Result, checked one by one below.
          EXPECT_EQ(json.size(), 3u) << o.Transcript();
          // A refused port is the one difference allowed between object and exit status: the run
          // returns 1 when RootPreRun fails, while the object carries the general error's code, 9.
          EXPECT_EQ(json["ErrorCode"], o.code == 1 && json["ErrorMessage"] == "Invalid KALVO daemon port" ? 9 : o.code)
              << o.Transcript();
          EXPECT_TRUE(json["ErrorMessage"].is_string()) << o.Transcript();
          EXPECT_TRUE(json.contains("Result")) << o.Transcript();
        }
      }
    }
  }
  // An unknown object has no row in the tree, so the loop above can't reach this case.
  const Outcome unknown = Run({"list", "bogus", "--format", "json"});
  EXPECT_EQ(unknown.code, 3);
  EXPECT_EQ(nlohmann::json::parse(unknown.out)["ErrorMessage"], "Unknown command bogus") << unknown.Transcript();
}

// Two of the four runs are logged. The mistyped verb and the malformed port x end before the
// pre-run, while the stopped service and port 0 are found only after the line has been written.
TEST_F(ToolTest, OneLogLinePerCommandThatReachesThePreRun) {
  running_ = false;
  Run({"list", "pd", "--verbosity"});
  Run({"lst", "pd"});
  Run({"list", "pd", "--daemon-port", "x"}, false);
  Run({"version", "--daemon-port", "0"}, false);
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "[INFO] kalvoctl[4242] kalvoctl list pd --verbosity --daemon-port " + Port(),
                            "[INFO] kalvoctl[4242] kalvoctl version --daemon-port 0"}));
}

// 0 and 65536 are well-formed numbers that the client refuses as ports, which gives 1. The text
// abc already fails while the flags are read, which gives 3.
TEST_F(ToolTest, DaemonPortErrors) {
  auto invalid = Run({"version", "--daemon-port", "0"}, false);
  EXPECT_EQ(invalid.code, 1);
  EXPECT_EQ(invalid.out, "");
  EXPECT_EQ(invalid.err, "Kalvoctl version failed: Invalid KALVO daemon port\n");
  EXPECT_EQ(Run({"list", "pd", "--daemon-port", "65536"}, false).code, 1);
  auto malformed = Run({"version", "--daemon-port", "abc"}, false);
  EXPECT_EQ(malformed.code, 3);
  EXPECT_TRUE(malformed.err.starts_with(
      "Kalvoctl version failed: invalid value \"abc\" for flag --daemon-port: parsing \"abc\": invalid syntax\n"))
      << "the inherited flag keeps its whole text";
}

TEST(FlagParsing, ParserTexts) {
  // A set made up for this test, so it doesn't depend on the flags of real commands. count has 0
  // for its shorthand, so its message names --count alone.
  const std::vector<FlagSpec> own = {{"dg-id", 'd', FlagType::kInt32, "-1", "drive group"},
                                     {"quiet", 'q', FlagType::kBool, "false", "quiet"},
                                     {"size", 's', FlagType::kText, "", "size"},
                                     {"count", 0, FlagType::kUint32, "0", "count"}};
  struct Case {
    std::vector<std::string> words;
    std::string message;  // as the handler reports it
  };
  // The command's own number flags report just the value and the flag, while --daemon-port and the
  // bool add the parser's reason. 2147483648 is one more than a signed 32-bit number can hold.
  const Case cases[] = {
      {{"--dg-id", "abc"}, "invalid value \"abc\" for flag -d, --dg-id"},
      {{"-d", "99999999999"}, "invalid value \"99999999999\" for flag -d, --dg-id"},
      {{"--count=-1"}, "invalid value \"-1\" for flag --count"},
      {{"--daemon-port", "1x"}, "invalid value \"1x\" for flag --daemon-port: parsing \"1x\": invalid syntax"},
      {{"--daemon-port", "2147483648"},
       "invalid value \"2147483648\" for flag --daemon-port: parsing \"2147483648\": value out of range"},
      {{"--quiet=maybe"}, "invalid value \"maybe\" for flag -q, --quiet: parsing \"maybe\": invalid syntax"},
      {{"--x"}, "unknown flag --x"},
      {{"--x=1"}, "unknown flag --x"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"--size"}, "flag -s, --size needs a value"},
      {{"a", "--format"}, "flag --format needs a value"},
  };
  for (const Case& c : cases) {
    ParsedCommandLine parsed;
    auto error = ParseFlags(own, PersistentFlags(), c.words, parsed);
    ASSERT_TRUE(error) << c.words[0];
    EXPECT_EQ(FlagErrorMessage(*error), c.message);
  }
  ParsedCommandLine parsed;
  // Flags and arguments may be mixed. -q is a bool and takes no word after it, so 0-2 stays an
  // argument, while -d takes the next word even though -3 starts with a dash.
  ASSERT_FALSE(ParseFlags(own, PersistentFlags(), {"RAID5", "-q", "0-2", "-d", "-3", "--format=json", "-s", "10G"}, parsed));
  EXPECT_EQ(parsed.args, (std::vector<std::string>{"RAID5", "0-2"}));
  EXPECT_TRUE(parsed.flags.Bool("quiet"));
  EXPECT_EQ(parsed.flags.Int("dg-id"), -3);
  EXPECT_EQ(parsed.flags.Text("format"), "json");
  EXPECT_EQ(parsed.flags.Text("size"), "10G");
  // A flag that the line doesn't name keeps its default and isn't marked as changed.
  EXPECT_FALSE(parsed.flags.Changed("daemon-port"));
  EXPECT_EQ(parsed.flags.Int("daemon-port"), 50056);
}

TEST(FlagParsing, DoubleDashEndsTheFlags) {
  const std::vector<FlagSpec> own = {{"quiet", 'q', FlagType::kBool, "false", "quiet"}};
  ParsedCommandLine parsed;
  // Only the first double dash ends the flags and is dropped. Behind it -1, --x, -q and the second
  // double dash are plain arguments, so quiet is set by the earlier -q.
  ASSERT_FALSE(ParseFlags(own, PersistentFlags(), {"a", "-q", "--", "-1", "--x", "-q", "--"}, parsed));
  EXPECT_EQ(parsed.args, (std::vector<std::string>{"a", "-1", "--x", "-q", "--"}));
  EXPECT_TRUE(parsed.flags.Bool("quiet"));
  ParsedCommandLine alone;
  ASSERT_FALSE(ParseFlags(own, PersistentFlags(), {"--"}, alone));
  EXPECT_TRUE(alone.args.empty());
  EXPECT_FALSE(alone.flags.Bool("quiet"));
}

TEST(FlagParsing, EveryFormOfAValueReadsAlike) {
  const std::vector<FlagSpec> own = {{"dg-id", 'd', FlagType::kInt32, "-1", "drive group"},
                                     {"quiet", 'q', FlagType::kBool, "false", "quiet"},
                                     {"size", 's', FlagType::kText, "", "size"}};
  // In the last three forms q is a bool without a value, so reading goes on with the next letter:
  // -qd0 sets quiet and gives 0 to dg-id.
  const std::vector<std::vector<std::string>> forms = {
      {"-d=0"}, {"-d0"}, {"-d", "0"}, {"--dg-id=0"}, {"--dg-id", "0"}, {"-qd=0"}, {"-qd0"}, {"-qd", "0"}};
  for (const auto& form : forms) {
    // The words on either side show that a form uses up its own value and nothing more, as pd and
    // x must both remain arguments.
    std::vector<std::string> words{"pd"};
    words.insert(words.end(), form.begin(), form.end());
    words.push_back("x");
    const CommandLineReading reading = ReadCommandLine(own, PersistentFlags(), words);
    EXPECT_FALSE(reading.error) << form[0] << ": " << reading.error->message;
    EXPECT_EQ(reading.flags.Text("dg-id"), "0") << form[0];
    EXPECT_EQ(reading.positionals, (std::vector<std::string>{"pd", "x"})) << form[0];
  }
  // Only the "=" right after the shorthand is pflag's separator.
  EXPECT_EQ(ReadCommandLine(own, PersistentFlags(), {"-s==1G"}).flags.Text("size"), "=1G");
  // A value in a word of its own is taken whole, with its leading "=".
  EXPECT_EQ(ReadCommandLine(own, PersistentFlags(), {"-s", "=1G"}).flags.Text("size"), "=1G");
  // What was read before an error stays: the format of the error's own output.
  const CommandLineReading bad = ReadCommandLine(own, PersistentFlags(), {"pd", "--format", "json", "-d", "abc"});
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.flags.Text("format"), "json");
  const CommandLineReading short_of_value = ReadCommandLine(own, PersistentFlags(), {"pd", "--format=json", "-s"});
  ASSERT_TRUE(short_of_value.error);
  EXPECT_EQ(short_of_value.flags.Text("format"), "json");
}

TEST_F(ToolTest, TheRunAndCompletionReadEveryFormOfTheLineAlike) {
  for (const std::vector<std::string>& form : std::vector<std::vector<std::string>>{
           {"-d=0"}, {"-d0"}, {"-d", "0"}, {"--dg-id=0"}, {"--", "pd"}, {"--dg-id", "0", "--"}}) {
    server_.Reply("PhysicalDriveList", ::kvapi::PhysicalDriveListReply());
    std::vector<std::string> words{"list", "--daemon-port", Port()};
    // The form that starts with a double dash brings its own pd, to show that the object may stand
    // behind it. The other forms need the object put in front.
    if (form[0] != "--") words.push_back("pd");
    words.insert(words.end(), form.begin(), form.end());
    SCOPED_TRACE(form[0] + (form.size() > 1 ? " " + form[1] : ""));
    const Outcome o = Run(words, false);
    // Code 3 would mean that the line was refused as a syntax error. The run is expected to get
    // beyond that and to fail on the MD config lock instead.
    EXPECT_NE(o.code, 3) << o.Transcript();
    EXPECT_TRUE(o.err.starts_with("List physical drive failed: Failed to lock MD config")) << o.Transcript();
    auto requests = server_.RequestsOf<::kvapi::PhysicalDriveListRequest>("PhysicalDriveList");
    ASSERT_FALSE(requests.empty());
    // Requests pile up over the loop, so the last one belongs to this run. Without a drive group
    // flag it carries the default -1, otherwise the 0 that each form spells differently.
    EXPECT_EQ(requests.back().dg_id(), form[0] == "--" ? -1 : 0);
  }
  ::kvapi::DriveGroupListIDReply groups;
  // The service reports groups 0 and 2. Since 2 is already on each line below, 0 is the only
  // candidate left, wherever the port and the double dash stand.
  groups.add_dg_ids(0);
  groups.add_dg_ids(2);
  server_.Reply("DriveGroupListID", groups);
  for (const std::vector<std::string>& request : std::vector<std::vector<std::string>>{
           {"delete", "dg", "--daemon-port=" + Port(), "2", ""},
           {"delete", "--daemon-port", Port(), "dg", "2", ""},
           {"delete", "--daemon-port", Port(), "--", "dg", "2", ""},
           {"delete", "dg", "--daemon-port", Port(), "--", "2", ""}}) {
    std::vector<std::string> words{"__candidates"};
    words.insert(words.end(), request.begin(), request.end());
    EXPECT_EQ(Run(words, false).out, "0\n:4\n") << request[1] << " " << request[2] << " " << request[3];
  }
}

TEST_F(ToolTest, ADoubleDashLetsAnArgumentStartWithADash) {
  server_.Fail("PhysicalDriveDescribe", 5, "PD-1 not found");
  // The port is written out because Run would append it behind the double dash, where it would be
  // read as two more arguments.
  auto outcome = Run({"describe", "pd", "--daemon-port", Port(), "--", "-1"}, false);
  EXPECT_EQ(outcome.code, 5) << outcome.Transcript();
  EXPECT_EQ(outcome.err, "Describe physical drive failed: PD-1 not found\n") << outcome.Transcript();
  auto requests = server_.RequestsOf<::kvapi::PhysicalDriveDescribeRequest>("PhysicalDriveDescribe");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].pd_id(), -1) << "the argument after -- is the id";
}

TEST_F(ToolTest, EveryObjectHasItsHelpTextInItsVerbsListAndItsOwnHelp) {
  const struct {
    std::vector<std::string> object;
    std::string help;
  } cases[] = {{{"restore", "config"}, "Restore config file"},
               {{"update", "mount_dependency"}, "Update mount dependency systemd config files"}};
  for (const auto& c : cases) {
    const std::string listed = Run({c.object[0], "-h"}, false).out;
    // The name column is at least one wider than the longest name, so a space always follows.
    // Looking for it keeps a longer name with the same beginning from matching.
    EXPECT_NE(listed.find(c.object[1] + " "), std::string::npos) << listed;
    EXPECT_NE(listed.find(c.help + "\n"), std::string::npos) << listed;
    const std::string own = Run({c.object[0], c.object[1], "-h"}, false).out;
    EXPECT_TRUE(own.starts_with(c.help + "\n\n")) << own;
  }
  // Every object of every verb says what it does.
  for (const VerbRow& verb : CommandTree())
    for (const ObjectRow& object : verb.objects) {
      // Fills the leaf by calling the setup directly, as VerbUsage does, so a failure can name the
      // verb and object whose text is missing.
      LeafCommand leaf;
      if (object.setup) object.setup(leaf);
      EXPECT_FALSE(leaf.short_help.empty()) << verb.name << " " << object.Name();
    }
}

TEST_F(ToolTest, EditArgumentsAfterTheVerbAreNotTakenForVerbs) {
  running_ = false;
  // With the service down the run stops before any edit, and the message shows that the line was
  // still taken as edit with a drive group, whatever words follow the object.
  auto outcome = Run({"edit", "dg", "0", "locating", "start"});
  EXPECT_EQ(outcome.err, "Edit drive group failed: KALVO service is not running\n");
}

TEST_F(ToolTest, CompletionScriptsAndTheirArgumentCheck) {
  // No shell, an unknown one and two at once are all refused by the leaf's parser_args, for which
  // RunLeaf returns 2 without printing anything.
  for (const auto& words : std::vector<std::vector<std::string>>{{"completion"}, {"completion", "ksh"},
                                                                  {"completion", "bash", "zsh"}}) {
    auto outcome = Run(words, false);
    EXPECT_EQ(outcome.code, 2);
    EXPECT_EQ(outcome.out + outcome.err, "") << "silently";
  }
  for (const std::string shell : {"bash", "zsh", "fish"}) {
    auto outcome = Run({"completion", shell}, false);
    EXPECT_EQ(outcome.code, 0);
    // The script has to call the tool back with the hidden word to get its candidates.
    EXPECT_NE(outcome.out.find("__candidates"), std::string::npos);
    EXPECT_EQ(outcome.err, "");
  }
  auto help = Run({"completion", "-h"}, false);
  EXPECT_TRUE(help.out.starts_with("To load completions:")) << help.out;
  // The line break straight after the bracket shows that no " [flags]" is added to this usage.
  EXPECT_NE(help.out.find("kalvoctl completion [bash|zsh|fish]\n"), std::string::npos) << help.out;
}

TEST_F(ToolTest, CompletionRequestsAnswerVerbsObjectsAndFlags) {
  // Each candidate has a line of its own, with its help behind a tab where it has one, as create
  // does here and fish below doesn't. The line ":4" closes the answer.
  EXPECT_EQ(Run({"__candidates", "cr"}, false).out, "create\tCreate a RAID component\n:4\n");
  auto objects = Run({"__candidates", "describe", ""}, false).out;
  EXPECT_NE(objects.find("consistency_check"), std::string::npos);
  EXPECT_TRUE(objects.ends_with(":4\n"));
  EXPECT_EQ(Run({"__candidates", "completion", "f"}, false).out, "fish\n:4\n");
  EXPECT_EQ(Run({"__candidates", "version", "--f"}, false).out, "--format\toutput format <default|json>\n:4\n");
}

TEST_F(ToolTest, CompletionAsksTheServiceOnTheGivenPort) {
  ::kvapi::DriveGroupListIDReply groups;
  groups.add_dg_ids(0);
  groups.add_dg_ids(2);
  server_.Reply("DriveGroupListID", groups);
  const std::string answer = Run({"__candidates", "delete", "dg", "--daemon-port", Port(), "2", ""}, false).out;
  EXPECT_EQ(answer, "0\n:4\n") << "the port is no argument, 2 is given already";
  const auto methods = server_.Methods();
  // Shows that the ids came from the server on the port named in the line. The search allows for
  // other calls, such as a Ping, beside this one.
  EXPECT_NE(std::find(methods.begin(), methods.end(), "DriveGroupListID"), methods.end());
}

TEST_F(ToolTest, VersionWhileTheServiceAnswers) {
  ::kvapi::VersionReply reply;
  reply.set_server_version("3.1.0-12.gdeadbee");
  reply.set_kmod_version("2.0.7.1");
  server_.Reply("Version", reply);
  EXPECT_GOLDEN("version_up.txt", Run({"version"}).Transcript());
  EXPECT_GOLDEN("version_up_json.txt", Run({"version", "--format", "json"}).Transcript());
  // Each of the two runs makes one Ping and then one Version request, whatever the output format.
  EXPECT_EQ(server_.Methods(), (std::vector<std::string>{"Ping", "Version", "Ping", "Version"}));
}

TEST_F(ToolTest, AFailedVersionRequest) {
  // A code the tool has none of its own for passes through unchanged.
  server_.Fail("Version", grpc::StatusCode::RESOURCE_EXHAUSTED, "out of queue entries");
  auto outcome = Run({"version", "--format", "json"});
  // 8 is the number gRPC gives RESOURCE_EXHAUSTED, and it becomes the exit code as it is.
  EXPECT_EQ(outcome.code, 8);
  EXPECT_GOLDEN("version_failed_json.txt", outcome.Transcript());
}

TEST_F(ToolTest, VersionWhileTheServiceIsDownAsksTheServiceProgram) {
  running_ = false;
  const fs::path bin = sysroot_.c("Program Files/Morvane/bin");
  fs::create_directories(bin);
  // The tool asks the service's own program for the version when the service isn't running, so a
  // fake one is put in its place under the sysroot.
  fs::copy_file(kalvo::testing::build_path("kalvoctl/kalvoctl_fake_service"), bin / "kalvo_server.exe");
  EXPECT_GOLDEN("version_down.txt", Run({"version"}).Transcript());
  EXPECT_TRUE(server_.Requests().empty());

  // With the program gone as well, nothing is left to ask, and the run has to fail with a message
  // on standard error and nothing on standard output.
  fs::remove(bin / "kalvo_server.exe");
  auto missing = Run({"version"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_TRUE(missing.err.starts_with("Kalvoctl version failed: ")) << missing.err;
}

}  // namespace
}  // namespace kalvoctl::cmd

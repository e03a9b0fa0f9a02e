/*
 * Exercises the interpreter by two routes: crt_system, judged by exit codes and the recorded
 * commands, and run_simulated_cmd, where the output text can be compared as well. The fixture sets
 * up a default machine in a test sysroot before each test.
 */
#include "win/command_interpreter.h"

#include <gtest/gtest.h>

#include "machine/commands.h"
#include "machine/machine.h"
#include "sysroot.h"
#include "win/process.h"

namespace kalvo::win {
namespace {

class CommandInterpreterTest : public kalvo::testing::SysrootTest {
 protected:
  void SetUp() override { machine::init_machine(machine::default_machine(0), false); }

  // cmd run as system() would start it, with its standard output.
  int cmd(const std::string& command, std::string& out) {
    // The command goes through the real argument splitter, so the cases depend on how it cuts
    // words such as "2>&1" as well as on the interpreter. The prefix supplies argv[0] and the "/c"
    // that the interpreter insists on.
    return run_simulated_cmd(command_line_to_argv("cmd.exe /c " + command), out);
  }
};

TEST_F(CommandInterpreterTest, RunsTheMachinesProgramsAndRecordsEachCommand) {
  EXPECT_EQ(crt_system("diskperf.exe -N >nul 2>&1"), 0);
  EXPECT_EQ(crt_system("taskkill /F /IM taskmgr* >nul 2>&1"), 128) << "the machine runs no Task Manager";
  // Duplicating stderr first changes nothing for stdout, and the later >nul still discards it.
  EXPECT_EQ(crt_system("diskperf.exe -Y 2>&1 >nul"), 0);
  // Each call leaves two entries: the interpreter's full line, then the program's own line with
  // the redirections removed. The whole list is compared, so an extra, missing or reordered entry
  // fails.
  EXPECT_EQ(machine::recorded_commands(), (std::vector<std::string>{
                                              "cmd.exe /c diskperf.exe -N >nul 2>&1",
                                              "diskperf.exe -N",
                                              "cmd.exe /c taskkill /F /IM taskmgr* >nul 2>&1",
                                              "taskkill /F /IM taskmgr*",
                                              "cmd.exe /c diskperf.exe -Y 2>&1 >nul",
                                              "diskperf.exe -Y",
                                          }));
}

TEST_F(CommandInterpreterTest, OutputGoesToNulOnlyWhenRedirected) {
  struct Case {
    std::string command;
    int code;
    std::string out;
  } cases[] = {
      {"diskperf -Y", 0, "Disk performance counters on this system are now set to start at boot.\n"},
      {"diskperf -Y >nul", 0, ""},
      {"diskperf -Y > NUL", 0, ""},
      {"diskperf -Y 1>&2", 0, ""},
      {"diskperf -Y 2>nul", 0, "Disk performance counters on this system are now set to start at boot.\n"},
      {"diskperf -X >nul", 1, ""},
      {"taskkill /IM wmiapsrv*", 128, "ERROR: The process \"wmiapsrv*\" not found.\n"},
      {"taskkill /Q", 1, "ERROR: Invalid argument/option - '/Q'.\n"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, because the interpreter does not clear it when output is discarded;
    // text from the case before would otherwise fail the empty expectations.
    std::string out;
    EXPECT_EQ(cmd(c.command, out), c.code) << c.command;
    EXPECT_EQ(out, c.out) << c.command;
  }
}

TEST_F(CommandInterpreterTest, NothingReachesTheHost) {
  // A file that must never appear. Checking it after each command catches a side effect even when
  // the exit code is the expected one: 9009 when the lookup fails, 1 when the line is refused
  // before any lookup.
  const auto marker = sysroot_.path() / "touched";
  struct Case {
    std::string command;
    int code;
  } cases[] = {
      {"touch " + marker.string(), 9009},                  // a host program is not found here
      {"diskperf -N >" + marker.string(), 1},              // no redirection into files
      {"diskperf -N & touch " + marker.string(), 1},       // no command chains
      {"diskperf -N | touch " + marker.string(), 1},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(cmd(c.command, out), c.code) << c.command;
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.command;
  }
  std::string out;
  // Built by hand because the cmd helper always inserts "/c".
  EXPECT_EQ(run_simulated_cmd({"cmd", "/k", "diskperf -N"}, out), 1) << "only /c is understood";
}

}  // namespace
}  // namespace kalvo::win

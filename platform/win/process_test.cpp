#include "win/process.h"

#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "machine/faults.h"
#include "sysroot.h"
#include "win/file.h"
#include "win/paths.h"

namespace kalvo::win {
namespace {

TEST(CommandLine, SplitsByWindowsRules) {
  struct Case {
    const char* line;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"a b  c", {"a", "b", "c"}},
      {"\"C:\\Program Files\\x.exe\" -v", {"C:\\Program Files\\x.exe", "-v"}},
      {"a\\\\\"b c\" d", {"a\\b c", "d"}},
      {"a\\\"b", {"a\"b"}},
      {"a\\b", {"a\\b"}},
      {"\"a\"\"b\"", {"a\"b"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(command_line_to_argv(c.line), c.argv) << c.line;
}

std::string run_and_read(const std::string& line, DWORD* exit_code) {
  HANDLE r, w;
  EXPECT_TRUE(create_pipe(&r, &w));
  StartupInfo si;
  si.flags = STARTF_USESTDHANDLES;
  si.std_output = w;
  ProcessInformation pi;
  if (!create_process_a({}, line, 1, 0, si, &pi)) {
    close_handle(r);
    close_handle(w);
    return "<failed " + std::to_string(get_last_error()) + ">";
  }
  close_handle(w);
  close_handle(pi.thread);
  std::string out;
  char buf[256];
  DWORD got;
  while (read_file(r, buf, sizeof buf, &got) && got) out.append(buf, got);
  EXPECT_EQ(wait_for_single_object(pi.process, INFINITE), WAIT_OBJECT_0);
  get_exit_code_process(pi.process, exit_code);
  close_handle(pi.process);
  close_handle(r);
  return out;
}

TEST(Processes, SimulatedProgramsAnswerInsteadOfTheHost) {
  register_simulated_program("diskperf", [](const std::vector<std::string>& argv, std::string& out) {
    out = "args:" + std::to_string(argv.size()) + ":" + argv.back();
    return 7;
  });
  DWORD code = 0;
  EXPECT_EQ(run_and_read("C:\\Windows\\System32\\DiskPerf.exe -N", &code), "args:2:-N");
  EXPECT_EQ(code, 7u);
  register_simulated_program("diskperf", {});
  EXPECT_EQ(run_and_read("diskperf -N", &code),
            "Disk performance counters on this system are now set to never start.\n")
      << "the machine's own answer again, never the host's";
  EXPECT_EQ(run_and_read("dmsetup status", &code), "<failed 2>");
}

TEST(Processes, HostProgramsRunWithoutAShell) {
  DWORD code = 99;
  EXPECT_EQ(run_and_read("echo \"a;b $(id)\"", &code), "a;b $(id)\n");
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(run_and_read("no-such-program-kalvo", &code), "<failed 2>");
}

TEST(Processes, ListingShowsThisProcessWithTheWindowsSuffix) {
  auto list = list_processes();
  auto self = std::find_if(list.begin(), list.end(), [](const ProcessEntry& e) {
    return e.pid == static_cast<DWORD>(::getpid());
  });
  ASSERT_NE(self, list.end());
  EXPECT_EQ(self->exe_name, "kalvo_platform_test.exe");
}

using kalvo::testing::TempSysroot;

TEST(Processes, AWindowsPathRunsTheMachinesFileNeverAHostProgram) {
  TempSysroot root;
  auto bin = root.c("Program Files/Morvane/bin");
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file("/bin/echo", bin / "echo.exe");
  DWORD code = 99;
  EXPECT_EQ(run_and_read("\"C:\\Program Files\\Morvane\\bin\\echo.exe\" -n hi", &code), "hi");
  EXPECT_EQ(code, 0u);
  // /bin/echo exists on the host, but C:\bin\echo is not a file of the machine.
  EXPECT_EQ(run_and_read("C:\\bin\\echo hi", &code), "<failed 2>");
  EXPECT_EQ(run_and_read("C:/bin/echo hi", &code), "<failed 2>");
}

TEST(Processes, ListingHoldsOnlyThisMachinesProcesses) {
  TempSysroot machine_a;
  HANDLE r, w;
  ASSERT_TRUE(create_pipe(&r, &w));
  StartupInfo si;
  si.flags = STARTF_USESTDHANDLES;
  si.std_input = r;  // the child ends when the pipe closes
  ProcessInformation pi;
  ASSERT_TRUE(create_process_a({}, "cat", 1, 0, si, &pi));
  auto listed = [&] {
    auto list = list_processes();
    return std::any_of(list.begin(), list.end(),
                       [&](const ProcessEntry& e) { return e.pid == pi.process_id; });
  };
  EXPECT_TRUE(listed());
  {
    TempSysroot machine_b;
    EXPECT_FALSE(listed()) << "a process of another machine";
  }
  close_handle(w);
  EXPECT_EQ(wait_for_single_object(pi.process, INFINITE), WAIT_OBJECT_0);
  close_handle(pi.process);
  close_handle(pi.thread);
  close_handle(r);
}

TEST(Processes, ASnapshotCanFail) {
  TempSysroot root;
  machine::add_fault({.call = "CreateToolhelp32Snapshot", .error = ERROR_ACCESS_DENIED});
  std::vector<ProcessEntry> list{{}};
  EXPECT_FALSE(snapshot_processes(list));
  EXPECT_EQ(get_last_error(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(snapshot_processes(list)) << "the fault is consumed";
}

TEST(Environment, HostValuesWinOverWindowsDefaults) {
  ::unsetenv("ProgramFiles");
  EXPECT_EQ(environment_variable("ProgramFiles"), "C:\\Program Files");
  char small[4];
  EXPECT_EQ(get_environment_variable_a("ProgramFiles", small, sizeof small), 17u);
  ::setenv("ProgramFiles", "D:\\Apps", 1);
  EXPECT_EQ(environment_variable("ProgramFiles"), "D:\\Apps");
  ::unsetenv("ProgramFiles");
  EXPECT_EQ(get_environment_variable_a("KALVO_NO_SUCH_VARIABLE", small, sizeof small), 0u);
  EXPECT_EQ(get_last_error(), ERROR_ENVVAR_NOT_FOUND);
}

}  // namespace
}  // namespace kalvo::win

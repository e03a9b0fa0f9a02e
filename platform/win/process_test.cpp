/*
 * Exercises command-line splitting, launching, listing and environment lookup with real child
 * processes and pipes beside simulated programs. run_and_read turns a command line into the
 * program's output and exit code, or into "<failed N>" with the last error. The listing tests
 * compare the root in a child's environment with the current one, so they must wait until the
 * child has executed its program. Registered answers and environment variables are shared by the
 * whole test process.
 */
#include "win/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.h"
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
  // Backslashes count as escapes just before a quote. In a\\"b c" d the two become one and the
  // quote opens a quoted part, giving a\b c; in a\"b the single one makes the quote literal. A
  // doubled quote inside quotes yields one quote and stays quoted. An empty line gives no
  // arguments, not one empty argument.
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

// When the launch fails, `exit_code` is left as the caller set it.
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
  // The parent's write end must go before the read loop: while it stays open, the pipe never
  // reports its end.
  close_handle(w);
  close_handle(pi.thread);
  std::string out;
  char buf[256];
  DWORD got;
  while (read_file(r, buf, sizeof buf, &got) && got) out.append(buf, got);
  // The wait follows the reading because a host child with more output than the pipe holds would
  // block and never exit.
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
  // Folder, case and ".exe" are dropped for the lookup, so this finds the "diskperf" answer; argv
  // still counts the program itself, hence 2.
  EXPECT_EQ(run_and_read("C:\\Windows\\System32\\DiskPerf.exe -N", &code), "args:2:-N");
  EXPECT_EQ(code, 7u);
  register_simulated_program("diskperf", {});
  EXPECT_EQ(run_and_read("diskperf -N", &code),
            "Disk performance counters on this system are now set to never start.\n")
      << "the machine's own answer again, never the host's";
  // Without a Linux view dmsetup has no built-in answer, and its name is barred from the host, so
  // the launch ends in ERROR_FILE_NOT_FOUND (2).
  EXPECT_EQ(run_and_read("dmsetup status", &code), "<failed 2>");
}

TEST(Processes, HostProgramsRunWithoutAShell) {
  DWORD code = 99;
  // A shell would end the command at an unquoted semicolon and expand $(id) even inside the
  // quotes; here the text arrives as one unchanged argument.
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
  // The name comes from the /proc exe link, so renaming the test binary breaks this expectation.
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
  // With forward slashes the drive letter alone marks it as a Windows path.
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
  // The child names its machine once it runs the program, a moment after
  // the call returns.
  EXPECT_TRUE(kalvo::testing::eventually(listed));
  {
    TempSysroot machine_b;
    // The child's environment still names the first root while the current root is now the second.
    EXPECT_FALSE(listed()) << "a process of another machine";
  }
  close_handle(w);
  EXPECT_EQ(wait_for_single_object(pi.process, INFINITE), WAIT_OBJECT_0);
  close_handle(pi.process);
  close_handle(pi.thread);
  close_handle(r);
}

// A child started with the root spelled another way, or named twice with
// ours last, runs on this machine; one whose last root is another does not.
TEST(Processes, TheLastRootAChildNamesDecidesItsMachineWhateverItsSpelling) {
  TempSysroot root;
  const std::string plain = root.path().lexically_normal().string();
  const std::filesystem::path folder = root.path().lexically_normal();
  // For /tmp/x this gives /tmp/./x, which equals the plain root only after normalization.
  const std::string spelled = (folder.parent_path() / "." / folder.filename()).string();
  struct Case {
    std::vector<std::string> roots;  // the child's KALVO_SYSROOT entries, in order
    bool ours;
  };
  const Case cases[] = {
      {{spelled}, true},
      {{"/somewhere/else", plain}, true},
      {{plain, "/somewhere/else"}, false},
  };
  for (const Case& c : cases) {
    // The child gets exactly these entries, as a raw environment block.
    std::vector<std::string> env;
    for (const std::string& r : c.roots) env.push_back("KALVO_SYSROOT=" + r);
    // The pointers refer into the strings of `env`, so they are taken once it is complete; a later
    // push_back could move the strings.
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    // The child closes its copy of the write end, or cat would hold its own input open and never
    // see the end. If the exec fails, _exit keeps the forked copy from carrying on with the tests.
    if (child == 0) {
      ::dup2(hold[0], 0);
      ::close(hold[1]);
      char cat[] = "/bin/cat";
      char* argv[] = {cat, nullptr};
      ::execve(cat, argv, envp.data());
      ::_exit(127);
    }
    ASSERT_GT(child, 0);
    ::close(hold[0]);
    // The child runs cat once its environment is its own: wait for the exec
    // to have shown both the program and the new environment (the kernel
    // names the program a moment before it places the environment).
    const std::string proc = "/proc/" + std::to_string(child);
    ASSERT_TRUE(kalvo::testing::eventually([&] {
      char exe[256] = {};
      if (::readlink((proc + "/exe").c_str(), exe, sizeof exe - 1) <= 0 ||
          std::string_view(exe).find("cat") == std::string_view::npos)
        return false;
      std::ifstream environ(proc + "/environ", std::ios::binary);
      const std::string block((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
      return block.find("KALVO_SYSROOT=") != std::string::npos;
    }));
    const auto list = list_processes();
    const bool listed = std::any_of(list.begin(), list.end(),
                                    [&](const ProcessEntry& e) { return e.pid == static_cast<DWORD>(child); });
    EXPECT_EQ(listed, c.ours) << c.roots.back();
    ::close(hold[1]);
    int status = 0;
    // The child was forked directly, so no process handle will reap it.
    EXPECT_EQ(::waitpid(child, &status, 0), child);
  }
}

TEST(Processes, ASnapshotCanFail) {
  TempSysroot root;
  machine::Fault fault;
  fault.call = "CreateToolhelp32Snapshot";
  fault.error = ERROR_ACCESS_DENIED;
  machine::add_fault(fault);
  // Starting with one entry shows that a failed snapshot clears the list.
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
  // The buffer is too small, so the result is the size needed: 16 characters plus the terminator.
  EXPECT_EQ(get_environment_variable_a("ProgramFiles", small, sizeof small), 17u);
  ::setenv("ProgramFiles", "D:\\Apps", 1);
  EXPECT_EQ(environment_variable("ProgramFiles"), "D:\\Apps");
  ::unsetenv("ProgramFiles");
  EXPECT_EQ(get_environment_variable_a("KALVO_NO_SUCH_VARIABLE", small, sizeof small), 0u);
  EXPECT_EQ(get_last_error(), ERROR_ENVVAR_NOT_FOUND);
}

}  // namespace
}  // namespace kalvo::win

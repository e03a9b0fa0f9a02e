// Process creation, waiting and listing, shaped like CreateProcessA and its
// neighbours. Nothing runs through a shell: the command line is split into an
// argument vector by the Windows rules. Programs that exist only on Windows (or
// that would touch the host's real storage) are answered by simulated programs
// that the machine registers, and are never run on the host.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "win/handles.h"
#include "win/types.h"

namespace kalvo::win {

constexpr DWORD STARTF_USESHOWWINDOW = 0x1;
constexpr DWORD STARTF_USESTDHANDLES = 0x100;
constexpr std::uint16_t SW_HIDE = 0;
constexpr DWORD STILL_ACTIVE = 259;

struct StartupInfo {
  DWORD flags = 0;
  std::uint16_t show_window = 0;
  HANDLE std_input = nullptr;   // null: nothing (reads see the end at once)
  HANDLE std_output = nullptr;  // null: discarded
  HANDLE std_error = nullptr;   // null: discarded
};

struct ProcessInformation {
  HANDLE process = nullptr;
  HANDLE thread = nullptr;
  DWORD process_id = 0;
};

// CreateProcessA. `application_name` may be empty (the program is the first
// word of the command line). Fails with ERROR_FILE_NOT_FOUND when the program
// does not exist.
BOOL create_process_a(std::string_view application_name, std::string_view command_line,
                      BOOL inherit_handles, DWORD creation_flags, const StartupInfo& startup,
                      ProcessInformation* info);

// WaitForSingleObject on a process handle, or on a console input handle
// (signalled while input waits to be read); other objects are signalled at once.
DWORD wait_for_single_object(HANDLE handle, DWORD timeout_ms);

// GetExitCodeProcess: STILL_ACTIVE while the process runs.
BOOL get_exit_code_process(HANDLE handle, DWORD* exit_code);

// TerminateProcess: the process ends at once with `exit_code` (a host
// process is killed; a simulated one ends and closes its output, though its
// program may still be finishing). ERROR_INVALID_HANDLE for anything else.
BOOL terminate_process(HANDLE handle, DWORD exit_code);

// GetCurrentProcessId.
DWORD get_current_process_id();

// Splits a command line as Windows programs do (CommandLineToArgvW rules).
std::vector<std::string> command_line_to_argv(std::string_view command_line);

// A program the machine answers. It gets the argument vector and its standard
// input text, writes its standard output into `out` and returns its exit code.
using SimulatedProgram =
    std::function<int(const std::vector<std::string>& argv, std::string& out)>;

// Registers (or with an empty function, unregisters) the answer for a program
// name (case-insensitive, without folder and ".exe"). The machine answers
// "ipmiutil" itself through its simulated BMC (machine/bmc.h), "cmd",
// "diskperf" and "taskkill" (win/command_interpreter.h, machine/commands.h),
// and, where the machine has a Linux view, "mdadm", "dmsetup" and "systemctl"
// (linuxfs/linux_programs.h), unless an answer is registered for it.
void register_simulated_program(const std::string& name, SimulatedProgram program);

// The answer registered for the program, else the machine's own answer (see
// above); empty for any other program.
SimulatedProgram find_simulated_program(std::string_view name);

// True for names that are never run on the host; without a registered answer
// they fail to launch, as a program missing from Windows does.
bool is_windows_only_program(std::string_view name);

struct ProcessEntry {
  DWORD pid = 0;
  DWORD parent_pid = 0;
  std::string exe_name;  // "kalvo_server.exe": host programs get the Windows suffix
};

// The processes of this machine running now (a snapshot, like
// CreateToolhelp32Snapshot with its Process32First/Next walk). Processes of
// other simulated machines on the same host (another KALVO_SYSROOT in their
// environment) are not part of this machine and are left out. False when no
// snapshot can be taken (the fault "CreateToolhelp32Snapshot" provokes it); the
// list is then empty.
bool snapshot_processes(std::vector<ProcessEntry>& out);

// snapshot_processes, empty when no snapshot can be taken.
std::vector<ProcessEntry> list_processes();

}  // namespace kalvo::win

// The machine's command interpreter: what `cmd /c COMMAND` does here, and the
// C runtime's system() that starts it. Nothing reaches a host shell: the
// command is split by the Windows rules, its redirections are understood
// (to and from the nul device, and one stream onto the other, as in
// "diskperf.exe -N >nul 2>&1"), and the program it names must be one the
// machine answers (win/process.h); any other program is not found, exit 9009.
// Redirection to a file, pipes and command chains are refused (exit 1).
// The interpreter records its command line in the machine's commands.log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kalvo::win {

// The answer of `cmd` with this argument vector (argv[0] is the program).
int run_simulated_cmd(const std::vector<std::string>& argv, std::string& out);

// system(): runs "cmd.exe /c " + command, waits for it and returns its exit
// status; -1 when the interpreter cannot be started.
int crt_system(std::string_view command);

}  // namespace kalvo::win

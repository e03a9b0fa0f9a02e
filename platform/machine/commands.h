// What the machine was asked to run: every simulated program started (the
// command interpreter with its whole command line, diskperf, taskkill) and
// every driver installation, one line each, appended to <machine>/commands.log
// in the order they happened. Tests and `kalvo-sim commands` read it back.
//
// The simulated `diskperf` and `taskkill` live here: they answer as the
// Windows programs would on this machine and never touch the host. The
// machine runs no Windows processes, so taskkill finds nothing to end.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "machine/machine.h"

namespace kalvo::machine {

std::filesystem::path commands_log_path(const std::filesystem::path& dir = machine_dir());

// Appends one line (under the machine lock). Does nothing when no machine
// exists there.
void record_command(std::string_view line, const std::filesystem::path& dir = machine_dir());

// The recorded lines, oldest first.
std::vector<std::string> recorded_commands(const std::filesystem::path& dir = machine_dir());

// The argument vector as one command line, each argument quoted when it holds
// a blank or a quote, so that command_line_to_argv gives it back.
std::string join_command_line(const std::vector<std::string>& argv);

// `diskperf -Y` (counters on at boot) and `diskperf -N` (never): exit 0;
// anything else prints the usage and exits 1.
int run_simulated_diskperf(const std::vector<std::string>& argv, std::string& out);

// `taskkill [/F] /IM image`: exit 128, no such process; bad arguments exit 1.
int run_simulated_taskkill(const std::vector<std::string>& argv, std::string& out);

}  // namespace kalvo::machine

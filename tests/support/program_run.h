// Runs a program of the build as a separate process, as a shell would: its
// standard output and error captured apart, its exit status as the shell sees
// it (8 bits), a bounded wait.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kalvo::testing {

struct ProgramResult {
  int status = -1;  // exit status (0-255); 128 + N when signal N ended it; -1 when it never ran
  std::string out;
  std::string err;
  bool timed_out = false;
};

struct ProgramOptions {
  std::string input;                           // written to its standard input, which is then closed
  std::vector<std::string> env;                // "NAME=value" added to (or replacing in) this process's environment
  std::chrono::milliseconds timeout{60'000};   // killed (SIGKILL) after this
};

// `argv[0]` is the program's path.
ProgramResult run_program(const std::vector<std::string>& argv, const ProgramOptions& options = {});

}  // namespace kalvo::testing

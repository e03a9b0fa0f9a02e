// Runs a program with an argument vector (never through a shell), waits for
// it and captures its standard output.
#pragma once

#include <string>
#include <vector>

namespace kalvoctl::kvutils {

struct CommandOutcome {
  bool started = false;  // false: the program could not be started
  int exit_code = -1;
  std::string output;    // its standard output
  std::string error;     // why it failed, for messages: "exit status 1", "cannot start mdadm: ..."

  bool ok() const { return started && exit_code == 0; }
};

// argv[0] is the program.
CommandOutcome RunCommand(const std::vector<std::string>& argv);

}  // namespace kalvoctl::kvutils

// The service program and running programs by their Windows paths.
#pragma once

#include <string>
#include <vector>

#include "internal/kvoutput/status.h"

namespace kalvoctl::common {

// %ProgramFiles%\Morvane\bin\kalvo_server.exe
std::string KalvoServerBin();

// Runs the program with the arguments, waits for it and gives its standard
// output and standard error together, unchanged. An error (code 2) when it
// cannot be started or exits with another status than 0.
kvoutput::Status RunProgram(const std::string& program, const std::vector<std::string>& args,
                            std::string& combined_output);

}  // namespace kalvoctl::common

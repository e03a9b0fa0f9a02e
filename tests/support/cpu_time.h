// CPU time this process has used so far, for benchmarks that report how much
// of a core an idle service takes.
#pragma once

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kalvo::testing {

inline double process_cpu_seconds() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  // Fields after the command name (which may hold spaces): utime is the 12th
  // and stime the 13th of them.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i == 12) utime = std::stoul(field);
    if (i == 13) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace kalvo::testing

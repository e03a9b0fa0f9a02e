// kalvoctl: the administrator's command-line tool.
#include <string>
#include <vector>

#include "cmd/root.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return kalvoctl::cmd::Run(args, {});
}

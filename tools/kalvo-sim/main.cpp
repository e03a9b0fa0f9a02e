// kalvo-sim: creates, shows and changes a simulated machine.
#include <cstdlib>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "machine/machine.h"
#include "machine/state.h"
#include "sim_commands.h"

// Returns 2 for a usage error, found while parsing or thrown later by a command, 1 for a missing
// system root or a caught failure, and otherwise what the chosen command returns.
int main(int argc, char** argv) {
  CLI::App app{"kalvo-sim: create, show and change a simulated Kalvo machine"};
  app.require_subcommand(1);
  std::string sysroot;
  app.add_option("--sysroot", sysroot, "system root folder (default: $KALVO_SYSROOT)");

  kalvo::sim::Commands commands;
  commands.attach(app);

  try {
    // Parsing only records the chosen command; it runs further down, once the system root is
    // settled. The help requests derive from ParseError, so their handlers must come first.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "kalvo-sim: " << e.what() << "\n" << kalvo::sim::kUsage;
    return 2;
  }
  // Replaces a value already in the environment, so both ways of giving the root pass the one
  // check below.
  if (!sysroot.empty()) ::setenv("KALVO_SYSROOT", sysroot.c_str(), 1);
  // A machine lives only under a system root given on purpose: never under a
  // default folder of this host.
  const char* root = std::getenv("KALVO_SYSROOT");
  if (root == nullptr || *root == '\0') {
    std::cerr << "kalvo-sim: no system root: give --sysroot DIR or set KALVO_SYSROOT\n";
    return 1;
  }
  try {
    // Some values, such as the --size text, are checked only when the command runs, so usage
    // errors are handled here too.
    return commands.run(std::cout);
  } catch (const CLI::ParseError& e) {
    std::cerr << "kalvo-sim: " << e.what() << "\n" << kalvo::sim::kUsage;
    return 2;
  } catch (const kalvo::machine::MachineError& e) {
    std::cerr << "kalvo-sim: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "kalvo-sim: " << e.what() << "\n";
    return 1;
  }
}

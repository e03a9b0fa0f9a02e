/*
 * Logs what a simulated machine is asked to run and answers in place of two Windows tools. Each
 * tool first flattens its argument vector into one line and records it, and judges the arguments
 * only afterwards, so a call refused for bad arguments is in the log too. Appending and reading
 * both happen under the machine lock of the folder.
 */
#include "machine/commands.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "machine/state.h"

namespace kalvo::machine {

namespace fs = std::filesystem;

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  // Taken as unsigned char because std::toupper is undefined for a negative char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

bool is_switch(std::string_view arg) { return arg.size() >= 2 && (arg[0] == '-' || arg[0] == '/'); }

}  // namespace

fs::path commands_log_path(const fs::path& dir) { return dir / "commands.log"; }

void record_command(std::string_view line, const fs::path& dir) {
  if (!machine_exists(dir)) return;
  with_machine_lock(
      [&] {
        std::ofstream out(commands_log_path(dir), std::ios::app);
        out << line << "\n";
      },
      dir);
}

std::vector<std::string> recorded_commands(const fs::path& dir) {
  std::vector<std::string> lines;
  with_machine_lock(
      [&] {
        std::ifstream in(commands_log_path(dir));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
      },
      dir);
  return lines;
}

std::string join_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& a : argv) {
    if (!line.empty()) line += ' ';
    // An empty argument is quoted as well, else it would vanish from the line: {"a", "", "b"}
    // gives a "" b.
    if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) {
      line += a;
      continue;
    }
    line += '"';
    for (char c : a) {
      if (c == '"') line += '\\';
      line += c;
    }
    line += '"';
  }
  return line;
}

int run_simulated_diskperf(const std::vector<std::string>& argv, std::string& out) {
  record_command(join_command_line(argv));
  // Exactly one switch counts: -y and /Y both give "Y", while no argument or two leave the mode
  // empty and end at the usage text.
  const std::string mode = argv.size() == 2 && is_switch(argv[1]) ? upper(argv[1].substr(1)) : "";
  if (mode == "Y") {
    out = "Disk performance counters on this system are now set to start at boot.\n";
    return 0;
  }
  if (mode == "N") {
    out = "Disk performance counters on this system are now set to never start.\n";
    return 0;
  }
  out = "usage: diskperf [-Y | -N]\n";
  return 1;
}

int run_simulated_taskkill(const std::vector<std::string>& argv, std::string& out) {
  record_command(join_command_line(argv));
  std::vector<std::string> images;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string option = upper(argv[i]);
    if (option == "/F") continue;
    // An /IM in last place has no image after it and falls through to the invalid argument error.
    if (option == "/IM" && i + 1 < argv.size()) {
      images.push_back(argv[++i]);
      continue;
    }
    out = "ERROR: Invalid argument/option - '" + argv[i] + "'.\n";
    return 1;
  }
  if (images.empty()) {
    out = "ERROR: No process named; usage: taskkill [/F] /IM image\n";
    return 1;
  }
  for (const std::string& image : images) out += "ERROR: The process \"" + image + "\" not found.\n";
  return 128;
}

}  // namespace kalvo::machine

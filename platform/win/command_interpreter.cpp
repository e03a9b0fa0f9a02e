/*
 * Works on an already split argument vector: redirection words are taken out wherever they stand,
 * and the words left over name a simulated program and its arguments. The whole line is read
 * before anything runs, so a refused redirection or a chain operator means the program is not
 * started at all. The system() counterpart starts cmd.exe as a process, waits for it and hands
 * back its exit code.
 */
#include "win/command_interpreter.h"

#include <algorithm>
#include <cctype>
#include <regex>

#include "machine/commands.h"
#include "win/process.h"

namespace kalvo::win {

namespace {

constexpr int kNotFound = 9009;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Where each standard stream goes after the redirections.
struct Streams {
  bool out_to_nul = false;
  std::string error;  // a redirection the interpreter refuses
};

// Applies one redirection word ("[n]>[>]target", "<target", "n>&m"); returns
// false when the word is no redirection. `next` supplies a detached target.
bool apply_redirection(const std::string& word, std::vector<std::string>::const_iterator& next,
                       std::vector<std::string>::const_iterator end, Streams& s) {
  // The groups are stream digit, operator, "&" and target: "2>&1" gives "2", ">", "&", "1", while
  // ">nul" gives "", ">", "", "nul".
  static const std::regex form(R"(^([0-9]?)(>>?|<)(&?)(.*)$)");
  std::smatch m;
  if (!std::regex_match(word, m, form)) return false;
  // "<" counts as stream 0 whatever digit precedes it, and ">" without a digit means stream 1.
  // "2>nul" yields 2, which leaves stdout alone.
  const int stream = m[2] == "<" ? 0 : m[1].length() ? m[1].str()[0] - '0' : 1;
  std::string target = m[4];
  // In "> NUL" the target is a word of its own; moving the caller's iterator keeps it out of the
  // program's arguments. At the end of the line the target stays empty and is refused below.
  if (target.empty() && next != end) target = *next++;
  if (m[3].length()) {
    // n>&m: duplicate one stream onto another. Only stdout is modelled, so
    // "2>&1" leaves it as it is and "1>&2" sends it where stderr goes (nowhere).
    if (target != "1" && target != "2") s.error = "The handle could not be duplicated.";
    else if (stream == 1 && target == "2") s.out_to_nul = true;
    return true;
  }
  if (lower(target) != "nul") {
    s.error = "This machine's command interpreter redirects only to nul.";
    return true;
  }
  if (stream == 1) s.out_to_nul = true;
  return true;
}

bool is_chain_word(const std::string& word) {
  return word.find_first_of("&|") != std::string::npos && word.find('>') == std::string::npos;
}

}  // namespace

int run_simulated_cmd(const std::vector<std::string>& argv, std::string& out) {
  // Recorded before any check, so refused lines are logged too.
  machine::record_command(machine::join_command_line(argv));
  if (argv.size() < 2 || (lower(argv[1]) != "/c")) {
    out = "This machine's command interpreter runs only cmd /c COMMAND.\n";
    return 1;
  }
  Streams streams;
  std::vector<std::string> command;
  for (auto it = argv.begin() + 2; it != argv.end();) {
    const std::string& word = *it++;
    if (apply_redirection(word, it, argv.end(), streams)) continue;
    if (is_chain_word(word)) {
      out = "This machine's command interpreter runs one command at a time.\n";
      return 1;
    }
    command.push_back(word);
  }
  // Looked at only after the loop, so a chain operator anywhere in the line is reported ahead of a
  // bad redirection.
  if (!streams.error.empty()) {
    out = streams.error + "\n";
    return 1;
  }
  if (command.empty()) return 0;
  SimulatedProgram program = find_simulated_program(command[0]);
  std::string program_out;
  int code = kNotFound;
  if (program) {
    code = program(command, program_out);
  } else {
    program_out = "'" + command[0] + "' is not a program of this machine.\n";
  }
  // With stdout sent to nul, `out` keeps what the caller had in it; the exit code is returned
  // either way. The "not a program" message follows the same redirection.
  if (!streams.out_to_nul) out = program_out;
  return code;
}

int crt_system(std::string_view command) {
  ProcessInformation info;
  StartupInfo startup;
  if (!create_process_a("", "cmd.exe /c " + std::string(command), 0, 0, startup, &info)) return -1;
  wait_for_single_object(info.process, INFINITE);
  DWORD code = 0;
  get_exit_code_process(info.process, &code);
  close_handle(info.process);
  close_handle(info.thread);
  return static_cast<int>(code);
}

}  // namespace kalvo::win

/*
 * Starts a program directly with a pipe as its standard output, collects what it writes until the
 * pipe ends, then waits for its exit code. The argument vector is first joined into one command
 * line, quoted so that the program can split it back.
 */
#include "internal/kvutils/run_command.h"

#include "internal/kvutils/windowslib.h"
#include "win/file.h"
#include "win/handles.h"
#include "win/process.h"

namespace kalvoctl::kvutils {

namespace kw = kalvo::win;

namespace {

// The command line that splits back into `argv` by the Windows rules.
std::string command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
      line += arg;
      continue;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes are escapes only before a quote: one backslash and a quote become three
      // backslashes and a quote, while those inside C:\a\b stay as they are.
      line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}

}  // namespace

CommandOutcome RunCommand(const std::vector<std::string>& argv) {
  CommandOutcome outcome;
  kw::HANDLE read_end = nullptr, write_end = nullptr;
  if (!kw::create_pipe(&read_end, &write_end)) {
    outcome.error = "cannot make a pipe: " + ErrorText(kw::get_last_error());
    return outcome;
  }
  kw::StartupInfo startup;
  startup.flags = kw::STARTF_USESTDHANDLES;
  startup.std_output = write_end;
  kw::ProcessInformation info;
  const bool started = kw::create_process_a("", command_line(argv), 1, 0, startup, &info);
  const kw::DWORD start_error = kw::get_last_error();
  // Our copy of the write end must go before reading, or the pipe would never end. Closing may
  // change the last error, hence the copy above.
  kw::close_handle(write_end);
  if (!started) {
    kw::close_handle(read_end);
    outcome.error = "cannot start " + argv.front() + ": " + ErrorText(start_error);
    return outcome;
  }
  outcome.started = true;
  // Reading comes before the wait, as a program blocked on a full pipe would never exit.
  char buffer[4096];
  kw::DWORD n = 0;
  while (kw::read_file(read_end, buffer, sizeof buffer, &n) && n > 0) outcome.output.append(buffer, n);
  kw::close_handle(read_end);
  kw::wait_for_single_object(info.process, kw::INFINITE);
  kw::DWORD code = 0;
  kw::get_exit_code_process(info.process, &code);
  kw::close_handle(info.process);
  kw::close_handle(info.thread);
  outcome.exit_code = static_cast<int>(code);
  if (code != 0) outcome.error = "exit status " + std::to_string(code);
  return outcome;
}

}  // namespace kalvoctl::kvutils

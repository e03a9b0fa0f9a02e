/*
 * Builds the path of the service binary and runs a program to its end while gathering what it
 * prints. RunProgram joins the quoted program and arguments into one command line, starts the
 * process with both output streams on a single pipe, drains the pipe and then collects the exit
 * status.
 */
#include "pkg/common/service_program.h"

#include "win/file.h"
#include "win/handles.h"
#include "win/paths.h"
#include "win/process.h"

namespace kalvoctl::common {

namespace win = kalvo::win;

std::string KalvoServerBin() {
  return win::environment_variable("ProgramFiles") + "\\Morvane\\bin\\kalvo_server.exe";
}

namespace {

// Quotes an argument by the Windows command-line rules when it needs it.
std::string Quote(const std::string& arg) {
  // An empty argument is quoted too, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes escape only in front of a quote, so a run of n becomes 2n+1 there and stays n
    // elsewhere: a"b turns into "a\"b".
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote follows, so a trailing run is doubled to keep it from escaping that quote.
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

}  // namespace

kvoutput::Status RunProgram(const std::string& program, const std::vector<std::string>& args,
                            std::string& combined_output) {
  combined_output.clear();
  std::string line = Quote(program);
  for (const auto& arg : args) line += " " + Quote(arg);
  win::HANDLE read_end, write_end;
  if (!win::create_pipe(&read_end, &write_end))
    return kvoutput::Status::Unknown("cannot create a pipe: error " + std::to_string(win::get_last_error()));
  win::StartupInfo startup;
  startup.flags = win::STARTF_USESTDHANDLES;
  startup.std_output = write_end;
  startup.std_error = write_end;
  win::ProcessInformation info;
  if (!win::create_process_a({}, line, 1, 0, startup, &info)) {
    const auto error = win::get_last_error();
    win::close_handle(read_end);
    win::close_handle(write_end);
    return kvoutput::Status::Unknown("exec: \"" + program + "\": " +
                                     (error == win::ERROR_FILE_NOT_FOUND ? "file does not exist"
                                                                         : "error " + std::to_string(error)));
  }
  // Reading ends only once no write end is open, so this copy must go before the loop starts.
  win::close_handle(write_end);
  win::close_handle(info.thread);
  char buffer[4096];
  win::DWORD got = 0;
  while (win::read_file(read_end, buffer, sizeof buffer, &got) && got) combined_output.append(buffer, got);
  win::close_handle(read_end);
  // The wait comes after the draining, since a child blocked on a full pipe would never exit.
  win::wait_for_single_object(info.process, win::INFINITE);
  win::DWORD exit_code = 0;
  win::get_exit_code_process(info.process, &exit_code);
  win::close_handle(info.process);
  if (exit_code != 0) return kvoutput::Status::Unknown("exit status " + std::to_string(exit_code));
  return kvoutput::Status();
}

}  // namespace kalvoctl::common

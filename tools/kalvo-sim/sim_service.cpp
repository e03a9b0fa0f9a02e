// kalvo-sim service: the simulated service manager's side of the Kalvo
// service. It starts the installed binary the way the manager does (detached,
// by argument vector, no shell), sends controls to its dispatcher and reads
// the status reports the service made.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "machine/machine.h"
#include "sim_commands.h"
#include "win/paths.h"
#include "win/process.h"
#include "win/service_control.h"

namespace kalvo::sim {

namespace {

constexpr const char* kServiceName = "KalvoServer";

using Clock = std::chrono::steady_clock;

// Each verb calls this before anything else, so a machine or service that is absent ends in a
// MachineError, not a printed message. Verbs that need only the check drop the returned record.
win::ServiceRecord installed_record() {
  machine::load_machine();  // a missing machine is a clear error first
  win::ServiceRecord r;
  if (!win::read_service_record(kServiceName, &r))
    throw machine::MachineError("service", "", fmt::format("{} is not installed (error {})", kServiceName,
                                                           win::ERROR_SERVICE_DOES_NOT_EXIST));
  return r;
}

// Signal 0 delivers nothing and only tests that the pid exists; EPERM means it exists but belongs
// to another user. The pid > 0 guard matters because kill(0, 0) addresses the caller's own process
// group and would succeed.
bool process_alive(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Waits for the service's last report to reach `state` or for `deadline`.
bool wait_for_state(win::DWORD state, Clock::time_point deadline, int pid, win::StatusReport* last) {
  // Each pass looks at the reports before the clock, so even an expired deadline gets one look.
  // `last` stays untouched if no report ever appears.
  for (;;) {
    auto reports = win::read_status_reports(kServiceName);
    if (!reports.empty()) {
      *last = reports.back();
      // The wanted state is tested before the STOPPED exit, so a wait for STOPPED succeeds here,
      // while a wait for RUNNING that finds STOPPED gives up at once instead of using up its
      // deadline.
      if (last->status.dwCurrentState == state) return true;
      if (last->status.dwCurrentState == win::SERVICE_STOPPED) return false;
    }
    // With pid 0 this test is skipped and only a report or the deadline ends the wait.
    if (pid > 0 && !process_alive(pid)) {
      // One more look: the report may have landed just before the exit.
      reports = win::read_status_reports(kServiceName);
      if (!reports.empty()) *last = reports.back();
      return !reports.empty() && reports.back().status.dwCurrentState == state;
    }
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Starts `program` with `args` in a session of its own, detached from us;
// returns its pid.
int launch_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // The service is a grandchild, whose pid fork() does not give to this process, so it sends its
  // own pid back through this pipe. O_CLOEXEC keeps both ends out of the service's program.
  int pid_pipe[2];
  if (::pipe2(pid_pipe, O_CLOEXEC) != 0) throw machine::MachineError("service", "", "cannot make a pipe");
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers refer into the strings of argv_text, so that vector must be complete before
  // they are taken and must not change afterwards. execv needs the closing null pointer.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t child = ::fork();
  if (child < 0) throw machine::MachineError("service", "", "cannot fork");
  if (child == 0) {
    ::setsid();
    // The second fork leaves the service in the new session without being its leader, so it cannot
    // acquire a controlling terminal. The middle process exits at once, which lets the waitpid
    // below return while the service runs on.
    pid_t service = ::fork();
    if (service != 0) ::_exit(service < 0 ? 1 : 0);
    int self = static_cast<int>(::getpid());
    [[maybe_unused]] ssize_t w = ::write(pid_pipe[1], &self, sizeof(self));
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    ::setenv(win::kServiceStartedByManager, kServiceName, 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pid_pipe[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  int pid = 0;
  // The parent has closed its write end, so if the second fork failed this read sees end of file
  // and returns 0 instead of blocking. A full pid proves only that the process was forked: a
  // failed execv exits with 127 later, and wait_for_state notices the dead pid.
  ssize_t n = ::read(pid_pipe[0], &pid, sizeof(pid));
  ::close(pid_pipe[0]);
  if (n != sizeof(pid)) throw machine::MachineError("service", "", "the service process did not start");
  return pid;
}

std::string describe_report(const win::StatusReport& r) {
  // The accepted controls are a bit mask and print in hex, so a value of 5 shows as controls=0x5.
  return fmt::format("{} controls=0x{:x} check_point={} wait_hint={} exit_code={} service_exit_code={} pid={}",
                     win::service_state_name(r.status.dwCurrentState), r.status.dwControlsAccepted,
                     r.status.dwCheckPoint, r.status.dwWaitHint, r.status.dwWin32ExitCode,
                     r.status.dwServiceSpecificExitCode, r.pid);
}

int service_start(std::ostream& out, const std::vector<std::string>& args) {
  win::ServiceRecord r = installed_record();
  auto argv = win::command_line_to_argv(r.binary_path);
  auto program = argv.empty() ? std::nullopt : win::map_path(argv[0]);
  if (!program || !std::filesystem::exists(*program))
    throw machine::MachineError("service", "", fmt::format("the binary {} does not exist", r.binary_path));
  // The interrogate control serves as a probe: any result other than ERROR_SERVICE_NOT_ACTIVE
  // counts as already running.
  if (win::send_service_control(kServiceName, win::SERVICE_CONTROL_INTERROGATE) != win::ERROR_SERVICE_NOT_ACTIVE) {
    out << fmt::format("{} is already running (error {})\n", kServiceName, win::ERROR_SERVICE_ALREADY_RUNNING);
    return 1;
  }
  // Reports of an earlier run must go before the launch, or a leftover STOPPED would end the wait
  // below at once. Clearing comes after the probe so that a running service keeps its reports.
  win::clear_status_reports(kServiceName);
  int pid = launch_detached(*program, args);
  out << fmt::format("started {} (pid {})\n", kServiceName, pid);
  win::StatusReport last;
  if (wait_for_state(win::SERVICE_RUNNING, Clock::now() + std::chrono::seconds(120), pid, &last)) {
    out << describe_report(last) << "\n";
    return 0;
  }
  // A pid of zero in `last` is taken to mean that no report was read.
  out << fmt::format("{} did not reach RUNNING: {}\n", kServiceName,
                     last.pid ? describe_report(last) : std::string("no status report"));
  return 1;
}

int service_stop(std::ostream& out) {
  installed_record();
  auto reports = win::read_status_reports(kServiceName);
  // Without any report the pid is 0, so the wait relies on reports and the deadline, and the final
  // loop ends immediately because process_alive(0) is false.
  int pid = reports.empty() ? 0 : reports.back().pid;
  win::DWORD result = win::send_service_control(kServiceName, win::SERVICE_CONTROL_STOP);
  if (result == win::ERROR_SERVICE_NOT_ACTIVE) {
    out << fmt::format("{} is not running (error {})\n", kServiceName, result);
    return 1;
  }
  if (result != 0) {
    out << fmt::format("{} refused the stop (error {})\n", kServiceName, result);
    return 1;
  }
  win::StatusReport last;
  // One deadline covers both the wait for the STOPPED report and the wait for the process to exit
  // after it, so the second gets only what the first left of the 150 seconds.
  const auto deadline = Clock::now() + std::chrono::seconds(150);
  if (!wait_for_state(win::SERVICE_STOPPED, deadline, pid, &last)) {
    out << fmt::format("{} did not report STOPPED\n", kServiceName);
    return 1;
  }
  while (process_alive(pid) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  out << describe_report(last) << "\n";
  return 0;
}

// Sends the code once and does not wait for a state change. An accepted code 4 prints "control 4:
// 0" and returns 0; a nonzero result is printed the same way and returns 1.
int service_control(std::ostream& out, win::DWORD code) {
  installed_record();
  win::DWORD result = win::send_service_control(kServiceName, code);
  out << fmt::format("control {}: {}\n", code, result);
  return result == 0 ? 0 : 1;
}

// Prints the reports in stored order, the latest last. Having none is not a failure and still
// returns 0.
int service_status(std::ostream& out) {
  installed_record();
  auto reports = win::read_status_reports(kServiceName);
  if (reports.empty()) out << "no status reports\n";
  for (const auto& r : reports) out << describe_report(r) << "\n";
  return 0;
}

}  // namespace

// Parsing only stores the chosen verb in chosen_; the work happens when that function is called
// with an output stream. The callbacks capture `this`, so the Commands object must outlive their
// use.
void Commands::attach_service(CLI::App& app) {
  CLI::App* service = app.add_subcommand("service", "start, stop and watch the installed Kalvo service");
  service->require_subcommand(1);
  CLI::App* start = service->add_subcommand("start", "start the service's binary (arguments after --)");
  start->add_option("ARGS", service_args_, "arguments for the service");
  // The inner lambda reads service_args_ when the verb runs, not when it is registered, so it sees
  // the parsed arguments.
  start->callback([this] { chosen_ = [this](std::ostream& out) { return service_start(out, service_args_); }; });
  CLI::App* stop = service->add_subcommand("stop", "send the stop control and wait for STOPPED");
  stop->callback([this] { chosen_ = service_stop; });
  CLI::App* control = service->add_subcommand("control", "send a control code to the running service");
  control->add_option("CODE", service_control_, "control code (1 stop, 4 interrogate, 15 pre-shutdown, ...)")
      ->required();
  control->callback([this] { chosen_ = [this](std::ostream& out) { return service_control(out, service_control_); }; });
  CLI::App* status = service->add_subcommand("status", "show the status reports of the service's last run");
  status->callback([this] { chosen_ = service_status; });
}

}  // namespace kalvo::sim

#include "win/process.h"
#include "win/handles.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "linuxfs/linux_programs.h"
#include "linuxfs/linuxfs.h"
#include "machine/bmc.h"
#include "machine/commands.h"
#include "machine/faults.h"
#include "win/command_interpreter.h"
#include "win/file.h"
#include "win/paths.h"

extern char** environ;

namespace kalvo::win {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "C:\Windows\System32\cmd.exe" -> "cmd".
std::string program_key(std::string_view program) {
  auto slash = program.find_last_of("\\/");
  if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
  std::string key = lower(program);
  if (key.size() > 4 && key.ends_with(".exe")) key.resize(key.size() - 4);
  return key;
}

struct Programs {
  std::mutex mutex;
  std::map<std::string, SimulatedProgram> answers;
};

Programs& programs() {
  static Programs* p = new Programs;
  return *p;
}

int fd_of(HANDLE handle) {
  if (!handle || handle == INVALID_HANDLE_VALUE) return -1;
  auto object = std::dynamic_pointer_cast<FdObject>(lookup_handle(handle));
  return object ? object->fd() : -1;
}

// A host child process.
class HostProcess : public HandleObject {
 public:
  HostProcess(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~HostProcess() override {
    // A handle closed before the child ends: reap it in the background, as the
    // system would, so it does not linger as a zombie.
    if (!reaped_) {
      pid_t pid = pid_;
      std::thread([pid] {
        int status;
        ::waitpid(pid, &status, 0);
      }).detach();
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  DWORD wait(DWORD timeout_ms) override {
    std::lock_guard lock(mutex_);
    if (reaped_) return WAIT_OBJECT_0;
    if (timeout_ms != INFINITE && pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      int r;
      do r = ::poll(&p, 1, static_cast<int>(timeout_ms));
      while (r < 0 && errno == EINTR);
      if (r == 0) return WAIT_TIMEOUT;
    }
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, 0);
    while (r < 0 && errno == EINTR);
    reaped_ = true;
    exit_code_ = WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status))
                                   : 0xC0000000u | static_cast<DWORD>(WTERMSIG(status));
    return WAIT_OBJECT_0;
  }

  DWORD exit_code() {
    if (wait(0) == WAIT_TIMEOUT) return STILL_ACTIVE;
    return exit_code_;
  }

  pid_t pid() const { return pid_; }

  // Through the pidfd, so that a process already reaped (its pid perhaps
  // reused) is never signalled; safe beside a blocked wait().
  bool kill() {
    if (pidfd_ < 0) return false;
    return ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0 || errno == ESRCH;
  }

 private:
  std::mutex mutex_;
  pid_t pid_;
  int pidfd_;
  bool reaped_ = false;
  DWORD exit_code_ = 0;
};

// A program the machine answers, run on a thread of its own so that a large
// answer cannot block the caller on a full pipe. What the thread touches is
// shared with it, so that a terminated process can let its thread finish
// alone.
class SimulatedProcess : public HandleObject {
 public:
  SimulatedProcess(SimulatedProgram program, std::vector<std::string> argv, int out_fd)
      : state_(std::make_shared<State>()) {
    state_->out_fd = out_fd;
    thread_ = std::thread([state = state_, program = std::move(program), argv = std::move(argv)] {
      std::string out;
      const int code = program(argv, out);
      std::lock_guard lock(state->mutex);
      if (state->out_fd >= 0) {
        std::size_t done = 0;
        while (done < out.size()) {
          ssize_t n = ::write(state->out_fd, out.data() + done, out.size() - done);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        ::close(std::exchange(state->out_fd, -1));
      }
      if (!state->done) state->exit_code = static_cast<DWORD>(code);
      state->done = true;
      state->ended.notify_all();
    });
  }
  ~SimulatedProcess() override {
    bool terminated;
    {
      std::lock_guard lock(state_->mutex);
      terminated = state_->terminated;
    }
    if (terminated)
      thread_.detach();  // the program may still run; its end is no one's concern now
    else if (thread_.joinable())
      thread_.join();
  }

  DWORD wait(DWORD timeout_ms) override {
    std::unique_lock lock(state_->mutex);
    if (timeout_ms == INFINITE)
      state_->ended.wait(lock, [&] { return state_->done; });
    else
      state_->ended.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return state_->done; });
    return state_->done ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }
  DWORD exit_code() const {
    std::lock_guard lock(state_->mutex);
    return state_->done ? state_->exit_code : STILL_ACTIVE;
  }
  // The process ends now with `code`; its output pipe closes, whatever the
  // program does from here on.
  void terminate(DWORD code) {
    std::lock_guard lock(state_->mutex);
    if (state_->done) return;
    if (state_->out_fd >= 0) ::close(std::exchange(state_->out_fd, -1));
    state_->exit_code = code;
    state_->done = state_->terminated = true;
    state_->ended.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ended;
    int out_fd = -1;
    DWORD exit_code = 0;
    bool done = false;
    bool terminated = false;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

std::atomic<DWORD> next_simulated_pid{0x40000000u};

// Programs the simulated machine answers itself, unless a registered answer
// takes their place.
SimulatedProgram machine_program(const std::string& key) {
  static const std::map<std::string, SimulatedProgram> builtin = {
      {"ipmiutil", machine::run_simulated_ipmiutil},
      {"cmd", run_simulated_cmd},
      {"diskperf", machine::run_simulated_diskperf},
      {"taskkill", machine::run_simulated_taskkill},
      {"mdadm", linuxfs::run_simulated_mdadm},
      {"dmsetup", linuxfs::run_simulated_dmsetup},
      {"systemctl", linuxfs::run_simulated_systemctl},
  };
  auto it = builtin.find(key);
  if (it == builtin.end()) return {};
  // The Linux programs exist only where the machine has a Linux view; on the
  // Windows side alone they are missing, as on Windows.
  if (linuxfs::is_linux_program(key) && !linuxfs::has_view()) return {};
  return it->second;
}

// "C:\x\y.exe", "C:/x", "\x": a path on the machine's drives.
bool is_windows_path(std::string_view program) {
  bool drive = program.size() >= 2 && std::isalpha(static_cast<unsigned char>(program[0])) &&
               program[1] == ':';
  return drive || program.find('\\') != std::string_view::npos;
}

// The system root a process's environment names (its last KALVO_SYSROOT
// entry), the default one when it names none; nothing when the environment
// cannot be read. One pass over the raw block, as this is asked of every
// process of the host.
std::optional<std::string> environment_sysroot(const char* proc_dir) {
  char path[64];
  std::snprintf(path, sizeof path, "%s/environ", proc_dir);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  thread_local std::string block;
  block.clear();
  char chunk[16384];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    block.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  static constexpr std::string_view kName = "KALVO_SYSROOT=";
  std::string_view root = kDefaultSysroot;
  for (std::size_t at = 0; at < block.size();) {
    std::size_t end = block.find('\0', at);
    if (end == std::string::npos) end = block.size();
    const std::string_view entry(block.data() + at, end - at);
    if (entry.size() > kName.size() && entry.starts_with(kName)) root = entry.substr(kName.size());
    at = end + 1;
  }
  return std::string(root);
}

// A process runs on this machine when the system root in its environment is
// ours (a process without one runs on the default machine). The host's
// processes name few distinct roots: `seen` keeps the answer for each
// spelling met in this snapshot.
bool runs_on_machine(const char* proc_dir, const std::string& own_root, std::map<std::string, bool>& seen) {
  std::optional<std::string> root = environment_sysroot(proc_dir);
  if (!root) return false;
  auto it = seen.find(*root);
  if (it == seen.end()) {
    const bool ours = std::filesystem::path(*root).lexically_normal().string() == own_root;
    it = seen.emplace(std::move(*root), ours).first;
  }
  return it->second;
}

}  // namespace

std::vector<std::string> command_line_to_argv(std::string_view s) {
  std::vector<std::string> argv;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= s.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) {
      if (s[i] == '\\') {
        std::size_t n = 0;
        while (i < s.size() && s[i] == '\\') ++n, ++i;
        if (i < s.size() && s[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2) arg.push_back('"'), ++i;
        } else {
          arg.append(n, '\\');
        }
      } else if (s[i] == '"') {
        if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.push_back(s[i++]);
      }
    }
    argv.push_back(std::move(arg));
  }
  return argv;
}

void register_simulated_program(const std::string& name, SimulatedProgram program) {
  auto& p = programs();
  std::lock_guard lock(p.mutex);
  if (program)
    p.answers[program_key(name)] = std::move(program);
  else
    p.answers.erase(program_key(name));
}

SimulatedProgram find_simulated_program(std::string_view name) {
  const std::string key = program_key(name);
  {
    auto& p = programs();
    std::lock_guard lock(p.mutex);
    auto it = p.answers.find(key);
    if (it != p.answers.end()) return it->second;
  }
  return machine_program(key);
}

bool is_windows_only_program(std::string_view name) {
  static const char* const names[] = {"cmd",   "diskperf", "taskkill", "sc",       "dmsetup",
                                      "mdadm", "systemctl", "netsh",   "pnputil", "ipmiutil"};
  std::string key = program_key(name);
  return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return key == n; });
}

BOOL create_process_a(std::string_view application_name, std::string_view command_line,
                      BOOL /*inherit_handles*/, DWORD /*creation_flags*/,
                      const StartupInfo& startup, ProcessInformation* info) {
  std::vector<std::string> argv = command_line_to_argv(command_line);
  std::string program = application_name.empty() ? (argv.empty() ? "" : argv[0])
                                                 : std::string(application_name);
  if (program.empty()) return fail(ERROR_FILE_NOT_FOUND);
  if (DWORD injected = machine::take_fault("CreateProcessA", command_line)) return fail(injected);

  bool use_std = startup.flags & STARTF_USESTDHANDLES;
  int out_fd = use_std ? fd_of(startup.std_output) : -1;

  SimulatedProgram simulated = find_simulated_program(program);
  if (simulated) {
    int dup_fd = out_fd >= 0 ? ::fcntl(out_fd, F_DUPFD_CLOEXEC, 0) : -1;
    auto process = std::make_shared<SimulatedProcess>(simulated, argv, dup_fd);
    info->process = register_handle(process);
    info->thread = register_handle(std::make_shared<HandleObject>());
    info->process_id = next_simulated_pid++;
    return 1;
  }
  if (is_windows_only_program(program)) return fail(ERROR_FILE_NOT_FOUND);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int in_fd = use_std ? fd_of(startup.std_input) : -1;
  int err_fd = use_std ? fd_of(startup.std_error) : -1;
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  else posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  // A host program gets the default action of SIGPIPE back, which this
  // process ignores (see console.h).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  // As on Windows, the command line is the child's whole argument list.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  int rc;
  if (is_windows_path(program)) {
    // A program named by its Windows path is that file of the machine, never a
    // host program found through PATH.
    auto mapped = map_path(program);
    rc = mapped ? posix_spawn(&pid, mapped->c_str(), &actions, &attributes, cargv.data(), environ)
                : ENOENT;
  } else {
    rc = posix_spawnp(&pid, program.c_str(), &actions, &attributes, cargv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return fail(rc == ENOENT ? ERROR_FILE_NOT_FOUND : error_from_errno(rc));

  info->process = register_handle(std::make_shared<HostProcess>(pid));
  info->thread = register_handle(std::make_shared<HandleObject>());
  info->process_id = static_cast<DWORD>(pid);
  return 1;
}

DWORD wait_for_single_object(HANDLE handle, DWORD timeout_ms) {
  auto object = lookup_handle(handle);
  if (!object) {
    set_last_error(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return object->wait(timeout_ms);
}

BOOL get_exit_code_process(HANDLE handle, DWORD* exit_code) {
  auto object = lookup_handle(handle);
  if (auto host = std::dynamic_pointer_cast<HostProcess>(object)) {
    *exit_code = host->exit_code();
    return 1;
  }
  if (auto sim = std::dynamic_pointer_cast<SimulatedProcess>(object)) {
    *exit_code = sim->exit_code();
    return 1;
  }
  return fail(ERROR_INVALID_HANDLE);
}

BOOL terminate_process(HANDLE handle, DWORD exit_code) {
  auto object = lookup_handle(handle);
  if (auto host = std::dynamic_pointer_cast<HostProcess>(object)) {
    return host->kill() ? 1 : fail(ERROR_ACCESS_DENIED);
  }
  if (auto sim = std::dynamic_pointer_cast<SimulatedProcess>(object)) {
    sim->terminate(exit_code);
    return 1;
  }
  return fail(ERROR_INVALID_HANDLE);
}

DWORD get_current_process_id() { return static_cast<DWORD>(::getpid()); }

bool snapshot_processes(std::vector<ProcessEntry>& out) {
  out.clear();
  if (DWORD injected = machine::take_fault("CreateToolhelp32Snapshot", "")) {
    set_last_error(injected);
    return false;
  }
  DIR* dir = ::opendir("/proc");
  if (!dir) {
    set_last_error(ERROR_ACCESS_DENIED);
    return false;
  }
  const std::string own_root = sysroot().lexically_normal().string();
  std::map<std::string, bool> roots_seen;
  while (dirent* e = ::readdir(dir)) {
    if (!std::all_of(e->d_name, e->d_name + std::strlen(e->d_name),
                     [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::string base = std::string("/proc/") + e->d_name;
    if (!runs_on_machine(base.c_str(), own_root, roots_seen)) continue;
    ProcessEntry entry;
    entry.pid = static_cast<DWORD>(std::stoul(e->d_name));
    std::string name;
    char link[4096];
    ssize_t n = ::readlink((base + "/exe").c_str(), link, sizeof link - 1);
    if (n > 0) {
      link[n] = '\0';
      std::string_view path(link);
      if (path.ends_with(" (deleted)")) path.remove_suffix(10);
      auto slash = path.rfind('/');
      name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    } else {
      std::ifstream comm(base + "/comm");
      std::getline(comm, name);
    }
    if (name.empty()) continue;
    std::ifstream stat(base + "/stat");
    std::string stat_line;
    std::getline(stat, stat_line);
    auto close = stat_line.rfind(')');
    if (close != std::string::npos) {
      unsigned long ppid = 0;
      char state = 0;
      if (std::sscanf(stat_line.c_str() + close + 1, " %c %lu", &state, &ppid) == 2) {
        if (state == 'Z') continue;  // a zombie no longer runs
        entry.parent_pid = static_cast<DWORD>(ppid);
      }
    }
    entry.exe_name = name.find('.') == std::string::npos ? name + ".exe" : name;
    out.push_back(std::move(entry));
  }
  ::closedir(dir);
  return true;
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  snapshot_processes(out);
  return out;
}

}  // namespace kalvo::win

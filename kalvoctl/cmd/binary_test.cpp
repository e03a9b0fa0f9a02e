// The kalvoctl program itself: its exit statuses as the shell sees them, and
// its prompts on a real terminal.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "build_paths.h"
#include "internal/kvapi/testing/test_kalvo_server.h"
#include "kalvoapi/kalvoapi.pb.h"
#include "sysroot.h"
#include "testing/terminal_session.h"

extern char** environ;

namespace kalvoctl::cmd {
namespace {

namespace fs = std::filesystem;

// Runs a program with this process's environment; stdin is `in_fd` or
// nothing, stdout `out_fd` or nothing.
pid_t Spawn(const std::string& program, std::vector<std::string> args, int in_fd = -1, int out_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int ExitStatus(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Kalvoctl(std::vector<std::string> args) {
  return ExitStatus(Spawn(kalvo::testing::build_path("kalvoctl/kalvoctl"), std::move(args)));
}

// A process named kalvo_server.exe on this machine while it lives, so the tool
// goes on to the API (the double of the test).
class ServiceProcess {
 public:
  explicit ServiceProcess(const kalvo::testing::TempSysroot& root) {
    const fs::path service = root.c("Program Files/Morvane/bin/kalvo_server.exe");
    fs::create_directories(service.parent_path());
    fs::copy_file(kalvo::testing::build_path("kalvoctl/kalvoctl_fake_service"), service, fs::copy_options::overwrite_existing);
    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    pid_ = Spawn(service.string(), {"wait"}, pipe_fds[0]);
    ::close(pipe_fds[0]);
    stdin_ = pipe_fds[1];
  }
  ~ServiceProcess() {
    ::close(stdin_);
    EXPECT_EQ(ExitStatus(pid_), 0);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

TEST(KalvoctlProgram, ExitStatuses) {
  kalvo::testing::TempSysroot root;
  testing::TestKalvoServer server;
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(Kalvoctl({"lst", "pd"}), 3);
  EXPECT_EQ(Kalvoctl({"version", "--daemon-port", "0"}), 1);
  EXPECT_EQ(Kalvoctl({"completion"}), 2);
  EXPECT_EQ(Kalvoctl({"create", "bogus"}), 3);
  EXPECT_EQ(Kalvoctl({"list", "pd", "--daemon-port", port}), 9) << "no service process";

  ServiceProcess service(root);
  // DG0 is deleted, DG4 is nowhere: a partial failure, 1001, cut to 8 bits.
  server.Reply("DriveGroupDelete", ::kvapi::DriveGroupDeleteReply());
  EXPECT_EQ(Kalvoctl({"delete", "dg", "0", "4", "--daemon-port", port}), 233);
  server.Fail("Version", grpc::StatusCode::RESOURCE_EXHAUSTED, "out of queue entries");
  EXPECT_EQ(Kalvoctl({"version", "--daemon-port", port}), 8) << "a service's code passes through";
  EXPECT_EQ(server.Methods(), (std::vector<std::string>{"Ping", "DriveGroupDelete", "Ping", "Version"}));
}

// The standard output of kalvoctl with `args` and its exit status.
std::pair<std::string, int> KalvoctlOutput(const std::vector<std::string>& args) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = Spawn(kalvo::testing::build_path("kalvoctl/kalvoctl"), args, -1, fds[1]);
  ::close(fds[1]);
  std::string out;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return {out, ExitStatus(pid)};
}

// A mistyped verb, object or flag is a syntax error a script sees as one
// (`kalvoctl delte vd 0 0 && echo deleted` says nothing), with or without
// JSON asked; the word shell completion runs the tool with still passes.
TEST(KalvoctlProgram, MistypedCommandsExitWithTheSyntaxErrorStatus) {
  kalvo::testing::TempSysroot root;
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"lst", "pd"}, 3},
      {{"delte", "vd", "0", "0"}, 3},
      {{"List", "pd"}, 3},
      {{"--format", "json", "list", "pd"}, 3},
      {{"lst", "pd", "--format", "json"}, 3},
      {{"--verbosity", "list", "pd"}, 3},
      {{"help"}, 3},
      {{"list", "pdx"}, 3},
      {{"list", "pdx", "--format", "json"}, 3},
      {{"list", "pd", "--bogus"}, 3},
      {{"list", "pd", "--bogus", "--format", "json"}, 3},
      {{"__candidates", "lis"}, 0},
      {{}, 0},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const auto [out, status] = KalvoctlOutput(c.args);
    EXPECT_EQ(status, c.status) << out;
    if (std::find(c.args.begin(), c.args.end(), "json") == c.args.end()) continue;
    const nlohmann::json json = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(json.is_object()) << out;
    EXPECT_EQ(json["ErrorCode"], c.status) << out;
  }
  const auto [candidates, status] = KalvoctlOutput({"__candidates", "lis"});
  EXPECT_NE(candidates.find("list"), std::string::npos) << "completion still answers: " << candidates;
}

// `kalvoctl ... | head -0`: the reader of standard output is gone before the
// tool writes. The write fails and is ignored; the exit status stays the
// status code (not 141, the end by SIGPIPE).
TEST(KalvoctlProgram, AClosedPipeOnStandardOutputLeavesTheStatusCode) {
  kalvo::testing::TempSysroot root;
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"list", "pd", "--format", "json"}, 9},  // no service: the JSON object of the failure
      {{"list", "pd", "--format", "json", "--dg-id", "abc"}, 3},
      {{"completion", "bash"}, 0},
  };
  for (const auto& [args, code] : cases) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    const pid_t pid = Spawn(kalvo::testing::build_path("kalvoctl/kalvoctl"), args, -1, fds[1]);
    ::close(fds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_FALSE(WIFSIGNALED(status)) << args[0] << ": ended by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == code) << args[0] << " " << args[1];
  }
}

TEST(KalvoctlProgram, AnAnswerFromDevZeroEndsWithAnErrorInBoundedMemory) {
  kalvo::testing::TempSysroot root;
  testing::TestKalvoServer server;
  ServiceProcess service(root);
  const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(zero, 0);
  const pid_t pid = Spawn(kalvo::testing::build_path("kalvoctl/kalvoctl"),
                          {"delete", "config", "sed", "all", "--daemon-port", std::to_string(server.port())}, zero);
  ::close(zero);
  // It ends on its own; one that reads on is stopped after a generous while.
  int status = 0;
  rusage usage{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pid_t done = 0;
  while ((done = ::wait4(pid, &status, WNOHANG, &usage)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::wait4(pid, &status, 0, &usage);
    FAIL() << "still reading standard input after 20 s, " << usage.ru_maxrss / 1024 << " MiB";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_LT(usage.ru_maxrss, 256 * 1024) << "KiB";
  EXPECT_TRUE(server.RequestsOf<::kvapi::ConfigDeleteRequest>("ConfigDelete").empty());
}

// Runs kalvoctl with `args` on a new pseudo-terminal and answers its prompts in
// order. Gives up after ten seconds.
testing::TerminalRun RunOnTerminal(std::vector<std::string> args,
                                   const std::vector<testing::TypedAnswer>& answers) {
  args.insert(args.begin(), kalvo::testing::build_path("kalvoctl/kalvoctl"));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  winsize size{};
  size.ws_row = 40;
  size.ws_col = 160;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    ::execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  if (pid < 0) return {};
  return testing::DriveTerminal(pid, master, answers);
}

TEST(KalvoctlProgram, TheSedKeyIsTypedUnechoedAndNeverPrintedOrLogged) {
  kalvo::testing::TempSysroot root;
  testing::TestKalvoServer server;
  server.Reply("ConfigEdit", ::kvapi::ConfigEditReply());
  ServiceProcess service(root);
  const std::string key = "Zq7-unechoed-KEY";
  testing::TerminalRun run = RunOnTerminal(
      {"edit", "config", "sed", "nqn.2014-08.org.nvmexpress:uuid:0001", "--daemon-port",
       std::to_string(server.port())},
      {{"Enter Key: ", key + "\r"}});
  EXPECT_EQ(run.code, 0) << run.screen;
  EXPECT_NE(run.screen.find("Edit config successfully."), std::string::npos) << run.screen;
  EXPECT_EQ(run.screen.find(key), std::string::npos) << run.screen;
  auto requests = server.RequestsOf<::kvapi::ConfigEditRequest>("ConfigEdit");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].sed_conf().key_map().at("nqn.2014-08.org.nvmexpress:uuid:0001").range_key().at(0), key);
  const std::string log = kalvo::testing::TempSysroot::read(root.c("Program Files/Morvane/logs/kalvoctl.log"));
  EXPECT_NE(log.find("edit config sed"), std::string::npos) << "the command is logged: " << log;
  EXPECT_EQ(log.find(key), std::string::npos) << log;
}

TEST(KalvoctlProgram, InteractiveCreationAnsweredOnATerminal) {
  kalvo::testing::TempSysroot root;
  testing::TestKalvoServer server;
  ::kvapi::PhysicalDriveListReply pds;
  for (int id : {0, 1, 2, 3}) {
    auto* pd = pds.add_physical_drives();
    pd->set_pd_id(id);
    pd->set_guid("nqn.drive" + std::to_string(id));
  }
  server.Reply("PhysicalDriveList", pds);
  ::kvapi::DriveGroupCreateReply created;
  created.set_dg_id(2);
  server.Reply("DriveGroupCreate", created);
  ServiceProcess service(root);
  // RAID5 by typing its name; the first three drives (toggle, down, ...); yes.
  testing::TerminalRun run = RunOnTerminal({"icreate", "dg", "--daemon-port", std::to_string(server.port())},
                                  {{"Drive group RAID mode:", "raid5\r"},
                                   {"Choose one or more physical drives:", " \x1b[B \x1b[B \r"},
                                   {"Create new drive group now?", "y\r"}});
  EXPECT_EQ(run.code, 0) << run.screen;
  EXPECT_NE(run.screen.find("Icreate drive group DG2 successfully."), std::string::npos) << run.screen;
  auto requests = server.RequestsOf<::kvapi::DriveGroupCreateRequest>("DriveGroupCreate");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].mode(), ::kvapi::DGM_RAID5);
  EXPECT_EQ(std::vector<std::uint32_t>(requests[0].pd_ids().begin(), requests[0].pd_ids().end()),
            (std::vector<std::uint32_t>{0, 1, 2}));
}

// A tmux server of its own (socket in `folder`), so a test reads a real
// terminal's screen as a person sees it: rows, scroll-back and resizes.
class Tmux {
 public:
  explicit Tmux(const fs::path& folder) : socket_((folder / "tmux.sock").string()) {}
  // The server outlives a kill-server now and then (it is no child of this
  // process, so nothing else would end it): it is killed by its pid too.
  ~Tmux() {
    const std::string pid = Run({"display-message", "-p", "#{pid}"});
    Run({"kill-server"});
    if (const long server = std::strtol(pid.c_str(), nullptr, 10); server > 1) ::kill(static_cast<pid_t>(server), SIGKILL);
  }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // tmux with `args`; what it printed.
  std::string Run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"tmux", "-S", socket_, "-f", "/dev/null"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "tmux", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; rc == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    if (rc == 0) ExitStatus(pid);
    return text;
  }

  // The visible rows (`history`: the scroll-back too), trailing blanks cut.
  std::vector<std::string> Screen(bool history = false) const {
    std::vector<std::string> args{"capture-pane", "-p", "-t", "t"};
    if (history) args.insert(args.end(), {"-S", "-"});
    std::istringstream text(Run(args));
    std::vector<std::string> rows;
    for (std::string row; std::getline(text, row);) rows.push_back(row);
    return rows;
  }

  // Waits until `holds` is true of the screen; the last screen either way.
  std::vector<std::string> WaitFor(const std::function<bool(const std::vector<std::string>&)>& holds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> rows = Screen();
    while (!holds(rows) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      rows = Screen();
    }
    return rows;
  }

 private:
  std::string socket_;
};

std::size_t RowsWith(const std::vector<std::string>& rows, const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(rows.begin(), rows.end(), [&](const std::string& r) { return r.find(text) != std::string::npos; }));
}

std::size_t Columns(const std::string& row) {
  return static_cast<std::size_t>(
      std::count_if(row.begin(), row.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string Joined(const std::vector<std::string>& rows) {
  std::string text;
  for (const auto& r : rows) text += r + "\n";
  return text;
}

// Nine NVMe drives described in about 250 characters each, as a fresh
// machine's are, on a terminal of 80 by 24: the question, every option and
// the cursor stay on the screen, key presses leave no copies in the
// scroll-back, and a resize redraws the prompt at the new width.
TEST(KalvoctlProgram, ASelectionOfLongOptionsFitsA24RowTerminal) {
  kalvo::testing::TempSysroot root;
  testing::TestKalvoServer server;
  ::kvapi::NVMeDriveListReply drives;
  for (int i = 1; i <= 9; ++i) {
    auto* d = drives.add_nvme_drives();
    const std::string n = std::to_string(i);
    d->set_dev_path("\\\\?\\drive" + n + "#scsi#disk&ven_nvme&prod_samsung_mzql23t8#5&00004" + n +
                    "&0&000&000001#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
    d->set_nqn("nqn.1994-11.com.samsung:nvme:PM9A3:2.5-inch:S6EUNA0T10000" + n);
    d->set_model("SAMSUNG MZQL23T8HCLS-00A07          ");
    d->set_capacity(4294967296ull);
    d->set_numa_node(i % 2);
  }
  server.Reply("NVMeDriveList", drives);
  ServiceProcess service(root);
  Tmux tmux(root.path());
  tmux.Run({"new-session", "-d", "-s", "t", "-x", "80", "-y", "24", "-e", "KALVO_SYSROOT=" + root.path().string(),
            kalvo::testing::build_path("kalvoctl/kalvoctl") + " icreate pd --daemon-port " +
                std::to_string(server.port()),
            ";", "set-option", "-w", "remain-on-exit", "on"});
  const std::string question = "? Choose one or more NVMe devices:";
  auto whole_prompt = [&](const std::vector<std::string>& rows) {
    if (RowsWith(rows, question) != 1) return false;
    for (int i = 1; i <= 9; ++i)
      if (RowsWith(rows, "drive" + std::to_string(i) + "#") != 1) return false;
    return true;
  };
  std::vector<std::string> rows = tmux.WaitFor(whole_prompt);
  ASSERT_TRUE(whole_prompt(rows)) << Joined(rows);
  for (const std::string& row : rows) EXPECT_LT(Columns(row), 80u) << row;
  EXPECT_EQ(RowsWith(rows, "> [ ] NUMA:1, Device Path:\\\\?\\drive1#"), 1u) << Joined(rows);
  EXPECT_EQ(RowsWith(rows, "\u2026"), 9u) << "each option cut with an ellipsis:\n" << Joined(rows);

  // Down three times and choose: the cursor moves, nothing is added above.
  tmux.Run({"send-keys", "-t", "t", "Down", "Down", "Down", "Space"});
  rows = tmux.WaitFor([](const std::vector<std::string>& r) { return RowsWith(r, "> [x] NUMA:0, Device Path:\\\\?\\drive4#") == 1; });
  ASSERT_EQ(RowsWith(rows, "> [x] NUMA:0, Device Path:\\\\?\\drive4#"), 1u) << Joined(rows);
  EXPECT_TRUE(whole_prompt(rows)) << Joined(rows);
  const std::vector<std::string> history = tmux.Screen(true);
  EXPECT_EQ(RowsWith(history, question), 1u) << "no copies in the scroll-back:\n" << Joined(history);
  EXPECT_EQ(RowsWith(history, "drive2#"), 1u) << Joined(history);

  // Narrower: the prompt is drawn again at 50 columns, once.
  tmux.Run({"resize-window", "-t", "t", "-x", "50", "-y", "24"});
  auto narrow = [&](const std::vector<std::string>& r) {
    return whole_prompt(r) && std::all_of(r.begin(), r.end(), [](const std::string& row) { return Columns(row) < 50; });
  };
  rows = tmux.WaitFor(narrow);
  EXPECT_TRUE(narrow(rows)) << Joined(rows);
  EXPECT_EQ(RowsWith(rows, "> [x]"), 1u) << Joined(rows);
  EXPECT_EQ(RowsWith(rows, "NUMA:"), 9u) << "no stale option rows:\n" << Joined(rows);

  tmux.Run({"send-keys", "-t", "t", "Enter"});
  rows = tmux.WaitFor([](const std::vector<std::string>& r) { return RowsWith(r, "Create new physical drive now?") == 1; });
  ASSERT_EQ(RowsWith(rows, "Create new physical drive now?"), 1u) << Joined(rows);
  tmux.Run({"send-keys", "-t", "t", "n", "Enter"});
  rows = tmux.WaitFor([](const std::vector<std::string>& r) { return RowsWith(r, "operation canceled") == 1; });
  EXPECT_EQ(RowsWith(rows, "Icreate physical drive failed: operation canceled"), 1u) << Joined(rows);
  EXPECT_TRUE(server.RequestsOf<::kvapi::PhysicalDriveCreateRequest>("PhysicalDriveCreate").empty());
}

// The completion script in a real interactive bash: a value given as
// "--daemon-port=P" still reaches the service (bash splits the word at "="),
// and a device path with "&" and "\\" is inserted quoted, so the command gets
// it as one argument.
TEST(KalvoctlProgram, BashCompletesDevicePathsQuotedAfterAnEqualsSignValue) {
  kalvo::testing::TempSysroot root;
  testing::TestKalvoServer server;
  const std::string chosen = "\\\\?\\scsi#disk&ven_nvme&prod_b#5&000042&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  ::kvapi::NVMeDriveListPathReply paths;
  paths.add_nvme_paths("\\\\?\\scsi#disk&ven_nvme&prod_a#5&000041&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  paths.add_nvme_paths(chosen);
  server.Reply("NVMeDriveListPath", paths);
  ServiceProcess service(root);
  Tmux tmux(root.path());
  const std::string tool_folder = fs::path(kalvo::testing::build_path("kalvoctl/kalvoctl")).parent_path().string();
  tmux.Run({"new-session", "-d", "-s", "t", "-x", "200", "-y", "30", "env", "PATH=" + tool_folder + ":/usr/bin:/bin",
            "PS1=$ ", "KALVO_SYSROOT=" + root.path().string(), "bash", "--norc", "--noprofile"});
  auto shows = [&](const std::string& text) {
    return tmux.WaitFor([&](const std::vector<std::string>& rows) { return RowsWith(rows, text) > 0; });
  };
  // The echoed line types "load""ed": only the output row reads "loaded".
  tmux.Run({"send-keys", "-t", "t", "source <(kalvoctl completion bash); echo load\"\"ed", "Enter"});
  ASSERT_EQ(RowsWith(shows("loaded"), "loaded"), 1u);
  tmux.Run({"send-keys", "-t", "t", "kalvoctl create pd --daemon-port=" + std::to_string(server.port()) + " ", "Tab"});
  std::vector<std::string> rows = shows("prod_");
  ASSERT_EQ(RowsWith(rows, "\\\\\\\\\\?\\\\scsi#disk\\&ven_nvme\\&prod_"), 1u)
      << "the common part of both, quoted:\n" << Joined(rows);
  tmux.Run({"send-keys", "-t", "t", "b", "Tab"});
  rows = shows("000042");
  ASSERT_EQ(RowsWith(rows, "prod_b#5\\&000042\\&0#\\{53f56307-b6bf-11d0-94f2-00a0c91efb8b\\}"), 1u) << Joined(rows);
  // The words the command gets: printf in front of the completed line.
  tmux.Run({"send-keys", "-t", "t", "C-a", "printf '[%s]\\n' ", "Enter"});
  rows = shows("[" + chosen + "]");
  EXPECT_EQ(RowsWith(rows, "[" + chosen + "]"), 1u) << Joined(rows);
  EXPECT_EQ(RowsWith(rows, "[--daemon-port=" + std::to_string(server.port()) + "]"), 1u) << Joined(rows);
}

}  // namespace
}  // namespace kalvoctl::cmd

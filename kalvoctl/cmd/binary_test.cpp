// The kalvoctl program itself: its exit statuses as the shell sees them, and
// its prompts on a real terminal.
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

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
  EXPECT_EQ(Kalvoctl({"lst", "pd"}), 0);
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

}  // namespace
}  // namespace kalvoctl::cmd

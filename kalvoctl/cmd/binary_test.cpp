// The kalvoctl program itself: its exit statuses as the shell sees them.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "build_paths.h"
#include "internal/kvapi/testing/test_kalvo_server.h"
#include "sysroot.h"

extern char** environ;

namespace kalvoctl::cmd {
namespace {

namespace fs = std::filesystem;

// Runs a program with this process's environment; stdin is `in_fd` or nothing.
pid_t Spawn(const std::string& program, std::vector<std::string> args, int in_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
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

TEST(KalvoctlProgram, ExitStatuses) {
  kalvo::testing::TempSysroot root;
  testing::TestKalvoServer server;
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(Kalvoctl({"lst", "pd"}), 0);
  EXPECT_EQ(Kalvoctl({"version", "--daemon-port", "0"}), 1);
  EXPECT_EQ(Kalvoctl({"completion"}), 2);
  EXPECT_EQ(Kalvoctl({"create", "bogus"}), 3);
  EXPECT_EQ(Kalvoctl({"list", "pd", "--daemon-port", port}), 9) << "no service process";

  // A process named kalvo_server.exe on this machine, the API in this test.
  const fs::path service = root.c("Program Files/Morvane/bin/kalvo_server.exe");
  fs::create_directories(service.parent_path());
  fs::copy_file(kalvo::testing::build_path("kalvoctl/kalvoctl_fake_service"), service);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  pid_t fake = Spawn(service.string(), {"wait"}, pipe_fds[0]);
  ::close(pipe_fds[0]);
  server.Fail("Version", 1001, "partially failed");
  EXPECT_EQ(Kalvoctl({"version", "--daemon-port", port}), 233) << "1001 cut to 8 bits";
  EXPECT_EQ(server.Methods(), (std::vector<std::string>{"Ping", "Version"}));
  ::close(pipe_fds[1]);
  EXPECT_EQ(ExitStatus(fake), 0);
}

}  // namespace
}  // namespace kalvoctl::cmd

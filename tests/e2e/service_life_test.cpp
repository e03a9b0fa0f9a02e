// The service process's own life on a machine: one service per machine, and
// the console's stop signals end it in order. Debug mode listens on the
// fixed port 50056, so these cases run one at a time (their own program).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "e2e_harness.h"

namespace kalvo::e2e {
namespace {

class ServiceLifeTest : public E2eTest {
 protected:
  ServiceLifeTest() : E2eTest(6, "128M") {}

  // A RAID 5 and a RAID 1 group with one virtual drive each, settled; the
  // virtual drives' disks.
  std::vector<std::string> build_groups() {
    create_pds(5);
    ctl_ok({"create", "drive_group", "RAID5", "0-2", "-q"});
    ctl_ok({"create", "drive_group", "RAID1", "3-4", "-q"});
    ctl_ok({"create", "virtual_drive", "0", "32MB"});
    ctl_ok({"create", "virtual_drive", "1", "32MB"});
    wait_until_groups_settle();
    std::vector<std::string> disks;
    const nlohmann::json vds = ctl_json({"list", "virtual_drive"});
    EXPECT_EQ(vds["Result"].size(), 2u) << vds.dump();
    for (const nlohmann::json& vd : vds["Result"])
      disks.push_back(disk_of(vd["DevPath"].get<std::string>()));
    return disks;
  }

  std::string log() const {
    return testing::TempSysroot::read(sysroot_.c("Program Files/Morvane/logs/kalvo_server.log"));
  }
};

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string data(n, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  return data;
}

// A second service on a machine that runs one exits at once, says why, and
// leaves the first one's groups, lists and bytes as they were.
TEST_F(ServiceLifeTest, ASecondServiceOnTheMachineExitsAndChangesNothing) {
  start_service();
  const std::vector<std::string> disks = build_groups();
  ASSERT_EQ(disks.size(), 2u);
  std::vector<std::string> data;
  for (std::size_t i = 0; i < disks.size(); ++i) {
    data.push_back(random_bytes(1 << 20, static_cast<unsigned>(i + 1)));
    disk_write(disks[i], 8192, data[i]);
  }
  const nlohmann::json before = all_lists();
  const std::size_t log_before = log().size();

  testing::ProgramOptions options;
  options.env = {kTimeScale};
  const ProgramResult second = testing::run_program({program("kalvo_server.exe"), "debug"}, options);
  EXPECT_FALSE(second.timed_out) << "the second service kept running";
  EXPECT_EQ(second.status, 240) << second.out << second.err;  // -16
  EXPECT_NE(second.err.find("Another kalvo_server is already running on this machine"), std::string::npos)
      << second.err;
  const std::string tail = log().substr(log_before);
  EXPECT_NE(tail.find("Another kalvo_server is already running on this machine"), std::string::npos) << tail;
  EXPECT_EQ(tail.find("from a run that did not stop"), std::string::npos) << tail;
  EXPECT_EQ(tail.find("Kalvo Server starting"), std::string::npos) << "the second one opened nothing\n" << tail;

  // A second one launched as the service manager launches the service fails
  // as well: its exit status says so.
  testing::ProgramOptions as_service = options;
  as_service.env.push_back("KALVO_SCM_SERVICE=KalvoServer");
  const ProgramResult second_service =
      testing::run_program({program("kalvo_server.exe"), "-p", std::to_string(free_loopback_port())}, as_service);
  EXPECT_FALSE(second_service.timed_out) << "the second service kept running";
  EXPECT_EQ(second_service.status, 1) << second_service.out << second_service.err;

  EXPECT_TRUE(service_ready());
  EXPECT_EQ(all_lists(), before);
  for (std::size_t i = 0; i < disks.size(); ++i)
    EXPECT_TRUE(disk_read(disks[i], 8192, data[i].size()) == data[i]) << "the bytes of " << disks[i] << " changed";
  stop_service();
  start_service();
  EXPECT_EQ(ctl_json({"list", "drive_group"})["Result"], before["drive_group"]) << "both groups come back as they were";
}

// A service-mode run refused because another service holds the machine
// (here one in debug mode) ends the process with a failure, not with 0.
TEST_F(ServiceLifeTest, ARefusedServiceModeRunExitsWithAFailure) {
  const int pid = start_debug_service();
  testing::ProgramOptions options;
  options.env = {kTimeScale, "KALVO_SCM_SERVICE=KalvoServer"};
  const ProgramResult second =
      testing::run_program({program("kalvo_server.exe"), "-p", std::to_string(free_loopback_port())}, options);
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_FALSE(second.timed_out) << "the second service kept running";
  EXPECT_EQ(second.status, 1) << second.out << second.err;
  EXPECT_NE(second.err.find("Another kalvo_server is already running on this machine"), std::string::npos)
      << second.err;
}

// The console's shutdown (SIGTERM) and close (SIGHUP) stop a debug-mode
// service as Ctrl+C does: status 0, the groups stopped clean in the driver
// and stored clean, so the next start resynchronises nothing.
TEST_F(ServiceLifeTest, SigtermAndSighupStopDebugModeInOrder) {
  bool built = false;
  for (const int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    const int pid = start_debug_service();
    struct Reaper {
      int pid;
      bool reaped = false;
      ~Reaper() {
        if (!reaped && pid > 0) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, nullptr, 0);
        }
      }
    } reaper{pid};
    if (!built) {
      create_pds(3);
      ctl_ok({"create", "drive_group", "RAID1", "0-1", "-q"});
      ctl_ok({"create", "virtual_drive", "0", "32MB"});
      wait_until_groups_settle();
      built = true;
    } else {
      const nlohmann::json dgs = ctl_json({"list", "drive_group"});
      ASSERT_EQ(dgs["Result"].size(), 1u);
      EXPECT_EQ(dgs["Result"][0]["State"], "OPTIMAL") << "stored clean: nothing to resynchronise";
    }
    const std::size_t log_before = log().size();
    ASSERT_EQ(::kill(pid, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    reaper.reaped = true;
    ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string tail = log().substr(log_before);
    EXPECT_NE(tail.find("Shutting down..."), std::string::npos) << tail;
    EXPECT_NE(tail.find("gpu thread: exited"), std::string::npos) << tail;
  }
  start_service();
  const nlohmann::json dgs = ctl_json({"list", "drive_group"});
  ASSERT_EQ(dgs["Result"].size(), 1u);
  EXPECT_EQ(dgs["Result"][0]["State"], "OPTIMAL");
}

}  // namespace
}  // namespace kalvo::e2e

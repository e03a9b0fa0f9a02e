// How a service under the service manager ends on a bad day: the system's stop
// signals stop it in order. The service runs as a child of the test, so its
// end is seen.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_harness.h"

namespace kalvo::e2e {
namespace {

class ServiceStopTest : public E2eTest {
 protected:
  ServiceStopTest() : E2eTest(3, "128M") {}

  void TearDown() override {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    E2eTest::TearDown();
  }

  // The service as a child, with a RAID 1 group whose kernels run.
  void start_with_group() {
    pid_ = start_service_child();
    create_pds(2);
    ctl_ok({"create", "drive_group", "RAID1", "0-1", "-q"});
    wait_until_groups_settle();
  }

  // True once the child has ended; its wait status in `status_`.
  bool ended() {
    if (reaped_) return true;
    reaped_ = ::waitpid(pid_, &status_, WNOHANG) == pid_;
    return reaped_;
  }
  void wait_for_end(std::chrono::seconds limit = std::chrono::seconds(60)) {
    wait_for("the service process to end", [&] { return ended(); }, limit);
  }

  std::string log() const {
    return testing::TempSysroot::read(sysroot_.c("Program Files/Morvane/logs/kalvo_server.log"));
  }
  void wait_for_log(const std::string& text) {
    wait_for("\"" + text + "\" in the log", [&] { return log().find(text) != std::string::npos; });
  }
  // The finished diagnostic reports in the log folder.
  std::vector<std::string> diag_reports() const {
    std::vector<std::string> reports;
    for (const auto& entry : std::filesystem::directory_iterator(sysroot_.c("Program Files/Morvane/logs"))) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("diagReport-") && name.find(".tmp") == std::string::npos) reports.push_back(name);
    }
    return reports;
  }
  // The last status report the service made.
  std::string last_report() {
    const std::string text = sim({"service", "status"}).out;
    const std::size_t last = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
    return text.substr(last == std::string::npos ? 0 : last + 1);
  }

  int pid_ = 0;
  int status_ = 0;
  bool reaped_ = false;
};

// The system's shutdown (SIGTERM) and a hang-up (SIGHUP) stop a service as the
// stop control does: a virtual-drive create whose save is held when the signal
// comes finishes and is stored, the manager sees STOPPED, and the next start
// finds the group stored clean.
class ServiceSignalTest : public ServiceStopTest, public ::testing::WithParamInterface<int> {};

TEST_P(ServiceSignalTest, StopsInOrderAndKeepsTheHeldChange) {
  start_with_group();
  hold_call("MoveFileExA", "kalvo.conf");
  auto created = std::async(std::launch::async, [&] { return ctl({"create", "virtual_drive", "0", "4MB"}); });
  wait_until_held("MoveFileExA", "kalvo.conf");
  ASSERT_EQ(::kill(pid_, GetParam()), 0);
  // Taken by the service (it waits for the request that holds it), or the
  // end of the process.
  wait_for("the signal to be taken",
           [&] { return ended() || log().find("Service stop requested by the system") != std::string::npos; });
  sim({"fault", "clear"});
  const ProgramResult answer = created.get();
  EXPECT_EQ(answer.status, 0) << answer.out << answer.err;
  wait_for_end();
  ASSERT_TRUE(WIFEXITED(status_)) << "ended by signal " << (WIFSIGNALED(status_) ? WTERMSIG(status_) : 0);
  EXPECT_EQ(WEXITSTATUS(status_), 0);
  const std::string report = last_report();
  EXPECT_TRUE(report.starts_with("STOPPED ")) << report;
  EXPECT_NE(report.find(" exit_code=0 "), std::string::npos) << report;

  start_service();
  EXPECT_EQ(ctl_json({"list", "virtual_drive"})["Result"].size(), 1u) << "the held create was stored";
  const nlohmann::json dgs = ctl_json({"list", "drive_group"})["Result"];
  ASSERT_EQ(dgs.size(), 1u);
  EXPECT_EQ(dgs[0]["State"], "OPTIMAL") << "stopped clean: nothing to resynchronise";
}

INSTANTIATE_TEST_SUITE_P(StopSignals, ServiceSignalTest, ::testing::Values(SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGTERM ? "Sigterm" : "Sighup");
                         });

}  // namespace
}  // namespace kalvo::e2e

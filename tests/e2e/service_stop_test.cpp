// How a service under the service manager ends on a bad day: the system's stop
// signals stop it in order, and a GPU assertion that comes while a stop runs
// ends the process with status 1 after the run's diagnostic report is written
// whole. The service runs as a child of the test, so its end is seen.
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

// The version request, which the kernel driver answers.
constexpr const char* kDriverVersionCall = "DeviceIoControl:0x42460";
// A diagnostic report compresses 134 MiB of GPU pools: seconds, far more under
// a sanitizer.
constexpr std::chrono::seconds kReportLimit{180};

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
  // The ended process exited, not by a signal, with `status`.
  void expect_exit_status(int status) {
    ASSERT_TRUE(WIFEXITED(status_)) << "ended by signal " << (WIFSIGNALED(status_) ? WTERMSIG(status_) : 0);
    EXPECT_EQ(WEXITSTATUS(status_), status);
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
  ASSERT_NO_FATAL_FAILURE(expect_exit_status(0));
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

// The GPU asserts inside the stop, after the stop looked for an assertion: the
// gpu thread is held in its monitoring (an NVML call that does not answer)
// while the stop ends the worker, and the assertion comes then. The stop does
// not wait for the parked gpu thread: the process ends with status 1, and
// the report the worker can no longer write is written.
TEST_F(ServiceStopTest, AnAssertionInsideTheStopEndsTheProcessWithItsReport) {
  start_with_group();
  hold_call("nvmlDeviceGetClockInfo", "");
  wait_until_held("nvmlDeviceGetClockInfo", "");
  auto stopped = std::async(std::launch::async, [&] { return sim({"service", "stop"}, true); });
  wait_for_log("Service: stopping the worker and gpu threads");
  sim({"gpu-report", "--assert", "stop test assertion"});
  wait_for("the kernels to take the assertion",
           [&] { return sim({"gpu-report"}).out.find("assert") == std::string::npos; });
  sim({"fault", "clear"});
  wait_for_end(kReportLimit);
  stopped.get();
  ASSERT_NO_FATAL_FAILURE(expect_exit_status(1));
  EXPECT_EQ(diag_reports().size(), 1u);
  EXPECT_NE(log().find("GPU Asserted: Force shutdown required."), std::string::npos);
}

// The GPU asserts after the stop was accepted and before the service object's
// shutdown (the stop waits for a version request the driver holds). The worker
// begins the report and is held in its last write while the host reaches the
// forced exit: the exit waits for the report, then ends with status 1.
TEST_F(ServiceStopTest, AForcedExitWaitsForTheReportTheWorkerBegan) {
  start_with_group();
  hold_call(kDriverVersionCall, "");
  auto version = std::async(std::launch::async, [&] { return ctl({"version"}); });
  wait_until_held(kDriverVersionCall, "");
  auto stopped = std::async(std::launch::async, [&] { return sim({"service", "stop"}, true); });
  wait_for("the stop to be accepted",
           [&] { return sim({"service", "status"}).out.find("STOP_PENDING") != std::string::npos; });
  hold_call("MoveFileExA", "diagReport");
  sim({"gpu-report", "--assert", "stop test assertion"});
  // The worker compresses 134 MiB of pools first.
  wait_until_held("MoveFileExA", "diagReport", kReportLimit);
  sim({"fault", "remove", kDriverVersionCall, "--match", ""});
  version.get();
  wait_for_log("GPU asserted: the service object is kept until the process ends");
  EXPECT_FALSE(ended()) << "the process left while its report was being written";
  sim({"fault", "clear"});
  wait_for_end(kReportLimit);
  stopped.get();
  ASSERT_NO_FATAL_FAILURE(expect_exit_status(1));
  EXPECT_EQ(diag_reports().size(), 1u);
  EXPECT_NE(log().find("Diagnostic report created"), std::string::npos);
}

}  // namespace
}  // namespace kalvo::e2e

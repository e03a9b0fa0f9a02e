/*
 * Checks os_exec against real host programs and simulated ones registered by name, then the path
 * and handle helpers. The cases cover large output, exit statuses, failed launches, the deadline
 * and NUL bytes in the output. Registered programs and the time scale outlive a single test, so
 * the tests that change them put them back at their end.
 */
#include "device/os_util.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "log_capture.h"
#include "win/file.h"
#include "win/process.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;

TEST(OsExec, CollectsLargeOutputWithoutBlocking) {
  std::string out;
  ASSERT_EQ(os_exec("head -c 100000 /dev/zero", out), 0);
  EXPECT_EQ(out.size(), 0u) << "NUL bytes end each chunk's text";
  // The numbers and their newlines come to 108894 bytes, far more than one 64-byte read, so the
  // command can finish only if the output is drained while it runs.
  ASSERT_EQ(os_exec("seq 1 20000", out), 0);
  EXPECT_GT(out.size(), 100000u);
  EXPECT_EQ(out.substr(0, 4), "1\n2\n");
  EXPECT_EQ(out.substr(out.size() - 6), "20000\n");
}

TEST(OsExec, AFailingCommandStillSucceedsWithItsOutputAndExitStatus) {
  std::string out;
  EXPECT_EQ(os_exec("sh -c \"echo partial; exit 3\"", out), 0);
  EXPECT_EQ(out, "partial\n");
  win::DWORD code = 0;
  EXPECT_EQ(os_exec("sh -c \"echo partial; exit 3\"", out, &code), 0);
  EXPECT_EQ(code, 3u);
  // The simulated program sets its exit status by its return value, which shows that the status
  // passes through os_exec for this kind of program as well.
  win::register_simulated_program("kalvo-test-exit", [](const std::vector<std::string>&, std::string& o) {
    o = "x";
    return 193;
  });
  EXPECT_EQ(os_exec("kalvo-test-exit", out, &code), 0);
  EXPECT_EQ(code, 193u);
  win::register_simulated_program("kalvo-test-exit", {});
}

TEST(OsExec, AMissingCommandCannotBeLaunched) {
  LogCapture log;
  std::string out = "unchanged";
  EXPECT_EQ(os_exec("kalvo-no-such-command --x", out), -40);
  EXPECT_TRUE(log.contains(spdlog::level::debug, "os_exec (kalvo-no-such-command --x)"));
  // Error 2 is Windows' "file not found". The command line itself is expected in the debug
  // message, not in this one.
  EXPECT_TRUE(log.contains(spdlog::level::err, "os_exec launch failed. (2)"));
  // Windows has no dmsetup: the stripe-cache commands fail to launch.
  EXPECT_EQ(os_exec("dmsetup create cache0", out), -40);
}

// A command that never ends is killed at the deadline (machine time, sped up
// here), both a host program and one the machine answers.
TEST(OsExec, ACommandStillRunningAtTheDeadlineIsKilled) {
  const double scale = platform::time_scale();
  platform::set_time_scale(0.001);  // the 30 s deadline passes in 30 ms
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
  };
  // The handler holds its own reference to the gate, so the mutex and condition stay alive for as
  // long as the handler does, even if it is still waiting when os_exec has returned.
  auto gate = std::make_shared<Gate>();
  win::register_simulated_program("kalvo-test-hang", [gate](const std::vector<std::string>&, std::string& o) {
    std::unique_lock lock(gate->m);
    gate->cv.wait(lock, [&] { return gate->open; });
    o = "late";
    return 0;
  });
  for (const char* command : {"sleep 600", "kalvo-test-hang"}) {
    SCOPED_TRACE(command);
    LogCapture log;
    std::string out;
    win::DWORD code = 0;
    // This is the real clock, not the scaled one: the 10 second bound shows that the command was
    // killed and that nobody sat out its 600 seconds.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(os_exec(command, out, &code), -110);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_NE(code, win::STILL_ACTIVE);
    // The gate stays closed through both runs, so "late" cannot have been written before the kill.
    EXPECT_EQ(out, "");
    EXPECT_TRUE(log.contains(spdlog::level::err, std::string("os_exec (") + command + ") did not end within 30000 ms"))
        << log.dump();
  }
  {
    // Lets a handler that still waits for the gate return, now that both runs are over. The checks
    // above are EXPECTs, which do not leave the test, so this and the restoring of the time scale
    // are reached even when one fails.
    std::lock_guard lock(gate->m);
    gate->open = true;
  }
  gate->cv.notify_all();
  win::register_simulated_program("kalvo-test-hang", {});
  platform::set_time_scale(scale);
}

TEST(OsExec, SimulatedProgramOutputIsCutAtNulPerChunk) {
  win::register_simulated_program("kalvo-test-prog", [](const std::vector<std::string>&, std::string& out) {
    // The length of 10 is given because the NUL would otherwise end the literal. The output is 10
    // + 60 + 4 = 74 bytes: the first chunk takes the 10 and 54 x's, the second the last 6 x's and
    // "tail".
    out = std::string("abc\0hidden", 10) + std::string(60, 'x') + "tail";
    return 0;
  });
  std::string out;
  ASSERT_EQ(os_exec("kalvo-test-prog", out), 0);
  // First 64-byte chunk: "abc" then NUL; second chunk starts 54 x's later.
  EXPECT_EQ(out, "abc" + std::string(6, 'x') + "tail");
  win::register_simulated_program("kalvo-test-prog", {});
}

TEST(OsUtil, DeviceInterfacePathNeedsAllFourCharacters) {
  const std::pair<const char*, bool> cases[] = {
      {"\\\\?\\pci#ven_144d", true}, {"\\\\?\\", true},       {"\\\\?", false},
      {"\\\\.\\PhysicalDrive0", false}, {"nqn.2014-08.org", false}, {"", false},
  };
  for (auto [text, want] : cases) EXPECT_EQ(is_device_interface_path(text), want) << text;
}

TEST(OsUtil, CloseHandleIfValidClosesOnceAndMarksInvalid) {
  win::HANDLE r, w;
  ASSERT_TRUE(win::create_pipe(&r, &w));
  // Counted with both pipe ends open, so closing one must lower it by exactly one, and the
  // repeated close and the null handle must leave it there.
  const std::size_t open = win::open_handle_count();
  close_handle_if_valid(r);
  EXPECT_EQ(r, win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::open_handle_count(), open - 1);
  close_handle_if_valid(r);
  win::HANDLE zero = nullptr;
  close_handle_if_valid(zero);
  EXPECT_EQ(zero, win::INVALID_HANDLE_VALUE);
  EXPECT_EQ(win::open_handle_count(), open - 1);
  close_handle_if_valid(w);
}

}  // namespace
}  // namespace kalvo

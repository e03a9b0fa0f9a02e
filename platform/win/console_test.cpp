// Console signals become console control events; standard handles swap
// without touching the process's descriptors.
#include "win/console.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "sysroot.h"
#include "win/file.h"

namespace kalvo::win {
namespace {

// Atomic because the handlers write them on the signal thread while the test reads them. No
// control event has the value -1, so it marks "not called yet".
std::atomic<int> g_first{-1}, g_second{-1};

// Wakes the waiting test, and returning 1 keeps the signal from ending the test process.
BOOL first_handler(DWORD type) {
  g_first = static_cast<int>(type);
  g_first.notify_all();
  return 1;
}
BOOL declining_handler(DWORD type) {
  g_second = static_cast<int>(type);
  return 0;
}

TEST(ConsoleTest, SignalsReachTheHandlersLastRegisteredFirst) {
  ASSERT_TRUE(set_console_ctrl_handler(first_handler, 1));
  ASSERT_TRUE(set_console_ctrl_handler(declining_handler, 1));
  EXPECT_FALSE(set_console_ctrl_handler(nullptr, 1));
  const std::pair<int, DWORD> cases[] = {{SIGINT, CTRL_C_EVENT},
                                         {SIGQUIT, CTRL_BREAK_EVENT},
                                         {SIGHUP, CTRL_CLOSE_EVENT},
                                         {SIGTERM, CTRL_SHUTDOWN_EVENT}};
  for (auto [sig, type] : cases) {
    // Reset before the signal is sent, so the wait returns only for this case's event. The
    // declining handler runs first, so g_second is already written once g_first changes.
    g_first = -1;
    ::kill(::getpid(), sig);
    g_first.wait(-1);
    EXPECT_EQ(g_first, static_cast<int>(type)) << sig;
    EXPECT_EQ(g_second, static_cast<int>(type)) << "asked first, declined";
  }
  // Both handlers are removed again, since the list is shared by the whole process; the repeated
  // removal must fail.
  EXPECT_TRUE(set_console_ctrl_handler(declining_handler, 0));
  EXPECT_FALSE(set_console_ctrl_handler(declining_handler, 0));
  EXPECT_TRUE(set_console_ctrl_handler(first_handler, 0));
}

TEST(ConsoleTest, NoHandlerEndsTheProcessAsTheSignalDoes) {
  // A fresh process: the signal thread starts when the program loads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // pause keeps the child alive until its signal thread acts. The check requires death by SIGINT
  // itself, so an ordinary exit with 130 would not pass.
  EXPECT_EXIT(::kill(::getpid(), SIGINT); pause(), ::testing::KilledBySignal(SIGINT), "");
}

class StdHandleTest : public kalvo::testing::SysrootTest {};

TEST_F(StdHandleTest, ARedirectedOutputHandleWritesToItsFile) {
  HANDLE original = get_std_handle(STD_OUTPUT_HANDLE);
  ASSERT_NE(original, nullptr);
  EXPECT_EQ(get_std_handle(STD_OUTPUT_HANDLE), original) << "one handle per stream";
  HANDLE file = create_file_a("C:\\out.log", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS, 0);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(set_std_handle(STD_OUTPUT_HANDLE, file));
  DWORD n = 0;
  ASSERT_TRUE(write_file(get_std_handle(STD_OUTPUT_HANDLE), "line\n", 5, &n));
  EXPECT_EQ(kalvo::testing::TempSysroot::read(sysroot_.c("out.log")), "line\n");
  EXPECT_EQ(get_std_handle(12345), INVALID_HANDLE_VALUE);
  // The original is put back before the file is closed, so the slot never holds a closed handle.
  set_std_handle(STD_OUTPUT_HANDLE, original);
  close_handle(file);
}

}  // namespace
}  // namespace kalvo::win

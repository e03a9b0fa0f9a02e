/*
 * Checks the order, the emptying and the locking of ShutdownCleaner, then the process-wide list
 * that ProcessGlobals sets up. Callbacks append to a string that outlives the cleaner, so the text
 * shows both which ones ran and in what order, including those run by a destructor.
 */
#include "common/shutdown_cleaner.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/process_globals.h"
#include "eventually.h"

namespace kalvo {
namespace {

TEST(ShutdownCleaner, RunsLastAddedFirstAndEmpties) {
  std::string order;
  ShutdownCleaner c;
  c.add([&] { order += "A"; });
  c.add([&] { order += "B"; });
  c.add([&] { order += "C"; });
  c.run();
  EXPECT_EQ(order, "CBA");
  // The first run swapped the list out, so a second one finds nothing to call.
  c.run();
  EXPECT_EQ(order, "CBA");
}

TEST(ShutdownCleaner, DestructionRunsWhatIsLeftAndDismissDropsIt) {
  std::string order;
  {
    ShutdownCleaner c;
    c.add([&] { order += "1"; });
    c.add([&] { order += "2"; });
  }
  EXPECT_EQ(order, "21");
  {
    ShutdownCleaner c;
    c.add([&] { order += "x"; });
    c.dismiss();
  }
  EXPECT_EQ(order, "21");
}

TEST(ShutdownCleaner, ScopeGuardUndoesOnlyOnFailure) {
  auto start = [](bool fail, std::string& log) {
    // The order of these two matters: guard is destroyed first, so its callback still finds
    // undo_steps alive.
    ShutdownCleaner undo_steps;
    ShutdownCleaner guard;
    guard.add([&] { undo_steps.run(); });
    log += "step1 ";
    undo_steps.add([&] { log += "undo1 "; });
    log += "step2 ";
    undo_steps.add([&] { log += "undo2 "; });
    if (fail) return -5;
    // Both lists must be dropped on success. With only guard dismissed, the destructor of
    // undo_steps would still undo the two steps.
    guard.dismiss();
    undo_steps.dismiss();
    return 0;
  };
  std::string ok_log, fail_log;
  EXPECT_EQ(start(false, ok_log), 0);
  EXPECT_EQ(ok_log, "step1 step2 ");
  EXPECT_EQ(start(true, fail_log), -5);
  EXPECT_EQ(fail_log, "step1 step2 undo2 undo1 ");
}

// A reset may wait on a thread that registers with the same cleaner (a
// singleton made under its own lock registers its reset while holding it): the
// callbacks run without the cleaner locked, so that registration goes through.
TEST(ShutdownCleaner, ACallbackDoesNotHoldUpARegistration) {
  ShutdownCleaner c;
  std::atomic<bool> added{false};
  bool seen = false;
  std::thread registering;
  c.add([&] {
    registering = std::thread([&] {
      c.add([] {});
      added = true;
    });
    // The callback stays inside run() until the other thread's add() is through. If run() kept the
    // mutex, add() would block, and this wait would end after 5 seconds with false instead of
    // hanging the test.
    seen = testing::eventually([&] { return added.load(); }, std::chrono::seconds(5));
  });
  c.run();
  // Joined before the locals it refers to go away; the empty callback it added is called later by
  // the destructor of c.
  registering.join();
  EXPECT_TRUE(seen) << "the registration waited for the running callback";
}

TEST(ProcessGlobals, SingletonResetsRunLastMadeFirstThenTheCleanerIsForgotten) {
  std::string order;
  {
    ProcessGlobals globals;
    ASSERT_NE(process_cleaner(), nullptr);
    add_singleton_reset([&] { order += "config "; });
    add_singleton_reset([&] { order += "events "; });
  }
  EXPECT_EQ(order, "events config ");
  EXPECT_EQ(process_cleaner(), nullptr);
  add_singleton_reset([&] { order += "late "; });  // no cleaner: nothing to register with
  EXPECT_EQ(order, "events config ");
}

}  // namespace
}  // namespace kalvo

#include "bus/bus.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "eventually.h"
#include "kdriver/dma_arena.h"

namespace kalvo::platform::bus {
namespace {

// A poller's wait for work on `line`: it polls, and nothing but the line's
// next activity ends it.
bool poll_for_work(const Line& line, std::uint64_t seen) {
  return idle_until_activity(line, seen, std::chrono::hours(1), Wake::work, std::chrono::hours(1));
}

// A child process that polls `line` until it is killed; -1 when it could not
// be forked.
pid_t fork_poller(const Line& line, std::uint64_t seen) {
  const pid_t child = ::fork();
  if (child == 0) {
    poll_for_work(line, seen);
    ::_exit(0);
  }
  return child;
}

void kill_and_reap(pid_t child) {
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}

// Hardware idling for a doorbell waits in real time and leaves the machine's
// clock alone, however far a test speeds that clock up.
TEST(Bus, AnIdleWaitLastsRealTimeAndMovesNoMachineTime) {
  const double saved = time_scale();
  set_time_scale(0);
  const auto real_start = std::chrono::steady_clock::now();
  const auto machine_start = steady_now();
  EXPECT_FALSE(idle_until_activity(activity(), std::chrono::milliseconds(50)));
  const auto real = std::chrono::steady_clock::now() - real_start;
  const auto machine = steady_now() - machine_start;
  EXPECT_GE(real, std::chrono::milliseconds(50));
  EXPECT_LT(machine - real, std::chrono::milliseconds(10)) << "the idle wait moved the machine clock on";
  set_time_scale(saved);
}

TEST(Bus, AnIdleWaitEndsAtTheNextActivityAndNotBeforeIt) {
  const std::uint64_t before = activity();
  signal();
  EXPECT_TRUE(idle_until_activity(before, std::chrono::hours(1))) << "activity since `seen` ends it at once";
  const std::uint64_t seen = activity();
  auto waiting = std::async(std::launch::async, [seen] { return idle_until_activity(seen, std::chrono::hours(1)); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  std::uint32_t doorbell = 0;
  write_doorbell(&doorbell, 7);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the doorbell did not wake it";
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(doorbell, 7u);
}

// A doorbell rung by another process of the machine (here a forked one)
// wakes an agent idling in this one at once.
TEST(Bus, ADoorbellRungInAnotherProcessWakesAnIdleAgent) {
  const std::uint64_t seen = activity();
  auto waiting = std::async(std::launch::async, [seen] { return idle_until_activity(seen, std::chrono::hours(1)); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  const pid_t child = ::fork();
  if (child == 0) {
    std::uint32_t doorbell = 0;
    write_doorbell(&doorbell, 1);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  const bool woken = waiting.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!woken) signal();  // let the waiter end before the test does
  EXPECT_TRUE(woken) << "the other process's doorbell did not wake the agent";
  EXPECT_TRUE(waiting.get());
}

// A doorbell moves the line of the agent whose page holds it, and no other
// agent's: a controller's register space or forwarded doorbell page, a drive
// group's doorbell page (the GPU's); a doorbell elsewhere moves every line.
TEST(Bus, ADoorbellMovesTheLineOfTheAgentThatServesItsPage) {
  auto doorbell_at = [](std::uint64_t physical) {
    return reinterpret_cast<std::uint32_t*>(kdriver::host_address(physical, 4096)) + 6;
  };
  struct Case {
    const char* what;
    std::uint32_t* doorbell;
    Line line;
  };
  const Case cases[] = {
      {"controller 3's registers", doorbell_at(kdriver::register_space_address(3) + 4096), controller_line(3)},
      {"controller 31's registers", doorbell_at(kdriver::register_space_address(31) + 4096), controller_line(31)},
      {"controller 5's forwarded page", doorbell_at(kdriver::prealloc_address(kdriver::kPdDoorbellEntry + 5)),
       controller_line(5)},
      {"drive group 2's page", doorbell_at(kdriver::prealloc_address(kdriver::kDgDoorbellEntry + 2)), gpu_line()},
  };
  const Line lines[] = {host_line(), gpu_line(), controller_line(3), controller_line(4), controller_line(5),
                        controller_line(31)};
  for (const Case& c : cases) {
    ASSERT_NE(c.doorbell, nullptr) << c.what;
    std::uint64_t before[std::size(lines)];
    for (std::size_t i = 0; i < std::size(lines); ++i) before[i] = activity(lines[i]);
    const std::uint64_t all = activity();
    write_doorbell(c.doorbell, 9);
    EXPECT_EQ(*c.doorbell, 9u) << c.what;
    EXPECT_NE(activity(), all) << c.what << ": the machine-wide counter stayed";
    for (std::size_t i = 0; i < std::size(lines); ++i)
      EXPECT_EQ(activity(lines[i]) != before[i], lines[i] == c.line)
          << c.what << ": line " << static_cast<std::uint32_t>(lines[i]);
  }
  std::uint32_t elsewhere = 0;
  std::uint64_t before[std::size(lines)];
  for (std::size_t i = 0; i < std::size(lines); ++i) before[i] = activity(lines[i]);
  write_doorbell(&elsewhere, 1);
  for (std::size_t i = 0; i < std::size(lines); ++i) EXPECT_NE(activity(lines[i]), before[i]) << "a doorbell elsewhere";
}

// An agent idling on its line wakes for a doorbell of its page, rung in this
// process or another, and for a signal of every line.
TEST(Bus, AnAgentIdlingOnItsLineWakesForItsDoorbellAndForEverySignal) {
  auto* doorbell =
      reinterpret_cast<std::uint32_t*>(kdriver::host_address(kdriver::register_space_address(7) + 4096, 4096));
  ASSERT_NE(doorbell, nullptr);
  auto idle = [](Line line) {
    const std::uint64_t seen = activity(line);
    return std::async(std::launch::async, [line, seen] { return idle_until_activity(line, seen, std::chrono::hours(1)); });
  };
  auto waiting = idle(controller_line(7));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  const pid_t child = ::fork();
  if (child == 0) {
    write_doorbell(doorbell + 2, 1);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  bool woken = waiting.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!woken) signal();
  EXPECT_TRUE(woken) << "the doorbell rung in another process did not wake the controller";
  EXPECT_TRUE(waiting.get());

  auto gpu = idle(gpu_line());
  auto host = idle(host_line());
  signal();
  for (auto* w : {&gpu, &host}) {
    woken = w->wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!woken) signal();
    EXPECT_TRUE(woken) << "a signal of every line left an agent idling";
    EXPECT_TRUE(w->get());
  }
  auto only = idle(host_line());
  signal(host_line());
  EXPECT_EQ(only.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(only.get());

  // A head doorbell (odd, in units of the controller's stride) wakes a
  // controller that waits for room in a completion queue.
  set_doorbell_stride(controller_line(7), 16);
  const std::uint64_t seen = activity(controller_line(7));
  auto for_room = std::async(std::launch::async, [seen] {
    return idle_until_activity(controller_line(7), seen, std::chrono::hours(1), Wake::work_or_room);
  });
  EXPECT_EQ(for_room.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  write_doorbell(doorbell + 3 * 16 / 4, 2);  // queue 1's head doorbell
  woken = for_room.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!woken) signal();
  EXPECT_TRUE(woken) << "the head doorbell did not wake the controller waiting for room";
  EXPECT_TRUE(for_room.get());
  set_doorbell_stride(controller_line(7), 0);
}

// Waiters that poll before they sleep, more of them than may poll at once:
// each ends at the signal after it looked, those left without a poller's
// room asleep; and a wait whose poll ends without a signal sleeps out the
// rest of its time instead of ending with the poll.
TEST(Bus, PollingWaitersEndAtTheNextSignalAndSleepAfterTheirPoll) {
  const Line line = gpu_line();
  const std::uint64_t seen = activity(line);
  std::vector<std::future<bool>> waiting;
  for (unsigned i = 0; i < pollers_allowed() + 2; ++i)
    waiting.push_back(std::async(std::launch::async, [line, seen] {
      return poll_for_work(line, seen);
    }));
  for (auto& w : waiting) EXPECT_EQ(w.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  signal(line);
  for (auto& w : waiting) {
    const bool woken = w.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!woken) signal(line);
    EXPECT_TRUE(woken) << "a polling waiter missed the signal";
    EXPECT_TRUE(w.get());
  }

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(idle_until_activity(line, activity(line), std::chrono::milliseconds(60), Wake::work,
                                   std::chrono::milliseconds(5)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60)) << "the wait ended with its poll";
  // The machine-time wait of a driver for its completion polls the same way.
  const std::uint64_t host_seen = activity(host_line());
  auto driver = std::async(std::launch::async, [host_seen] {
    return wait_for_activity(host_line(), host_seen, std::chrono::hours(1), std::chrono::hours(1));
  });
  EXPECT_EQ(driver.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  signal(host_line());
  const bool woken = driver.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!woken) signal(host_line());
  EXPECT_TRUE(woken) << "the driver's polling wait missed the completion's signal";
  EXPECT_TRUE(driver.get());
}

// The pollers are counted for the whole machine: a poller in another process
// (here a forked one) takes the room this process would poll in, and a
// poller killed while it polls gives its room back, not holds it for ever.
TEST(Bus, AKilledPollerGivesItsRoomBack) {
  if (pollers_allowed() == 0) GTEST_SKIP() << "no CPUs to poll on";
  ASSERT_EQ(pollers_polling(), 0u);
  const Line line = controller_line(9);
  const std::uint64_t seen = activity(line);
  const pid_t child = fork_poller(line, seen);
  ASSERT_GE(child, 0);
  const bool polling = kalvo::testing::eventually([] { return pollers_polling() == 1; });
  EXPECT_TRUE(polling) << "the child's poll is not counted here";
  kill_and_reap(child);
  EXPECT_TRUE(kalvo::testing::eventually([] { return pollers_polling() == 0; }))
      << "the killed poller still holds its room";
  // Its room is free again: every allowed waiter polls, and each ends at the
  // signal after it looked.
  std::vector<std::future<bool>> waiting;
  for (unsigned i = 0; i < pollers_allowed(); ++i)
    waiting.push_back(std::async(std::launch::async, [line, seen = activity(line)] {
      return poll_for_work(line, seen);
    }));
  EXPECT_TRUE(kalvo::testing::eventually([] { return pollers_polling() == pollers_allowed(); }));
  signal(line);
  for (auto& w : waiting) EXPECT_TRUE(w.get());
  EXPECT_EQ(pollers_polling(), 0u);
}

// A poller that is not run for a whole lease (here a child stopped while it
// polls, as a busy machine leaves a thread waiting for a CPU) loses its room
// only to a poller that finds no other: a waiter that comes meanwhile takes
// a free slot, and the stopped poller polls again once it runs.
TEST(Bus, APollerLeftWaitingForACpuKeepsItsRoomWhileOtherRoomIsFree) {
  if (pollers_allowed() < 2) GTEST_SKIP() << "room for fewer than two pollers";
  ASSERT_EQ(pollers_polling(), 0u);
  const Line line = controller_line(10);
  const std::uint64_t seen = activity(line);
  const pid_t child = fork_poller(line, seen);
  ASSERT_GE(child, 0);
  ASSERT_TRUE(kalvo::testing::eventually([] { return pollers_polling() == 1; })) << "the child never polled";
  ::kill(child, SIGSTOP);
  EXPECT_TRUE(kalvo::testing::eventually([] { return pollers_polling() == 0; })) << "the stopped child's lease never ran out";
  auto waiting = std::async(std::launch::async, [line, seen] {
    return poll_for_work(line, seen);
  });
  EXPECT_TRUE(kalvo::testing::eventually([] { return pollers_polling() == 1; })) << "the waiter found no room";
  ::kill(child, SIGCONT);
  EXPECT_TRUE(kalvo::testing::eventually([] { return pollers_polling() == 2; }))
      << "the child lost its room to a waiter that had a free slot";
  kill_and_reap(child);
  signal(line);
  EXPECT_TRUE(waiting.get());
}

}  // namespace
}  // namespace kalvo::platform::bus

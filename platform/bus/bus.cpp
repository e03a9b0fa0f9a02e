#include "bus/bus.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>

#include "clock/clock.h"
#include "kdriver/dma_arena.h"

namespace kalvo::platform::bus {

namespace {

// The activity counter and the number of agents waiting on it, in the
// machine's shared memory: a doorbell rung or a completion posted by any
// process wakes the agents of every other at once, as an interrupt would.
struct ActivityWords {
  std::uint32_t counter;
  std::uint32_t waiters;
};

ActivityWords& words() {
  static ActivityWords* w = [] {
    static ActivityWords local{};  // no arena: this process is the whole bus
    auto* shared =
        reinterpret_cast<ActivityWords*>(kdriver::driver_memory(kdriver::kBusWordsOffset, sizeof(ActivityWords)));
    return shared ? shared : &local;
  }();
  return *w;
}

long futex(std::uint32_t* word, int op, std::uint32_t value, const timespec* timeout) {
  return ::syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

// Waits at most `real` of real time for the counter to move from `seen`.
bool wait_real(std::uint64_t seen, std::chrono::nanoseconds real) {
  ActivityWords& w = words();
  std::atomic_ref<std::uint32_t> counter(w.counter), waiters(w.waiters);
  const auto seen32 = static_cast<std::uint32_t>(seen);
  const auto until = std::chrono::steady_clock::now() + real;
  // Counted as a waiter before the counter is looked at, so a signal after
  // the look wakes this wait (the futex itself sleeps only while the counter
  // still reads `seen`).
  waiters.fetch_add(1);
  bool moved = counter.load() != seen32;
  while (!moved) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    futex(&w.counter, FUTEX_WAIT, seen32, &timeout);
    moved = counter.load() != seen32;
  }
  waiters.fetch_sub(1);
  return moved;
}

}  // namespace

void signal() {
  ActivityWords& w = words();
  std::atomic_ref<std::uint32_t>(w.counter).fetch_add(1);
  if (std::atomic_ref<std::uint32_t>(w.waiters).load() != 0) futex(&w.counter, FUTEX_WAKE, INT_MAX, nullptr);
}

void write_doorbell(std::uint32_t* doorbell, std::uint32_t value) {
  std::atomic_ref<std::uint32_t>(*doorbell).store(value, std::memory_order_release);
  signal();
}

std::uint64_t activity() { return std::atomic_ref<std::uint32_t>(words().counter).load(std::memory_order_acquire); }

bool wait_for_activity(std::uint64_t seen, std::chrono::milliseconds timeout) {
  if (activity() != seen) return true;
  wait_scaled_ms(static_cast<std::uint64_t>(timeout.count()),
                 [&](std::chrono::nanoseconds real) { return wait_real(seen, real); });
  return activity() != seen;
}

bool idle_until_activity(std::uint64_t seen, std::chrono::microseconds timeout) { return wait_real(seen, timeout); }

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(steady_now().time_since_epoch()).count());
}

std::uint64_t real_now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace kalvo::platform::bus

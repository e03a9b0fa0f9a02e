#include "bus/bus.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "clock/clock.h"

namespace kalvo::platform::bus {

namespace {

struct Activity {
  std::atomic<std::uint64_t> counter{0};
  std::atomic<int> waiters{0};
  std::mutex mutex;
  std::condition_variable moved;
};

Activity& activity_state() {
  static Activity a;
  return a;
}

}  // namespace

void signal() {
  Activity& a = activity_state();
  a.counter.fetch_add(1);
  if (a.waiters.load() == 0) return;
  std::lock_guard<std::mutex> lock(a.mutex);  // a waiter between its check and its wait is not missed
  a.moved.notify_all();
}

void write_doorbell(std::uint32_t* doorbell, std::uint32_t value) {
  std::atomic_ref<std::uint32_t>(*doorbell).store(value, std::memory_order_release);
  signal();
}

std::uint64_t activity() { return activity_state().counter.load(std::memory_order_acquire); }

bool wait_for_activity(std::uint64_t seen, std::chrono::milliseconds timeout) {
  Activity& a = activity_state();
  std::unique_lock<std::mutex> lock(a.mutex);
  a.waiters.fetch_add(1);
  bool moved = a.counter.load() != seen;
  if (!moved) {
    wait_ms(a.moved, lock, static_cast<std::uint64_t>(timeout.count()));
    moved = a.counter.load() != seen;
  }
  a.waiters.fetch_sub(1);
  return moved;
}

bool idle_until_activity(std::uint64_t seen, std::chrono::microseconds timeout) {
  Activity& a = activity_state();
  std::unique_lock<std::mutex> lock(a.mutex);
  a.waiters.fetch_add(1);
  const bool moved = a.moved.wait_for(lock, timeout, [&] { return a.counter.load() != seen; });
  a.waiters.fetch_sub(1);
  return moved;
}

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

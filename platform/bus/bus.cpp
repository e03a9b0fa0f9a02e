#include "bus/bus.h"

#include <immintrin.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <climits>

#include "clock/clock.h"
#include "kdriver/dma_arena.h"

namespace kalvo::platform::bus {

namespace {

// A counter and the number of agents waiting on it, in the machine's shared
// memory: a doorbell rung or a completion posted by any process wakes the
// agents of every other at once, as an interrupt would.
struct ActivityWords {
  std::uint32_t counter;
  std::uint32_t waiters;
};

constexpr std::uint32_t kHostLine = 0, kGpuLine = 1, kFirstControllerLine = 2;
constexpr std::uint32_t kLines = kFirstControllerLine + kControllerLines;

// A line's words: its counter, the agents of it that wait for queue room
// too, and the stride of the doorbells in its register space (0: unknown).
struct LineWords {
  ActivityWords activity;
  std::uint32_t room_waiters;
  std::uint32_t stride;
};

// Room for this many agents of the whole machine to poll at once.
constexpr std::uint32_t kPollSlots = 16;

// The machine-wide counter, one per line, and the pollers' leases: a slot
// holds the real time (ns) until which its poller may poll, 0 when free. A
// poller renews its lease while it polls, so a poller that died (or was not
// run for a whole lease) holds its slot one lease at most.
struct BusWords {
  std::uint64_t poll_lease[kPollSlots];
  ActivityWords all;
  LineWords line[kLines];
};
static_assert(sizeof(BusWords) <= kdriver::kDiskPathOffset - kdriver::kBusWordsOffset);

BusWords& words() {
  static BusWords* w = [] {
    static BusWords local{};  // no arena: this process is the whole bus
    auto* shared = reinterpret_cast<BusWords*>(kdriver::driver_memory(kdriver::kBusWordsOffset, sizeof(BusWords)));
    return shared ? shared : &local;
  }();
  return *w;
}

LineWords& line_words(Line line) {
  const auto i = static_cast<std::uint32_t>(line);
  return words().line[i < kLines ? i : kHostLine];
}

long futex(std::uint32_t* word, int op, std::uint32_t value, const timespec* timeout) {
  return ::syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

void bump(ActivityWords& w) {
  std::atomic_ref<std::uint32_t>(w.counter).fetch_add(1);
  if (std::atomic_ref<std::uint32_t>(w.waiters).load() != 0) futex(&w.counter, FUTEX_WAKE, INT_MAX, nullptr);
}

constexpr std::uint64_t kLeaseNs = 2'000'000;

std::uint64_t steady_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// A slot of the machine's pollers, held while it polls. Slots are taken among
// the first pollers_allowed() of them, so a process never polls beside more
// pollers than its own CPUs leave room for, whichever process they run in.
class PollLease {
 public:
  PollLease() { take(steady_ns()); }
  ~PollLease() {
    if (slot_) std::atomic_ref<std::uint64_t>(*slot_).compare_exchange_strong(until_, 0);
  }
  PollLease(const PollLease&) = delete;
  PollLease& operator=(const PollLease&) = delete;

  bool held() const { return slot_ != nullptr; }
  // Renews the lease once half of it is gone; false when it was lost (taken
  // over after it ran out) and no other room is left: the poller must stop
  // polling. A poller that was not run for a whole lease on a busy machine
  // keeps polling when the room it lost is still to be had elsewhere.
  bool renew(std::uint64_t now) {
    if (now + kLeaseNs / 2 < until_) return true;
    if (std::atomic_ref<std::uint64_t>(*slot_).compare_exchange_strong(until_, now + kLeaseNs)) {
      until_ = now + kLeaseNs;
      return true;
    }
    slot_ = nullptr;
    return take(now);
  }

 private:
  // Takes a free slot, or else one whose lease ran out (its poller died or
  // was not run for a whole lease): a poller that only waited for a CPU
  // loses its room only to a poller that finds none free.
  bool take(std::uint64_t now) {
    const unsigned slots = std::min<unsigned>(pollers_allowed(), kPollSlots);
    for (const bool free_only : {true, false})
      for (unsigned i = 0; i < slots; ++i) {
        std::atomic_ref<std::uint64_t> lease(words().poll_lease[i]);
        std::uint64_t held = lease.load();
        if (!(held == 0 || (!free_only && held < now))) continue;
        if (lease.compare_exchange_strong(held, now + kLeaseNs)) {
          slot_ = &words().poll_lease[i];
          until_ = now + kLeaseNs;
          return true;
        }
      }
    return false;
  }

  std::uint64_t* slot_ = nullptr;
  std::uint64_t until_ = 0;
};

// Polls the counter of `w` for up to `poll` of real time; true once it moved
// from `seen`. False at once when every poller's slot it may take is held.
bool poll_for(ActivityWords& w, std::uint32_t seen, std::chrono::nanoseconds poll) {
  PollLease lease;
  if (!lease.held()) return false;
  std::atomic_ref<std::uint32_t> counter(w.counter);
  const std::uint64_t until = steady_ns() + static_cast<std::uint64_t>(poll.count());
  for (std::uint32_t i = 1;; ++i) {
    if (counter.load() != seen) return true;
    // The clock is read now and then: a read costs more than a look.
    if (i % 64 == 0) {
      const std::uint64_t now = steady_ns();
      if (now >= until || !lease.renew(now)) return false;
    }
    _mm_pause();
  }
}

// Waits at most `real` of real time for the counter of `w` to move from
// `seen`, polling it for the first `poll` of it where polling is allowed;
// counted in `room_waiters` as well while it waits, when given.
bool wait_real(ActivityWords& w, std::uint64_t seen, std::chrono::nanoseconds real,
               std::uint32_t* room_waiters = nullptr, std::chrono::nanoseconds poll = {}) {
  if (poll > std::chrono::nanoseconds::zero() && poll_for(w, static_cast<std::uint32_t>(seen), std::min(poll, real)))
    return true;
  struct RoomWaiter {
    std::uint32_t* count;
    explicit RoomWaiter(std::uint32_t* c) : count(c) {
      if (count) std::atomic_ref<std::uint32_t>(*count).fetch_add(1);
    }
    ~RoomWaiter() {
      if (count) std::atomic_ref<std::uint32_t>(*count).fetch_sub(1);
    }
  } room(room_waiters);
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

std::uint64_t count_of(ActivityWords& w) {
  return std::atomic_ref<std::uint32_t>(w.counter).load(std::memory_order_acquire);
}

bool scaled_wait(ActivityWords& w, std::uint64_t seen, std::chrono::milliseconds timeout,
                 std::chrono::microseconds poll = {}) {
  if (count_of(w) != seen) return true;
  // The wait goes by one reference: a std::function holds a callable of two
  // pointers or less without allocating, and the disk path of a forked
  // child must not touch the heap.
  struct Wait {
    ActivityWords& words;
    std::uint64_t seen;
    std::chrono::microseconds poll;
  } wait{w, seen, poll};
  wait_scaled_ms(static_cast<std::uint64_t>(timeout.count()), [&wait](std::chrono::nanoseconds real) {
    return wait_real(wait.words, wait.seen, real, nullptr, wait.poll);
  });
  return count_of(w) != seen;
}

// Where a doorbell write goes: the line of the agent whose doorbell page
// holds it (a controller's register space or forwarded doorbell page, or a
// drive group's doorbell page, the GPU's), -1 for memory no agent serves;
// and whether it is a controller's completion-queue head doorbell (the odd
// doorbells of its page), which only an agent waiting for queue room needs
// to hear.
struct Route {
  int line = -1;
  bool head = false;
};

Route route_of(const void* doorbell) {
  const std::uint64_t phys = kdriver::physical_address(doorbell);
  if (phys == 0) return {};
  const std::uint64_t registers = kdriver::register_space_address(0);
  if (phys >= registers && phys - registers < kControllerLines * kdriver::kRegisterSpaceBytes) {
    const std::uint32_t line = kFirstControllerLine + static_cast<std::uint32_t>((phys - registers) / kdriver::kRegisterSpaceBytes);
    const std::uint64_t offset = (phys - registers) % kdriver::kRegisterSpaceBytes;
    const std::uint32_t stride = std::atomic_ref<std::uint32_t>(words().line[line].stride).load();
    const bool head = stride != 0 && offset >= 4096 && (offset - 4096) / stride % 2 == 1;
    return {static_cast<int>(line), head};
  }
  struct Pages {
    std::uint64_t pd[kControllerLines];
    std::uint64_t dg[4];
  };
  static const Pages pages = [] {
    Pages p{};
    for (std::uint32_t i = 0; i < kControllerLines; ++i) p.pd[i] = kdriver::prealloc_address(kdriver::kPdDoorbellEntry + i);
    for (std::uint32_t g = 0; g < 4; ++g) p.dg[g] = kdriver::prealloc_address(kdriver::kDgDoorbellEntry + g);
    return p;
  }();
  for (std::uint32_t i = 0; i < kControllerLines; ++i)
    if (pages.pd[i] != 0 && phys >= pages.pd[i] && phys - pages.pd[i] < 4096)
      return {static_cast<int>(kFirstControllerLine + i), (phys - pages.pd[i]) / 4 % 2 == 1};
  for (std::uint64_t page : pages.dg)
    if (page != 0 && phys >= page && phys - page < 4096) return {static_cast<int>(kGpuLine), false};
  return {};
}

}  // namespace

Line host_line() { return Line{kHostLine}; }
Line gpu_line() { return Line{kGpuLine}; }
Line controller_line(std::uint32_t instance) {
  return Line{instance < kControllerLines ? kFirstControllerLine + instance : kHostLine};
}

void signal() {
  BusWords& w = words();
  // Every line first: an agent of any line that looked for work before this
  // signal sees its line move.
  for (LineWords& line : w.line) bump(line.activity);
  bump(w.all);
}

void signal(Line line) {
  bump(line_words(line).activity);
  bump(words().all);
}

void write_doorbell(std::uint32_t* doorbell, std::uint32_t value) {
  std::atomic_ref<std::uint32_t>(*doorbell).store(value, std::memory_order_release);
  const Route route = route_of(doorbell);
  if (route.line < 0) {
    signal();
    return;
  }
  LineWords& line = words().line[route.line];
  if (!route.head) {
    signal(Line{static_cast<std::uint32_t>(route.line)});
    return;
  }
  // The counter moves, so an agent that looks again sees it; only one
  // waiting for room is woken.
  std::atomic_ref<std::uint32_t>(line.activity.counter).fetch_add(1);
  if (std::atomic_ref<std::uint32_t>(line.room_waiters).load() != 0)
    futex(&line.activity.counter, FUTEX_WAKE, INT_MAX, nullptr);
  bump(words().all);
}

void set_doorbell_stride(Line line, std::uint32_t stride) {
  std::atomic_ref<std::uint32_t>(line_words(line).stride).store(stride);
}

std::uint64_t activity() { return count_of(words().all); }
std::uint64_t activity(Line line) { return count_of(line_words(line).activity); }

bool wait_for_activity(std::uint64_t seen, std::chrono::milliseconds timeout) {
  return scaled_wait(words().all, seen, timeout);
}
bool wait_for_activity(Line line, std::uint64_t seen, std::chrono::milliseconds timeout,
                       std::chrono::microseconds poll) {
  return scaled_wait(line_words(line).activity, seen, timeout, poll);
}

bool idle_until_activity(std::uint64_t seen, std::chrono::microseconds timeout) {
  return wait_real(words().all, seen, timeout);
}
bool idle_until_activity(Line line, std::uint64_t seen, std::chrono::microseconds timeout, Wake wake,
                         std::chrono::microseconds poll) {
  LineWords& w = line_words(line);
  return wait_real(w.activity, seen, timeout, wake == Wake::work_or_room ? &w.room_waiters : nullptr, poll);
}

unsigned pollers_polling() {
  const std::uint64_t now = steady_ns();
  unsigned n = 0;
  for (std::uint64_t& slot : words().poll_lease) n += std::atomic_ref<std::uint64_t>(slot).load() >= now ? 1 : 0;
  return n;
}

unsigned pollers_allowed() {
  static const unsigned allowed = [] {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    return ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? static_cast<unsigned>(CPU_COUNT(&cpus)) / 3 : 0u;
  }();
  return allowed;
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

// The grid's other warps: a host thread of the emulated GPU to which a kernel
// body hands its bulk math and goes on serving, as a GPU's serving warp
// leaves a run's math to warps of its own and keeps polling its queues.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "bus/bus.h"
#include "gpu/host_kernel.h"

namespace kalvo::platform::gpu {

namespace {

class Warps {
 public:
  Warps() : pid_(::getpid()) { std::thread([this] { serve(); }).detach(); }

  // 0 in a forked child, which has none of the thread.
  std::uint64_t hand_off(void (*body)(void*), void* context) {
    if (::getpid() != pid_) return 0;
    std::uint64_t ticket;
    {
      std::lock_guard lock(mutex_);
      ticket = ++handed_;
      work_.push_back(Work{body, context});
    }
    more_.notify_one();
    return ticket;
  }

  bool done(std::uint64_t ticket) const { return done_.load(std::memory_order_acquire) >= ticket; }

  void wait_all() {
    std::unique_lock lock(mutex_);
    const std::uint64_t last = handed_;
    finished_.wait(lock, [&] { return done_.load() >= last; });
  }

 private:
  struct Work {
    void (*body)(void*);
    void* context;
  };

  void serve() {
    pthread_setname_np(pthread_self(), "gpu-lane");
    for (;;) {
      Work w;
      {
        std::unique_lock lock(mutex_);
        more_.wait(lock, [&] { return !work_.empty(); });
        w = work_.front();
        work_.pop_front();
      }
      w.body(w.context);
      {
        std::lock_guard lock(mutex_);
        done_.fetch_add(1, std::memory_order_release);
      }
      finished_.notify_all();
      // The grid may be idling until a doorbell: the end of its math is one.
      bus::signal(bus::gpu_line());
    }
  }

  const pid_t pid_;
  std::mutex mutex_;
  std::condition_variable more_, finished_;
  std::deque<Work> work_;
  std::uint64_t handed_ = 0;
  std::atomic<std::uint64_t> done_{0};
};

// Made at the first hand-off and never taken down: a kernel body may still be
// running while the process exits.
Warps& warps() {
  static Warps* const w = new Warps;
  return *w;
}

}  // namespace

std::uint64_t hand_off(void (*body)(void* context), void* context) {
  const std::uint64_t ticket = warps().hand_off(body, context);
  if (ticket == 0) body(context);
  return ticket;
}

bool handed_off_done(std::uint64_t ticket) { return ticket == 0 || warps().done(ticket); }

void wait_handed_off() { warps().wait_all(); }

}  // namespace kalvo::platform::gpu

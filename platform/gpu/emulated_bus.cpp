// The emulated GPU's side of the machine's bus: the device code's doorbell
// stores, its idle wait for work and its clocks, answered by the simulated
// machine's bus.
#include <time.h>

#include <atomic>

#include "bus/bus.h"
#include "gpu/emulated_gpu.h"
#include "gpu/emulated_internal.h"
#include "gpu/host_kernel.h"

namespace kalvo::platform::gpu {

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_machine_cpu_ns{0};

std::int64_t clock_ns(emu::MachineCpu::Call call) {
  timespec t{};
  ::clock_gettime(call == emu::MachineCpu::Call::never_sleeps ? CLOCK_MONOTONIC : CLOCK_THREAD_CPUTIME_ID, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

namespace emu {

MachineCpu::MachineCpu(Call call) : call_(call) {
  if (g_counting.load(std::memory_order_relaxed)) start_ns_ = clock_ns(call_);
}
MachineCpu::~MachineCpu() {
  if (start_ns_ >= 0)
    g_machine_cpu_ns.fetch_add(static_cast<std::uint64_t>(clock_ns(call_) - start_ns_), std::memory_order_relaxed);
}

}  // namespace emu

void count_machine_cpu(bool on) { g_counting.store(on); }
std::uint64_t machine_cpu_ns() { return g_machine_cpu_ns.load(); }

void store_doorbell(std::uint32_t* doorbell, std::uint32_t value) {
  const emu::MachineCpu counted(emu::MachineCpu::Call::never_sleeps);
  bus::write_doorbell(doorbell, value);
}

void notify_host() {
  const emu::MachineCpu counted(emu::MachineCpu::Call::never_sleeps);
  bus::signal(bus::host_line());
}

std::uint64_t doorbell_activity() { return bus::activity(bus::gpu_line()); }

// A GPU's grid polls its queues on the GPU's own cores, at no cost to the
// host; here the grid is a host thread, so its poll is a sleep on the GPU's
// line, which every doorbell of the GPU's and every drive completion moves.
// A poll of the bus's would spin a CPU that the simulated drives and the
// callers the grid waits for need.
bool idle_until_doorbell(std::uint64_t seen, std::chrono::microseconds timeout, std::chrono::microseconds) {
  const emu::MachineCpu counted;
  return bus::idle_until_activity(bus::gpu_line(), seen, timeout, bus::Wake::work);
}

std::uint64_t device_clock_ns() { return bus::now_ns(); }

std::uint64_t real_clock_ns() { return bus::real_now_ns(); }

}  // namespace kalvo::platform::gpu

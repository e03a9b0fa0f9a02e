#include "gpu/gpu_run.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>

#include <spdlog/spdlog.h>

#include "clock/clock.h"
#include "gpu/device_tables.h"
#include "gpu/gpu_api.h"
#include "gpu/gpu_diag.h"
#include "gpu/ipc_page_access.h"

namespace kalvo {

namespace {

namespace pg = platform::gpu;
using pg::CudaError;
using pg::Dim3;
using pg::KernelArgs;
using pg::KernelId;

constexpr std::uint64_t kTickMs = 500;
constexpr std::uint64_t kDrainStepMs = 2;
constexpr std::chrono::milliseconds kRecordPoll{4};
constexpr std::uint64_t kParkedStepMs = 60000;
constexpr unsigned kClockFloorMhz = 465;
constexpr unsigned kClockStepMhz = 15;
constexpr std::size_t kDynamicShared = 8;

std::atomic<unsigned> g_clock_limit{kInitialClockLimitMhz};
std::atomic<std::uint64_t> g_parked_releases{0};

std::int32_t now_seconds() {
  const auto since = platform::system_now().time_since_epoch();
  return static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The fields reset before each launch.
void prepare_page(IPCPage& page, int primary_blocks) {
  const std::int32_t t = now_seconds();
  for (int b = 0; b < primary_blocks; ++b) {
    for (int w = 0; w < kPrimaryWarps; ++w) ipc::set_heartbeat(page, ipc::Grid::primary, b, w, t);
    ipc::clear_primary_block_flag(page, b);
  }
  for (int b = 0; b < kSecondaryBlocks; ++b)
    for (int w = 0; w < kSecondaryWarps; ++w) ipc::set_heartbeat(page, ipc::Grid::secondary, b, w, t);
  ipc::clear_secondary_warp_flags(page);
  ipc::set_primary_block_count(page, primary_blocks);
  ipc::clear_pd_dma_errors(page);
  ipc::clear_pd_stopped(page);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Each PD instance's state in the page when the kernels started.
using LaunchStates = std::array<std::int32_t, kIpcPdCount>;

LaunchStates launch_states(const IPCPage& page) {
  LaunchStates states{};
  for (int i = 0; i < kIpcPdCount; ++i) states[static_cast<std::size_t>(i)] = ipc::pd_state(page, i);
  return states;
}

// A member failed (or gone missing) since the launch may hold commands the
// engine keeps until its controller moves no data any more: it is stopped,
// and the engine told.
void stop_failed_members(IPCPage& page, const LaunchStates& at_launch, const MemberStop& stop) {
  constexpr std::int32_t kFailed = 3, kMissing = 6;
  for (int dg = 0; dg < kIpcDgCount; ++dg) {
    const DGEntry entry = ipc::active_entry(page, dg);
    for (int m = 0; m < entry.member_count && m < kIpcDgMembers; ++m) {
      const int inst = entry.members[m].pd_inst;
      if (inst >= kIpcPdCount || ipc::pd_stopped(page, inst)) continue;
      const std::int32_t state = ipc::pd_state(page, inst);
      if ((state != kFailed && state != kMissing) || state == at_launch[static_cast<std::size_t>(inst)]) continue;
      if (!stop || !stop(inst, entry.members[m].pd_type, dg)) continue;
      ipc::set_pd_stopped(page, inst);
      spdlog::warn("PDInst[{}]: failed in DG{}, its controller is stopped; its commands end", inst, dg);
    }
  }
}

bool any_active_dg(const IPCPage& page) {
  for (int d = 0; d < kIpcDgCount; ++d)
    if (ipc::active_member_count(page, d) != 0) return true;
  return false;
}

// The streams and the printf buffer of one run.
struct RunResources {
  pg::Stream s1 = nullptr;
  pg::Stream s2 = nullptr;
  pg::DevicePtr printf_buffer = 0;
};

// How far a launch got.
enum class Launched {
  nothing,       // no grid runs
  primary_only,  // the secondary grid failed to start: the primary runs alone
  both,
};

bool create_printf_buffer(RunResources& r) {
  pg::GpuApi& gpu = pg::gpu_api();
  if (gpu.device_malloc(&r.printf_buffer, kPrintfBufferBytes) != CudaError::success) {
    r.printf_buffer = 0;
    return false;
  }
  const std::uint32_t length = kPrintfBufferBytes;
  const bool ok = gpu.device_memset(r.printf_buffer, 0, kPrintfBufferBytes) == CudaError::success &&
                  gpu.memcpy_to_symbol(pg::DeviceVar::globalPrintfBuffer, &r.printf_buffer, 8, 0) ==
                      CudaError::success &&
                  gpu.memcpy_to_symbol(pg::DeviceVar::printfBufferPtr, &r.printf_buffer, 8, 0) ==
                      CudaError::success &&
                  gpu.memcpy_to_symbol(pg::DeviceVar::printfBufferLength, &length, 4, 0) == CudaError::success;
  if (!ok) {
    gpu.device_free(r.printf_buffer);
    r.printf_buffer = 0;
    return false;
  }
  set_printf_buffer(r.printf_buffer);
  return true;
}

// Releases what a launch made while no grid runs on it.
void release(RunResources& r) {
  pg::GpuApi& gpu = pg::gpu_api();
  if (r.s1 != nullptr) gpu.stream_destroy(r.s1);
  if (r.s2 != nullptr) gpu.stream_destroy(r.s2);
  if (r.printf_buffer != 0) {
    gpu.device_free(r.printf_buffer);
    set_printf_buffer(0);
  }
  r = RunResources{};
}

// Steps 5-10 of a launch: streams, printf buffer, set-up kernels, the two
// grids. A failure is logged; the caller acknowledges.
Launched launch(RunResources& r, const PageDesc& ipc_page, int cpu_count, int qps_per_pd, int primary_blocks) {
  pg::GpuApi& gpu = pg::gpu_api();
  if (gpu.stream_create(&r.s1) != CudaError::success) {
    r.s1 = nullptr;
    spdlog::error("Failed to create stream 1");
    return Launched::nothing;
  }
  if (gpu.stream_create(&r.s2) != CudaError::success) {
    r.s2 = nullptr;
    spdlog::error("Failed to create stream 2");
    return Launched::nothing;
  }
  if (!create_printf_buffer(r)) {
    spdlog::error("Failed to init cuPrintf");
    return Launched::nothing;
  }
  gpu.launch_kernel(KernelId::f78, Dim3{4}, Dim3{512}, 0, r.s1, KernelArgs(ipc_page.device_addr, cpu_count));
  gpu.launch_kernel(KernelId::f79, Dim3{1}, Dim3{1}, 0, r.s1, KernelArgs(qps_per_pd, primary_blocks));
  gpu.launch_kernel(KernelId::f80, Dim3{4}, Dim3{512}, 0, r.s1, KernelArgs());
  gpu.stream_synchronize(r.s1);
  if (const int rc = set_kernel_attributes(); rc != 0) {
    spdlog::error("Set grid attribute Error: {}", gpu.error_string(static_cast<CudaError>(rc)));
    return Launched::nothing;
  }
  // A block count of 0 or below is passed on as the GPU's launch refuses it.
  const Dim3 primary{static_cast<unsigned>(primary_blocks)};
  gpu.launch_kernel(KernelId::gpu_nvme_main, primary, Dim3{192}, kDynamicShared, r.s1, KernelArgs(qps_per_pd));
  if (const CudaError e = gpu.get_last_error(); e != CudaError::success) {
    spdlog::error("Launch primary grid Error: {}", gpu.error_string(e));
    return Launched::nothing;
  }
  gpu.launch_kernel(KernelId::gpu_k2, Dim3{4}, Dim3{1024}, kDynamicShared, r.s2, KernelArgs(cpu_count));
  if (const CudaError e = gpu.get_last_error(); e != CudaError::success) {
    spdlog::error("Launch secondary grid Error: {}", gpu.error_string(e));
    return Launched::primary_only;
  }
  return Launched::both;
}

bool keep_monitoring(const IPCPage& page) {
  return ipc::requested_version(page) == ipc::applied_version(page) && !ipc::gpu_assert_handled(page) &&
         ipc::gpu_assert(page) == 0;
}

void monitor(EngineDevice& device, std::unique_lock<std::mutex>& gpu_lock, std::condition_variable& wake,
             IPCPage& page, int primary_blocks, bool secondary_running, const LaunchStates& at_launch,
             const MemberStop& stop_member, const LostRecordKeeper& lost) {
  // The engine's request for the lost-block record is looked at every few
  // milliseconds of real time within the tick (one load of the page); the
  // tick itself keeps its length on the machine's clock. The service is
  // woken once for each version asked.
  std::uint64_t woken_for = 0;
  const auto look_at_the_record = [&] {
    if (!ipc::lost_record_wanted(page) || ipc::lost_wanted(page) == woken_for || !lost.wake) return;
    woken_for = ipc::lost_wanted(page);
    spdlog::debug("A completion waits until the record of lost-block table version {} is stored", woken_for);
    lost.wake();
  };
  while (keep_monitoring(page)) {
    const bool woken = platform::wait_scaled_ms(kTickMs, [&](std::chrono::nanoseconds real) {
      const auto until = std::chrono::steady_clock::now() + real;
      for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return false;
        if (wake.wait_for(gpu_lock, std::min<std::chrono::nanoseconds>(until - now, kRecordPoll)) ==
            std::cv_status::no_timeout)
          return true;
        look_at_the_record();
      }
    });
    if (woken) continue;
    warp_watchdog(page, now_seconds(), primary_blocks, secondary_running);
    thermal_guard(device);
    report_dma_errors(page);
    stop_failed_members(page, at_launch, stop_member);
    log_device_messages();
  }
}

// The kernels cannot be stopped after an assertion. A kick that is waiting
// (the assertion came inside its handshake) is answered: it sees the
// assertion and fails. The lock is released while parked, so a later kick
// does not wait for ever. `released` is the release count when the run
// began: a release that came while the run still monitored (before this
// thread saw the assertion) lets it go too, instead of being missed.
void park(std::unique_lock<std::mutex>& gpu_lock, std::condition_variable& wake, std::condition_variable& ack,
          std::uint64_t released) {
  ack.notify_all();
  while (g_parked_releases.load() == released) platform::wait_ms(wake, gpu_lock, kParkedStepMs);
}

void watch_grid(IPCPage& page, ipc::Grid grid, int kernel_number, int blocks, int warps, std::int32_t now) {
  for (int b = 0; b < blocks; ++b) {
    for (int w = 0; w < warps; ++w) {
      const std::int32_t slot = ipc::heartbeat(page, grid, b, w);
      if (slot == 0) {
        ipc::set_heartbeat(page, grid, b, w, now);
        continue;
      }
      const std::int64_t elapsed = static_cast<std::int64_t>(now) - slot;
      if (elapsed >= 3 && is_reporting_point(elapsed))
        spdlog::error("GPU Kernel {} Block {} Warp {} no response over {} seconds", kernel_number, b, w, elapsed);
    }
  }
}

}  // namespace

int primary_block_count(int multiprocessors) { return std::min(multiprocessors - 4, kPrimaryBlocksMax); }

void run_gpu_kernels(EngineDevice& device, std::unique_lock<std::mutex>& gpu_lock, std::condition_variable& wake,
                     std::condition_variable& ack, const PageDesc& ipc_page, int cpu_count, int qps_per_pd,
                     const std::set<int>& changed_qps, const MemberStop& stop_member,
                     const LostRecordKeeper& lost) {
  const std::uint64_t released = g_parked_releases.load();
  if (cpu_count > kMaxDgQueues) {
    spdlog::error("cpunr({}) > NVMeMaxDGQNR({})", cpu_count, kMaxDgQueues);
    ack.notify_all();
    return;
  }
  if (update_device_qps(changed_qps) != 0) {
    ack.notify_all();
    spdlog::error("Failed to update nvme qps");
    return;
  }
  IPCPage& page = *reinterpret_cast<IPCPage*>(ipc_page.host_addr);
  if (!any_active_dg(page)) {
    ack.notify_all();
    spdlog::info("No active DGs");
    return;
  }
  const int primary_blocks = primary_block_count(device.multiprocessor_count());
  prepare_page(page, std::max(primary_blocks, 0));
  const LaunchStates at_launch = launch_states(page);
  RunResources r;
  const Launched launched = launch(r, ipc_page, cpu_count, qps_per_pd, primary_blocks);
  ack.notify_all();
  if (launched == Launched::nothing) {
    release(r);
    return;
  }
  // With the secondary grid failed the primary one still runs, and only a
  // version change ends it: the loop watches it until then, so that the next
  // launch does not find it running (a copy on the default stream would wait
  // for it for ever while the gpu lock is held).
  const bool secondary_running = launched == Launched::both;
  pg::GpuApi& gpu = pg::gpu_api();
  gpu.stream_query(r.s1);
  if (secondary_running) gpu.stream_query(r.s2);
  monitor(device, gpu_lock, wake, page, primary_blocks, secondary_running, at_launch, stop_member, lost);
  ipc::clear_background(page);
  if (ipc::gpu_assert_handled(page) || ipc::gpu_assert(page) != 0) {
    park(gpu_lock, wake, ack, released);
    return;
  }
  // The primary grid drains its commands before it ends: those of a member
  // that fails meanwhile end only once its controller is stopped.
  // A completion held for the lost-block record holds the drain too: the
  // record is stored from here (once for each version asked, and again each
  // tick while the store fails).
  std::uint64_t stored_for = 0, drain_polls = 0;
  while (gpu.stream_query(r.s1) == CudaError::not_ready && ipc::gpu_assert(page) == 0) {
    stop_failed_members(page, at_launch, stop_member);
    ++drain_polls;
    if (ipc::lost_record_wanted(page) && lost.store &&
        (ipc::lost_wanted(page) != stored_for || drain_polls % (kTickMs / kDrainStepMs) == 0)) {
      stored_for = ipc::lost_wanted(page);
      lost.store();
    }
    platform::wait_ms(wake, gpu_lock, kDrainStepMs);
  }
  gpu.stream_synchronize(r.s1);
  if (secondary_running) gpu.stream_synchronize(r.s2);
  gpu.device_synchronize();
  release(r);
}

void release_parked_runs() { g_parked_releases.fetch_add(1); }

int set_kernel_attributes() {
  pg::GpuApi& gpu = pg::gpu_api();
  spdlog::debug("Shared memory ratio = {}", kSharedMemoryCarveout);
  struct Grid {
    KernelId kernel;
    const char* failed;
    const char* done;
  };
  for (const Grid& g : {Grid{KernelId::gpu_nvme_main, "Set primary grid attributes {} failed",
                             "Set primary grid attributes ({}, {}, {})"},
                        Grid{KernelId::gpu_k2, "Set secondary grid attributes {} failed",
                             "Set secondary grid attributes ({}, {}, {})"}}) {
    const CudaError e =
        gpu.func_set_attribute(g.kernel, pg::FuncAttribute::preferred_shared_memory_carveout, kSharedMemoryCarveout);
    if (e != CudaError::success) {
      spdlog::debug(fmt::runtime(g.failed), kSharedMemoryCarveout);
      return static_cast<int>(e);
    }
    pg::FuncAttributes a;
    gpu.func_get_attributes(&a, g.kernel);
    spdlog::debug(fmt::runtime(g.done), a.preferred_shmem_carveout, a.shared_size_bytes,
                  a.max_dynamic_shared_size_bytes);
  }
  return 0;
}

bool is_reporting_point(std::int64_t e) {
  if (e == 3) return true;
  if (e <= 60) return e % 10 == 0;
  if (e < 3600) return e % 600 == 0;
  return e % 3600 == 0;
}

void warp_watchdog(IPCPage& page, std::int32_t now, int primary_blocks, bool secondary_running) {
  watch_grid(page, ipc::Grid::primary, 1, std::clamp(primary_blocks, 0, kPrimaryBlocksMax), kPrimaryWarps, now);
  if (secondary_running) watch_grid(page, ipc::Grid::secondary, 2, kSecondaryBlocks, kSecondaryWarps, now);
}

void thermal_guard(EngineDevice& device) {
  const unsigned c = device.read_clock();
  const unsigned limit = g_clock_limit.load();
  if (c == 0 || c >= limit || c < kClockFloorMhz) return;
  const unsigned lowered = c - kClockStepMhz;
  g_clock_limit.store(lowered);
  device.set_locked_clocks(lowered);
  spdlog::warn("GPU Thermal Throttled: Under clock to {} MHz", lowered);
}

unsigned clock_limit_mhz() { return g_clock_limit.load(); }
void reset_clock_limit() { g_clock_limit.store(kInitialClockLimitMhz); }

void report_dma_errors(const IPCPage& page) {
  for (int i = 0; i < kIpcPdCount; ++i)
    if (const std::int32_t n = ipc::pd_dma_errors(page, i); n != 0)
      spdlog::error("PDInst[{}] have {} DMA errors", i, n);
}

}  // namespace kalvo

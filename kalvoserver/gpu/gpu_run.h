// One run of the GPU engine: prepare the IPCPage, start the set-up kernels
// and the two persistent grids, acknowledge the thread that asked for the
// launch, then watch the kernels every 500 ms (warp heartbeats, GPU clock,
// DMA errors, members the GPU failed) until a relaunch is asked for or the
// GPU asserts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

#include "gpu/engine_device.h"
#include "gpu/ipc_page.h"
#include "gpu/page_desc.h"

namespace kalvo {

constexpr int kMaxDgQueues = 128;  // NVMeMaxDGQNR: the CPU count the DG queues allow
constexpr int kSharedMemoryCarveout = 33;
constexpr unsigned kInitialClockLimitMhz = 2160;
constexpr std::size_t kPrintfBufferBytes = 65536;

// The primary grid's block count for a GPU: multiprocessors - 4, at most 18
// (0 or below on a GPU with 4 or fewer).
int primary_block_count(int multiprocessors);

// Stops the controller of PD instance `instance` (its member type byte as the
// ACTIVE table gives it; a member of drive group `dg`) so that it moves no
// data any more; true once it moves none (stopped, or gone), false to be
// asked again.
using MemberStop = std::function<bool(int instance, std::uint8_t pd_type, int dg)>;

// The service's side of a completion held for the lost-block record
// (IPCPage::lost_wanted): `wake` asks it, from the watching loop, to store
// the record and set lost_stored at once; `store` does that itself, from the
// drain of a relaunch, whose requester holds what the store needs (the
// service's worker cannot store then).
struct LostRecordKeeper {
  std::function<void()> wake;
  std::function<void()> store;
};

// Runs on the gpu thread with `gpu_lock` held (released only while it waits
// on `wake`). Every exit before the kernels run broadcasts `ack`; so does a
// successful launch, and so does a launch whose secondary grid failed to
// start. Returns once the grids that started have ended after the requested
// version moved away from the applied one. After a GPU assertion it does not
// return: it broadcasts `ack` (a kick waiting then sees the assertion) and
// parks, waiting on `wake` with the lock released, until
// release_parked_runs() (one made after the run started counts too).
//
// While the kernels run (and while they drain), every member the GPU fails
// (or that goes missing) in the launch has its controller stopped with
// `stop_member` and its bit set in pd_stopped: only then do its commands end.
// A completion the engine holds for the lost-block record is seen within a
// few milliseconds and handed to `lost` (wake while running, store while
// draining).
void run_gpu_kernels(EngineDevice& device, std::unique_lock<std::mutex>& gpu_lock, std::condition_variable& wake,
                     std::condition_variable& ack, const PageDesc& ipc_page, int cpu_count, int qps_per_pd,
                     const std::set<int>& changed_qps, const MemberStop& stop_member,
                     const LostRecordKeeper& lost = {});

// Lets a parked run return (process teardown and tests); the caller then
// notifies the run's wake condition.
void release_parked_runs();

// Sets the preferred shared-memory carve-out of both persistent grids: 0 or a
// CUDA error code.
int set_kernel_attributes();

// Stamps cleared heartbeat slots with `now` and reports warps whose slot has
// aged to a reporting point; the secondary grid's only while it runs.
void warp_watchdog(IPCPage& page, std::int32_t now, int primary_blocks, bool secondary_running = true);
// The watchdog's reporting points: 3; every 10 up to 60; every 600 up to
// 3599; every 3600 from then on.
bool is_reporting_point(std::int64_t elapsed);

// One tick of the thermal guard: lowers the process-wide clock limit to the
// clock - 15 MHz when the clock is non-zero, below the limit and at least
// 465 MHz, and locks the GPU clock there.
void thermal_guard(EngineDevice& device);
unsigned clock_limit_mhz();
// For tests: the limit back at its start value.
void reset_clock_limit();

// One tick of the DMA error report.
void report_dma_errors(const IPCPage& page);

}  // namespace kalvo

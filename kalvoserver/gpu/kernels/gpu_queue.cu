// gpu_queue: the set-up kernels and the two persistent grids of the storage
// engine. Both grids poll the IPCPage: each warp clears its heartbeat slot on
// every poll (the host stamps a cleared slot and reports one that ages), and
// every warp leaves as soon as requested_version differs from
// applied_version. Block 0 of the primary grid serves the data path
// (nvme_engine), which also runs the launch's background operation
// (background.cu).
//
// The same source is the CUDA build (one loop per warp, lane 0) and the host
// build (one loop per grid on its stream's host thread, standing in for every
// warp of the grid, pausing between polls). The hardware facts the host build
// cannot make itself (drive and DMA faults reported by the hardware, a hung
// warp, an assertion) it asks of the GPU seam.
#include <cstddef>
#include <cstdint>

#include "gpu/kernels/kernel_entries.h"
#include "gpu/kernels/nvme_engine.h"
#include "gpu/kernels/parity_math.h"
#include "gpu/kernels/queue_state.h"

#if !defined(__CUDACC__)
#include <chrono>
#include <cstring>
#include <string>

#include "gpu/host_kernel.h"
#endif

namespace kalvo::kernels {

namespace {

constexpr int kGridPrimary = 1;
constexpr int kGridSecondary = 2;

// ---- hooks the two builds answer differently ---------------------------------

#if defined(__CUDACC__)

__device__ bool warp_hung(int, int, int) { return false; }
__device__ void report_drive_faults(IPCPage*) {}
__device__ bool scripted_assertion(char*, std::uint32_t) { return false; }
__device__ void pause_poll() { __nanosleep(1000000); }
// Parked grids never end.
__device__ bool pause_parked() {
  __nanosleep(1000000);
  return true;
}

#else

namespace pg = platform::gpu;
// Work reaches the primary grid as a doorbell, which wakes it, and the GPU
// seam ends a pause when the host waits for the grids (a relaunch), so a poll
// only has to come often enough for the heartbeats and the hardware's facts.
constexpr auto kPollInterval = std::chrono::milliseconds(100);

// The hardware as this grid's thread saw it at the start of its poll.
thread_local pg::DeviceFacts t_facts;
void refresh_facts() { t_facts = pg::device_facts(); }

bool warp_hung(int grid, int block, int warp) {
  const auto& hung = t_facts.hung_warp;
  return hung && hung->grid == grid && hung->block == block && hung->warp == warp;
}

bool is_active_member(const IPCPage* page, int inst) {
  for (const DGEntry& dg : page->active_dgs) {
    const int count = dg.member_count < kIpcDgMembers ? dg.member_count : kIpcDgMembers;
    for (int m = 0; m < count; ++m)
      if (dg.members[m].pd_inst == inst) return true;
  }
  return false;
}

void report_drive_faults(IPCPage* page) {
  const pg::DeviceFacts& s = t_facts;
  for (int inst : s.failed_pds)
    if (is_active_member(page, inst)) store_shared(&page->pd_state[inst], kPdFailed);
  for (int inst : s.missing_pds)
    if (is_active_member(page, inst)) store_shared(&page->pd_state[inst], kPdMissing);
  for (const auto& [inst, count] : s.dma_errors) store_shared(&page->pd_dma_errors[inst], count);
}

bool scripted_assertion(char* text, std::uint32_t capacity) {
  if (!t_facts.assertion_waiting) return false;
  const auto message = pg::take_device_assertion();
  if (!message) return false;
  const std::size_t n = message->size() < capacity - 1 ? message->size() : capacity - 1;
  std::memcpy(text, message->data(), n);
  text[n] = '\0';
  return true;
}

// False once the GPU is torn down: the grid must then return.
bool pause_poll() { return pg::KernelContext::current()->sleep_for(kPollInterval); }
bool pause_parked() { return pg::KernelContext::current()->sleep_for(std::chrono::milliseconds(100)); }

#endif

// ---- polling ------------------------------------------------------------------

KALVO_DEVICE bool relaunch_requested(const IPCPage* page) {
  return load_shared(&page->requested_version) != load_shared(&page->applied_version);
}

KALVO_DEVICE void clear_heartbeat(IPCPage* page, int grid, int block, int warp) {
  if (warp_hung(grid, block, warp)) return;
  std::int32_t* slot = grid == kGridPrimary ? &page->primary_heartbeat[block][warp]
                                            : &page->secondary_heartbeat[block][warp];
  store_shared(slot, 0);
}

KALVO_DEVICE void check_scripted_assertion() {
  char text[kPrintfTextMax];
  if (scripted_assertion(text, sizeof text)) device_assert(text, ~std::uint64_t{0});
}

// One poll of the primary grid's leader (block 0, warp 0).
KALVO_DEVICE void primary_leader_poll(QueueState& st) {
  report_drive_faults(st.page);
  check_scripted_assertion();
}

KALVO_DEVICE bool parked(const QueueState& st) { return load_shared(&st.asserted) != 0; }

}  // namespace

// ---- the printf ring and assertions ----------------------------------------------

KALVO_DEVICE void device_print_fields(const char* const* texts, const std::uint64_t* values, std::uint32_t count) {
  QueueVars v = queue_vars();
  const std::uint64_t base = load_shared(v.printf_buffer);
  const std::uint32_t length = load_shared(v.printf_length);
  const std::uint32_t records = length / kPrintfRecordBytes;
  if (base == 0 || records == 0) return;
  QueueState& st = queue_state();
  const std::uint32_t index = st.printf_records++ % records;
  auto* record = static_cast<std::uint64_t*>(device_view(base + std::uint64_t{index} * kPrintfRecordBytes,
                                                         kPrintfRecordBytes));
  // The record is made here and moved into the ring a word at a time, its
  // mark last: the host copies the ring in words while the device writes it.
  std::uint64_t words[kPrintfRecordBytes / 8] = {};
  char* out = reinterpret_cast<char*>(words) + kPrintfHeaderBytes;
  std::uint32_t n = 0;
  for (std::uint32_t f = 0; f < count; ++f) {
    for (const char* t = texts[f]; *t != '\0' && n < kPrintfTextMax; ++t) out[n++] = *t;
    if (values[f] == ~std::uint64_t{0} || n + 21 > kPrintfTextMax) continue;
    char digits[20];
    int d = 0;
    std::uint64_t rest = values[f];
    do {
      digits[d++] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    } while (rest != 0);
    while (d > 0) out[n++] = digits[--d];
  }
  // Header: the mark in bytes 0-1, the text's length in bytes 2-3 (little
  // endian), bytes 4-7 reserved.
  const std::uint64_t header = std::uint64_t{n & 0xFFFF} << 16;
  const std::uint32_t used = (kPrintfHeaderBytes + n + 7) / 8;
  store_shared(&record[0], header);
  for (std::uint32_t w = 1; w < used; ++w) store_shared(&record[w], words[w]);
  flush_dma();
  store_shared(&record[0], header | kPrintfRecordMark);
  const std::uint32_t next = (index + 1) % records;
  store_shared(v.printf_ptr, base + std::uint64_t{next} * kPrintfRecordBytes);
  flush_dma();
}

KALVO_DEVICE void device_print(const char* text, std::uint64_t value) {
  const char* texts[2] = {text, " "};
  const std::uint64_t values[2] = {~std::uint64_t{0}, value};
  device_print_fields(texts, values, value == ~std::uint64_t{0} ? 1 : 2);
}

KALVO_DEVICE void device_assert(const char* text, std::uint64_t value) {
  QueueState& st = queue_state();
  device_print(text, value);
  store_shared(&st.asserted, 1u);
  if (st.page != nullptr) store_shared(&st.page->gpu_assert, 1);
  flush_dma();
}

// ---- kernel bodies (shared by both builds) -------------------------------------

namespace {

// f81: checks the tables the host copied once after start.
KALVO_DEVICE void f81_body() {
  QueueState& st = queue_state();
  st.tables_ready = 1;
  st.asserted = 0;
  engine_reset();
}

KALVO_DEVICE void f78_body(IPCPage* page, int cpu_count) {
  QueueState& st = queue_state();
  st.page = page;
  st.cpu_count = cpu_count;
  st.printf_records = 0;
}

KALVO_DEVICE void f79_body(int qps_per_pd, int primary_blocks) {
  QueueState& st = queue_state();
  st.qps_per_pd = qps_per_pd;
  st.primary_blocks = primary_blocks;
}

// f80: the data path and the launch's background operation are set up
// before the grids start.
KALVO_DEVICE void f80_body() {
  QueueState& st = queue_state();
  if (st.page == nullptr || parked(st)) return;
  engine_launch(st.page);
}

}  // namespace

}  // namespace kalvo::kernels

// ---- the CUDA build --------------------------------------------------------------

#if defined(__CUDACC__)

__device__ std::uint8_t dma_pool[4264];
__device__ std::int64_t addr_offs[512];
__device__ std::uint8_t nvme_qps[331776];
__device__ std::uint64_t kern_paddr_tbls[128];
__device__ std::uint64_t gpu_paddr_tbls[128];
__device__ std::uint64_t bar1_paddr_base;
__device__ std::uint64_t bar1_gaddr_base;
__device__ std::uint64_t bar1_page_nr;
__device__ std::uint64_t bar1_paddr_tbl;
__device__ std::uint64_t bar1_gaddr_pdprp;
__device__ std::uint64_t bar1_gaddr_pdp2p;
__device__ std::uint64_t bar1_counter_pages[3];
__device__ std::uint64_t globalPrintfBuffer;
__device__ std::uint64_t printfBufferPtr;
__device__ std::uint32_t printfBufferLength;
__device__ std::uint32_t cc_event_nr;
__device__ std::uint64_t cc_event_list[8192];
__device__ std::uint32_t raid_pool_used;
// The engine keeps its RAID commands and row jobs here (records of 8-byte fields).
__device__ __align__(16) std::uint8_t raid_cmd_pool[4210688];
__device__ __align__(16) std::uint8_t pjob_pool[136314904];
__device__ kalvo::LostBlockTable lost_blocks;

namespace kalvo::kernels {

__device__ QueueState g_queue_state;

__device__ QueueVars queue_vars() {
  return QueueVars{dma_pool,  addr_offs,          nvme_qps,           kern_paddr_tbls,
                   gpu_paddr_tbls, &globalPrintfBuffer, &printfBufferPtr, &printfBufferLength,
                   &cc_event_nr, cc_event_list,     &raid_pool_used, raid_cmd_pool,
                   pjob_pool,  &lost_blocks};
}
__device__ QueueState& queue_state() { return g_queue_state; }
__device__ void* device_view(std::uint64_t address, std::size_t) { return reinterpret_cast<void*>(address); }

}  // namespace kalvo::kernels

using namespace kalvo::kernels;

__global__ void f81() {
  if (blockIdx.x == 0 && threadIdx.x == 0) f81_body();
}
__global__ void f78(void* ipc_page, int cpu_count) {
  if (blockIdx.x == 0 && threadIdx.x == 0) f78_body(static_cast<kalvo::IPCPage*>(ipc_page), cpu_count);
}
__global__ void f79(int qps_per_pd, int primary_blocks) { f79_body(qps_per_pd, primary_blocks); }
__global__ void f80() {
  if (blockIdx.x == 0 && threadIdx.x == 0) f80_body();
}

__global__ void gpu_nvme_main(int) {
  const int warp = static_cast<int>(threadIdx.x / 32);
  const bool leader = blockIdx.x == 0 && warp == 0;
  // Lanes 1-31 of the leader warp take their slice of the row's parity math
  // that lane 0, the engine, posts; the other warps' lanes have no work.
  if (threadIdx.x % 32 != 0) {
    if (leader) kalvo::kernels::parity::serve_lanes(threadIdx.x % 32);
    return;
  }
  if (leader) kalvo::kernels::parity::lanes_start();
  QueueState& st = queue_state();
  while (!relaunch_requested(st.page)) {
    if (parked(st)) {
      pause_parked();
      continue;
    }
    clear_heartbeat(st.page, kGridPrimary, static_cast<int>(blockIdx.x), warp);
    if (!leader) {
      pause_poll();
      continue;
    }
    primary_leader_poll(st);
    // After an assertion the engine is left as it was, for the diagnostic report.
    if (parked(st)) continue;
    engine_check_deadlines(deadline_now_ns());
    // Serve the queues for about one poll interval, resting briefly when idle.
    const std::uint64_t until = device_now_ns() + 1000000;
    while (device_now_ns() < until && !relaunch_requested(st.page) && !parked(st))
      if (!engine_serve(true)) __nanosleep(2000);
  }
  // Commands in flight end before the grid does (a member past its deadline fails).
  while (leader && engine_busy() && !parked(st)) {
    if (!engine_serve(false)) __nanosleep(2000);
    engine_check_deadlines(deadline_now_ns());
  }
  if (leader) kalvo::kernels::parity::end_lanes();
}

__global__ void __launch_bounds__(1024) gpu_k2(int) {
  if (threadIdx.x % 32 != 0) return;
  QueueState& st = queue_state();
  const int warp = static_cast<int>(threadIdx.x / 32);
  while (!relaunch_requested(st.page)) {
    if (parked(st)) {
      pause_parked();
      continue;
    }
    clear_heartbeat(st.page, kGridSecondary, static_cast<int>(blockIdx.x), warp);
    pause_poll();
  }
}

#else

// ---- the host build ---------------------------------------------------------------

namespace kalvo::kernels {

namespace {

using platform::gpu::DeviceVar;
using platform::gpu::KernelId;

QueueState g_queue_state{};

template <typename T>
T* var(DeviceVar v) {
  return static_cast<T*>(pg::KernelContext::current()->variable(v));
}

void house_keeping(QueueState& st, int grid, int warps_per_block, int blocks, bool primary) {
  refresh_facts();
  for (int b = 0; b < blocks; ++b)
    for (int w = 0; w < warps_per_block; ++w) clear_heartbeat(st.page, grid, b, w);
  if (!primary) return;
  primary_leader_poll(st);
  // After an assertion the engine is left as it was, for the diagnostic report.
  if (parked(st)) return;
  engine_check_deadlines(deadline_now_ns());
}

// How long the grid polls its queues after it last had work before it
// sleeps until a doorbell: a GPU's grid polls all the time, and the next
// hop of a stream of I/O (a member's completion, the caller's next command)
// comes within about this; a longer poll only spins a CPU the agents it
// waits for need.
constexpr auto kBusyPoll = std::chrono::microseconds(50);

// Serves the queues until `until`, waiting for a doorbell whenever there is
// nothing to do. False once the GPU is torn down.
bool serve_io(const pg::KernelContext& ctx, std::chrono::steady_clock::time_point until, bool accept) {
  const QueueState& st = queue_state();
  auto poll_until = std::chrono::steady_clock::now();
  for (;;) {
    // Read before looking for work, so that a doorbell rung or a relaunch
    // asked for meanwhile ends the wait below.
    const std::uint64_t seen = pg::doorbell_activity();
    const auto now = std::chrono::steady_clock::now();
    if (now >= until || (accept && relaunch_requested(st.page)) || parked(st)) break;
    if (ctx.stopping()) return false;
    if (engine_serve(accept)) {
      poll_until = std::chrono::steady_clock::now() + kBusyPoll;
      continue;
    }
    if (!accept && !engine_busy()) return true;
    pg::idle_until_doorbell(seen, std::chrono::duration_cast<std::chrono::microseconds>(until - now),
                            std::chrono::duration_cast<std::chrono::microseconds>(poll_until - now));
  }
  return !ctx.stopping();
}

// A persistent grid: polls for every warp of the grid until a relaunch is
// asked for or the GPU goes away; the primary grid serves the I/O
// queues between its polls and drains them before it ends. After an
// assertion the grid stops serving but never ends, as on a GPU.
void run_grid(const pg::KernelContext& ctx, int grid, int warps_per_block, bool primary) {
  QueueState& st = queue_state();
  const int blocks = static_cast<int>(ctx.grid().x);
  while (!relaunch_requested(st.page)) {
    if (parked(st)) {
      if (!pause_parked()) return;
      continue;
    }
    house_keeping(st, grid, warps_per_block, blocks, primary);
    if (parked(st)) continue;
    if (!primary) {
      if (!pause_poll()) return;
      continue;
    }
    if (!serve_io(ctx, std::chrono::steady_clock::now() + kPollInterval, true)) return;
  }
  while (primary && engine_busy() && !parked(st)) {
    if (!serve_io(ctx, std::chrono::steady_clock::now() + kPollInterval, false)) return;
    engine_check_deadlines(deadline_now_ns());
  }
}

}  // namespace

QueueVars queue_vars() {
  return QueueVars{var<std::uint8_t>(DeviceVar::dma_pool),
                   var<std::int64_t>(DeviceVar::addr_offs),
                   var<std::uint8_t>(DeviceVar::nvme_qps),
                   var<std::uint64_t>(DeviceVar::kern_paddr_tbls),
                   var<std::uint64_t>(DeviceVar::gpu_paddr_tbls),
                   var<std::uint64_t>(DeviceVar::globalPrintfBuffer),
                   var<std::uint64_t>(DeviceVar::printfBufferPtr),
                   var<std::uint32_t>(DeviceVar::printfBufferLength),
                   var<std::uint32_t>(DeviceVar::cc_event_nr),
                   var<std::uint64_t>(DeviceVar::cc_event_list),
                   var<std::uint32_t>(DeviceVar::raid_pool_used),
                   var<std::uint8_t>(DeviceVar::raid_cmd_pool),
                   var<std::uint8_t>(DeviceVar::pjob_pool),
                   var<LostBlockTable>(DeviceVar::lost_blocks)};
}

QueueState& queue_state() { return g_queue_state; }

void* device_view(std::uint64_t address, std::size_t length) {
  return pg::KernelContext::current()->resolve(address, length);
}

void install_host_kernels() {
  // Registers and static shared memory of the CUDA build, so that the GPU
  // seam checks launches and reports attributes as the GPU would.
  pg::register_kernel(KernelId::f81, [](pg::KernelContext&) { f81_body(); }, {63, 0, 1024});
  pg::register_kernel(
      KernelId::f78,
      [](pg::KernelContext& ctx) { f78_body(ctx.at<IPCPage>(ctx.arg_ptr(0)), ctx.arg_i32(1)); }, {37, 0, 1024});
  pg::register_kernel(
      KernelId::f79, [](pg::KernelContext& ctx) { f79_body(ctx.arg_i32(0), ctx.arg_i32(1)); }, {254, 0, 256});
  pg::register_kernel(KernelId::f80, [](pg::KernelContext&) { f80_body(); }, {37, 0, 1024});
  pg::register_kernel(
      KernelId::gpu_nvme_main,
      [](pg::KernelContext& ctx) {
        // Math left to the other warps ends with the grid, however it ends
        // (a device fault too): it works on pages of the DMA space, which
        // may go once the launch has ended.
        struct OtherWarps {
          ~OtherWarps() { pg::wait_handed_off(); }
        } const other_warps;
        run_grid(ctx, kGridPrimary, kPrimaryWarps, true);
      },
      {136, 19168, 384});
  pg::register_kernel(
      KernelId::gpu_k2, [](pg::KernelContext& ctx) { run_grid(ctx, kGridSecondary, kSecondaryWarps, false); },
      {64, 13888, 1024});
  register_gpu_if_kernels();
}

}  // namespace kalvo::kernels

#endif

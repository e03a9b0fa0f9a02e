// What the GPU kernels write into the IPCPage for the host to read: drive
// states and rebuild positions, the background operation with its rebuilt
// instances, the tables' member counts, heartbeats, DMA error counts and the
// assertion word. Input: the page's 4096 bytes (cut or zero-filled), then one
// byte for the watchdog's primary block count.
#include <algorithm>
#include <cstring>

#include "fuzz_support.h"
#include "gpu/gpu_run.h"
#include "gpu/ipc_page.h"
#include "gpu/ipc_page_access.h"

namespace ipc = kalvo::ipc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalvo::fuzzing::init_fuzz_process();
  static kalvo::IPCPage page;
  std::memset(&page, 0, sizeof page);
  std::memcpy(&page, data, std::min(size, sizeof page));
  const int primary_blocks = size > sizeof page ? data[sizeof page] % (kalvo::kPrimaryBlocksMax + 1) : 1;

  volatile std::uint64_t sink = 0;
  for (int inst = 0; inst < kalvo::kIpcPdCount; ++inst) {
    sink = sink + static_cast<std::uint64_t>(ipc::pd_state(page, inst)) + ipc::rebuild_pos(page, inst) +
           static_cast<std::uint64_t>(ipc::pd_dma_errors(page, inst));
  }
  const ipc::BackgroundOperation background = ipc::read_background(page);
  if (background.rebuild_count < 0 || background.rebuild_count > kalvo::kIpcPdCount) __builtin_trap();
  for (int i = 0; i < background.rebuild_count; ++i) sink = sink + background.rebuild_insts[static_cast<std::size_t>(i)];
  sink = sink + static_cast<std::uint64_t>(background.complete());
  for (int dg = 0; dg < kalvo::kIpcDgCount; ++dg) {
    const int members = ipc::active_member_count(page, dg);
    sink = sink + static_cast<std::uint64_t>(members);
    sink = sink + ipc::active_entry(page, dg).size + ipc::staged_entry(page, dg).size;
  }
  sink = sink + ipc::newly_active_dgs(page) + static_cast<std::uint64_t>(ipc::cc_events_pending(page)) +
         ipc::requested_version(page) + ipc::applied_version(page) +
         static_cast<std::uint64_t>(ipc::gpu_assert(page)) + static_cast<std::uint64_t>(ipc::gpu_assert_handled(page));
  // The host's own readers of those words: the watchdog and the DMA report.
  kalvo::warp_watchdog(page, 3600, primary_blocks);
  kalvo::report_dma_errors(page);
  return 0;
}

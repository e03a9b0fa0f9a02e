// The device code's own view of the gpu_queue module: the device variables the
// host names (reached through queue_vars(), which differs between the CUDA
// build and the host build), the module's private state and the pieces shared
// by the kernels of gpu_queue, gpu_if and flush_dma.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gpu/ipc_page.h"
#include "gpu/lost_blocks.h"
#include "gpu/kernels/device_qualifiers.h"

namespace kalvo::kernels {

// Sizes fixed by the host (the device variables' exact byte counts).
constexpr std::uint32_t kDmaPoolBytes = 4264;
constexpr std::uint32_t kAddrOffsEntries = 512;
constexpr std::uint32_t kQpDescBytes = 128;
constexpr std::uint32_t kQpDescCount = 2592;
constexpr std::uint32_t kNodeTables = 128;
constexpr std::uint32_t kCcEventMax = 8192;
constexpr std::uint32_t kRaidCmdPoolBytes = 4210688;
constexpr std::uint64_t kPjobPoolBytes = 136314904;

// Consistency-check policies and event kinds (the CCPolicy and CCEvent numbers).
constexpr std::uint8_t CCP_NONE = 0;
constexpr std::uint8_t CCP_STOP_ON_ERROR = 1;
constexpr std::uint8_t CCP_AUTO_FIX = 2;
constexpr std::uint8_t CCE_FOUND_INCONSISTENT = 1;
constexpr std::uint8_t CCE_FORCE_RESYNCED = 2;
constexpr std::uint8_t CCE_REPAIRED = 3;

// Drive and drive-group states the kernels act on.
constexpr std::int32_t kPdFailed = 3;
constexpr std::int32_t kPdRebuild = 5;
constexpr std::int32_t kPdMissing = 6;
constexpr std::uint16_t kDgRecovery = 5;
constexpr std::uint16_t kDgInit = 7;
constexpr std::uint16_t kDgResync = 8;

// Device printf ring: fixed records, each starting with the record mark.
constexpr std::uint16_t kPrintfRecordMark = 0xC811;
constexpr std::uint32_t kPrintfRecordBytes = 256;
constexpr std::uint32_t kPrintfHeaderBytes = 8;  // mark, text length, reserved
constexpr std::uint32_t kPrintfTextMax = kPrintfRecordBytes - kPrintfHeaderBytes;

// The device variables of gpu_queue that the host copies to or from.
struct QueueVars {
  std::uint8_t* dma_pool;
  std::int64_t* addr_offs;
  std::uint8_t* nvme_qps;
  std::uint64_t* kern_paddr_tbls;
  std::uint64_t* gpu_paddr_tbls;
  std::uint64_t* printf_buffer;  // device address of the ring (globalPrintfBuffer)
  std::uint64_t* printf_ptr;     // device address of the next record (printfBufferPtr)
  std::uint32_t* printf_length;  // printfBufferLength
  std::uint32_t* cc_event_nr;
  std::uint64_t* cc_event_list;
  std::uint32_t* raid_pool_used;
  std::uint8_t* raid_cmd_pool;  // the engine's RAID commands (16-byte aligned)
  std::uint8_t* pjob_pool;      // the engine's row jobs (16-byte aligned)
  LostBlockTable* lost_blocks;  // the lost-block table the service loads and reads back
};

// What the kernels keep between launches and polls; device-only.
struct QueueState {
  IPCPage* page;              // set by f78
  std::int32_t cpu_count;     // f78
  std::int32_t qps_per_pd;    // f79
  std::int32_t primary_blocks;  // f79
  std::uint32_t tables_ready;   // f81: the host tables were checked
  std::uint32_t asserted;       // an assertion parked the grids
  std::uint32_t printf_records; // records written since the ring was announced
};

KALVO_DEVICE QueueVars queue_vars();
KALVO_DEVICE QueueState& queue_state();
// The host-visible bytes at a device address (host build: resolved through
// the GPU seam; CUDA: the address itself).
KALVO_DEVICE void* device_view(std::uint64_t address, std::size_t length);

// Appends one record to the printf ring, if one is announced.
KALVO_DEVICE void device_print(const char* text, std::uint64_t value);
// Appends one record of `count` texts, each followed by its number (a value
// of ~0 is left out); the host logs the records as they come.
KALVO_DEVICE void device_print_fields(const char* const* texts, const std::uint64_t* values, std::uint32_t count);
// Reports a broken invariant: the message goes to the printf ring, gpu_assert
// is raised and the grids stop serving (they never end).
KALVO_DEVICE void device_assert(const char* text, std::uint64_t value);

// flush_dma: makes every write of the calling thread to host memory (queue
// entries, doorbells, the IPCPage) visible before the writes that follow.
KALVO_DEVICE void flush_dma();

}  // namespace kalvo::kernels

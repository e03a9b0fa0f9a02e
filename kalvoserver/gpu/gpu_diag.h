// What the host reads back of the kernels' device memory: the
// consistency-check event list (read and cleared by the check manager), the
// device printf ring (drained after an assertion) and the two work pools that
// go into the diagnostic report.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gpu/engine_device.h"
#include "gpu/gpu_types.h"

namespace kalvo {

constexpr std::uint32_t kCcEventMax = 8192;
constexpr std::size_t kDiagPoolsBytes = 140525600;
constexpr std::size_t kDiagRaidCmdPoolAt = 8;
constexpr std::size_t kDiagPjobPoolAt = 4210696;

// One check event: the kind (a CCEvent number) in the top byte, the offset in
// the low 56 bits (a DG block, or for RAID 5/6 a stripe row).
struct CcEventEntry {
  std::uint8_t kind;
  std::uint64_t offset;
};
constexpr CcEventEntry decode_cc_event(std::uint64_t raw) {
  return CcEventEntry{static_cast<std::uint8_t>(raw >> 56), raw & ((std::uint64_t{1} << 56) - 1)};
}

// Fetches the posted events into the device's event buffer: 0 with
// *count > 0 and *entries pointing at them; otherwise a negative code with
// *count 0 and *entries null. The list on the device is left as it is.
int fetch_event_list(EngineDevice& device, std::uint32_t* count, const std::uint64_t** entries);
// Clears `n` entries and the count on the device: 0, -22, -5 or the code of a
// failed device selection.
int clear_event_list(EngineDevice& device, std::uint32_t n);

// Copies raid_pool_used, raid_cmd_pool and pjob_pool into `buffer`
// (kDiagPoolsBytes): 0 or -1.
int read_diag_pools(std::uint8_t* buffer);

// Drains the device printf ring and logs each message at error level.
void read_assert_info();

// Logs at warn level the messages the device wrote to the printf ring since
// the host last read it (media errors and the blocks they cost); each
// monitor tick calls it. The ring keeps only its newest records: the losses
// themselves are reported from the lost-block table (lost_block_table.h).
void log_device_messages();

// The printf ring of the current run (0: none), kept by the run loop.
void set_printf_buffer(platform::gpu::DevicePtr start);

}  // namespace kalvo

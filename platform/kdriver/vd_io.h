// The driver's side of a virtual drive's disk: a read or write on the disk of
// vendor KALVO becomes NVMe commands on the drive group's submission queue of
// the calling CPU (namespace id = virtual-drive id + 1, blocks of 4096 bytes,
// data in pages of the Kern pool named by PRPs), rung through the group's
// doorbell page; the request completes from the completion queue entry.
//
// The driver keeps no queue position of its own: the SQ tail is its last
// doorbell write, the CQ head its last head doorbell write, and the phase it
// expects is a byte of the doorbell page (kDriverPhaseOffset + queue id), so
// every process that reaches the DMA memory continues where the last left.
// A request holds its queue for its whole run: a request larger than the
// drive's transfer limit goes out in pieces, several of them in flight at
// once.
#pragma once

#include <cstdint>

#include "kdriver/vd_table.h"
#include "win/types.h"

namespace kalvo::kdriver {

constexpr std::uint32_t kDriverPhaseOffset = kVdTableOffset + kVdTableEntries * sizeof(VdTableEntry);

// Moves `length` bytes at byte `offset` of the virtual drive `key` (drive
// group << 16 | virtual-drive id). Offset and length must be multiples of
// 4096 (ERROR_INVALID_PARAMETER); bytes past the drive's end do not move and
// `moved` tells how many did. A read of a block the group could not recover
// (an unrecovered read error) is ERROR_CRC; any other command that fails or
// is not answered within the driver's timeout is ERROR_IO_DEVICE. Takes no heap memory, so a process
// forked from a threaded program may call it.
win::DWORD virtual_disk_io(std::uint32_t key, std::uint8_t* data, std::uint64_t offset, std::uint64_t length,
                           bool read, std::uint64_t* moved);

// The table entry of a virtual drive in its group's doorbell page, written
// when the driver starts or resumes it (from its 392-byte descriptor) and
// cleared when it destroys it.
void publish_virtual_drive(std::uint32_t key, const std::uint8_t* descriptor);
void withdraw_virtual_drive(std::uint32_t key);

// The group's queues start again empty, as the driver resets a group before
// its queues are set up anew: no completion comes for a command submitted
// before, so every command that no issuer waits for any more (its issuer died
// or gave up) gives its data pages back now. A command whose issuer still
// waits keeps them.
void reset_group_queues(std::uint32_t dg);

}  // namespace kalvo::kdriver

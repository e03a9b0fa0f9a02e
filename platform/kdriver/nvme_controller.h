// The NVMe controllers of the machine as the GPU reaches them while they are
// on the product driver: one simulated controller per NVMe instance of the
// driver, with the I/O queue pairs the driver creates when it resets the
// controller (queue q of instance i in the preallocated PD queue pages, 512
// entries each, q = 1-65). A controller serves a queue when its SQ tail
// doorbell moves, in the controller's own doorbell registers (register space
// + 4096, the controller's stride) or, with doorbell forwarding, in the PD's
// doorbell page of the DMA space (stride 4): it executes Read, Write, Flush,
// Write Zeroes, Dataset Management and (where its identify data's ONCS
// offers it) Write Uncorrectable against the first namespace's image, the
// blocks marked uncorrectable kept in a file beside the image ("<image>.uncorrectable"),
// moving data through the PRPs (and PRP lists) at the DMA arena's fake
// physical addresses, and posts each completion with the phase tag and its
// SQ head, respecting the CQ head doorbell.
//
// Faults (faults.yaml, matched on the controller's PCI address):
//   "nvme_media_error" with lba/lbas: a Read or Write touching those logical
//                    blocks completes with a media error (count -1: for ever);
//   "nvme_controller" mode "hang": the controller takes no command while the
//                    entry stands;
// and a controller that is removed from the machine stops answering; put
// back, it has been powered off: it serves none of its old queues again (the
// commands left in them are never carried out) until the driver resets it.
//
// A block device of the driver (IOCTL_BLK_CREATE over a SCSI disk, an NVMe
// namespace disk or any other disk) is served by the same code: its queue
// pairs live in the same PD queue pages of its instance, its doorbells are
// always those of the PD's doorbell page of the DMA space (stride 4), and it
// executes the commands on its disk's image in 512-byte logical blocks
// (namespace id 1). Dataset Management is served only where the disk
// deallocates (an NVMe namespace); elsewhere it is an invalid opcode. The
// same faults apply, matched on the disk's key, and a disk that leaves the
// machine stops answering as a removed controller does, until its block
// device is reset.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "machine/machine.h"

namespace kalvo::kdriver {

// The driver reset the controller of NVMe instance `instance`: its queues
// start empty (heads, tails 0, phase 1) and it serves them from now on.
void reset_controller(std::uint32_t instance, const machine::NvmeController& controller);
// The driver disabled it: it serves nothing until the next reset. Waits for
// the controller's thread, which takes the machine lock: never call it while
// holding that lock.
void disable_controller(std::uint32_t instance);
// Doorbell forwarding of the instance was set up or cleared.
void set_doorbell_forwarding(std::uint32_t instance, bool on);
// The disk a block device serves its queues onto.
struct BlockMedium {
  std::string key;  // what fault entries match: the SCSI disk's id, or "nvme:<bdf>/<nsid>"
  std::filesystem::path image;
  std::uint64_t bytes = 0;
  std::uint32_t queues = 0;  // I/O queue pairs, 1-65
  bool deallocates = false;  // Dataset Management deallocates (an NVMe namespace)
  // Whether the disk is still in the machine, asked of each new state.json.
  std::function<bool(const nlohmann::json& state)> present;
};

// The driver reset block device `instance`: its queues start empty, its
// doorbells cleared, and it serves them from now on.
void reset_block_device(std::uint32_t instance, const BlockMedium& medium);
// The block device was destroyed, or its disk is gone: it serves nothing
// again. As disable_controller: never call it while holding the machine lock.
void stop_block_device(std::uint32_t instance);

// Stops every simulated controller of this process (tests, between machines).
void stop_controllers();

}  // namespace kalvo::kdriver

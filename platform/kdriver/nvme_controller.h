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
// and a controller that is removed from the machine stops answering.
#pragma once

#include <cstdint>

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
// Stops every simulated controller of this process (tests, between machines).
void stop_controllers();

}  // namespace kalvo::kdriver

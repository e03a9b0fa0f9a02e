// The stand-in for the product's kernel driver ("Kalvo NVMe Controller").
//
// What the machine shows of it:
// - its control device: one device per interface listed under `kdriver:` in
//   machine.yaml (default: one active interface), in the device tree under the
//   interface class kInterfaceClass; an active interface path opens (through
//   create_file_w) as a ControlDevice that answers DeviceIoControl;
// - every request code with its exact buffer sizes (a wrongly sized or unknown
//   request fails at once with ERROR_INVALID_PARAMETER or
//   ERROR_INVALID_FUNCTION); requests that do device work answer as pending;
// - its memory that outlives a process in state.json under "kdriver"
//   (driver_state.h): the PD instance pool, drive groups, virtual drives and
//   the per-drive marks;
// - its DMA memory: a lazily committed arena of this process with fixed fake
//   physical addresses (dma_arena.h);
// - the disks of vendor KALVO of started virtual drives (machine/disks.h) and
//   its custom device event, both queued as notifications (machine/notifications.h).
//
// Faults: "DeviceIoControl:0x42410" (the request's code, five upper-case hex
// digits; for the envelope the drive-group or virtual-drive request's own
// code) fails that request with the entry's error, in the request's own
// completion (a pending request fails through GetOverlappedResult); its match
// text is the NQN or "instance N" where the request names one. Mode
// "not_ready" makes IOCTL_NVME_QUERY_INFO answer with a zero size and
// IOCTL_SEC_RECV answer zeros (a drive with no reply yet); "delay"
// waits delay_ms of machine time first, then fails with the entry's error
// when it has one: a request that does device work then answers as pending
// and completes on another thread (an overlapped handle sees ERROR_IO_PENDING
// and waits in GetOverlappedResult). "internal_io" fails internal I/O.
// IOCTL_BLK_CREATE takes SCSI disks and the NVMe namespace disks of the inbox
// driver by their PDO names.
// The security requests reach the drive's Opal (kdriver/opal_drive.h); while
// that drive is locked, internal I/O of its data fails with ERROR_IO_DEVICE.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "win/guid.h"

namespace kalvo::kdriver {

// The device-interface class of the driver's control device.
inline constexpr win::GUID kInterfaceClass = win::make_guid("{952826E2-F467-4F78-BB22-A3EFC86C4A1D}");

// The GUID of the driver's custom device event.
inline constexpr win::GUID kDeviceEventGuid = win::make_guid("{9d2104ef-8e64-4b61-b1be-8a0a7ed85239}");

// Adds the driver's device provider and device opener (once per process;
// called through platform::ensure_builtin_devices).
void register_kdriver_devices();

// Queues the driver's custom device event (an event code and the drive's NQN)
// in the machine. The NQN must not be empty and must fit the event's text
// (at most 223 bytes); throws std::invalid_argument otherwise.
void raise_device_event(std::uint32_t code, std::string_view nqn);
// The same inside a change of the machine's state already under way.
void queue_device_event(nlohmann::json& state, std::uint32_t code, std::string_view nqn);

// The driver's event codes for a drive it owns.
inline constexpr std::uint32_t kEventPdAdded = 0;
inline constexpr std::uint32_t kEventPdRemoved = 1;

}  // namespace kalvo::kdriver

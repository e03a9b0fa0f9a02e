// What the physical-drive creation shares with the replace handler: the rule
// that tells whether an NVMe controller can serve as a drive.
#pragma once

#include <string>

#include "device/disk_table.h"
#include "device/nvme_identity.h"
#include "kalvoapi/kalvoapi.pb.h"

namespace kalvo {

// The default time-out of a new drive when its controller reports none.
constexpr std::uint32_t kDefaultPdTimeoutMs = 20000;

// Empty when the controller is usable (or its record was not filled), else the
// text of the first rule it breaks: MDTS of 2 to 16 pages, a non-zero MPSMIN,
// fewer than 256 queue entries, blocks of neither 512 nor 4096 bytes.
std::string check_nvme_capability(const NvmeCapability& cap);

// True when the device at `path` carries a mounted volume, or when that cannot
// be told. Fake and fabric-namespace drives have no disk of the system that
// could carry one (a disk query on them can only fail), so they are never busy.
bool device_is_busy(kvapi::PhysicalDriveType type, const std::string& path);

// False when a block device's path names nothing (its open fails as no such
// file or path); any other failure is left to the later checks. Asked before
// the busy test, which takes a path it cannot open as busy.
bool block_device_exists(const std::string& path);

// What a drive of `identity` (of kind `type`, at `path`) takes of the machine,
// so that one device asked for under two names is seen as one: the NVMe
// subsystem of an NVMe controller, namespace or disk (the product driver takes
// the controller whole), else the disk path compared without case, else the
// identity itself. `table` is the inbox driver's disks, which show which
// subsystem a disk path or namespace identifier belongs to.
std::string device_key(const std::string& identity, kvapi::PhysicalDriveType type, const std::string& path,
                       const DiskTable& table);

}  // namespace kalvo

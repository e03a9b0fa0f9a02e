// The disk table: the NVMe disks the operating system presents through its
// inbox NVMe driver, one entry per NVMe subsystem keyed by its NQN, with a
// reverse index from namespace WWID to subsystem; and the small disk queries
// its callers use (identity and type of a disk path, the system disk, whether
// a disk carries a volume, NUMA nodes). A table lives only for the call that
// fills it; the system-disk identities are kept for the process.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace kalvo {

// Drive types: the management API's PhysicalDriveType values PDT_NVME_PCI and
// PDT_SCSI (the device layer sits below the API schema, so the values are
// repeated here; the common services check at compile time that they agree).
constexpr std::uint32_t kDriveTypeNvmePci = 1;
constexpr std::uint32_t kDriveTypeScsi = 3;

struct DiskNamespace {
  std::string name;  // "ns"
  std::int32_t nsid = 0;
  std::string wwid;  // empty when the disk's WWID cannot be read
  std::uint64_t size = 0;
  std::string path;  // the disk's device interface path
};

struct DiskController {
  std::string name;       // "ctrl"
  std::string address;    // bdf_key_text of the controller's PCI location
  std::string transport;  // "pcie"
  std::string path;
  std::int32_t numa_node = -1;
};

struct DiskInfo {
  std::string name;  // unused on this platform
  std::string nqn;
  std::string model;
  std::string serial;
  std::string firmware;
  std::map<std::int32_t, DiskNamespace> namespaces;
  std::map<std::string, DiskController> controllers;
};

struct WwidRef {
  std::string nqn;
  std::int32_t nsid = 0;
};

struct DiskTable {
  std::map<std::string, DiskInfo> disks;  // by subsystem NQN
  std::map<std::string, WwidRef> by_wwid;
};

// Fills the table from the inbox driver's NVMe disks. 0; negative when the
// disk enumeration fails. Disks that cannot be identified are left out. A
// further disk with an NQN already listed becomes the next namespace of that
// subsystem; each WWID refers to the disk it was first read from.
int list_disks(DiskTable& table);

// Type and identity of a disk path: an NVMe disk gives kDriveTypeNvmePci and
// its NQN, one of our own virtual-drive disks -22 (type and identity left
// alone), any other kDriveTypeScsi and its WWID. 0 or the query's negative
// result (the type is set even then).
int get_disk_identity(const std::string& path, std::string& identity, std::uint32_t& type);

// The identities (NQN and/or WWID) of the disk holding the system volume; found
// once per process and then kept. Empty when it cannot be found (tried again
// at the next call).
std::set<std::string> get_system_disk();
// Forgets the kept system-disk identities (for tests that change machines).
void clear_system_disk_cache();

// True when the disk at `path` carries a mounted volume, and also (with a log
// line) when that cannot be told: the volumes cannot all be listed, or the
// path cannot be opened or its disk number read. Callers wipe a disk only
// when this says false.
bool list_volume_disks(const std::string& path);

// 0 with the node of the device; the negated Windows error (node -1) otherwise.
int get_numa_node(const std::string& path, std::int32_t& node);
// The node of the controller with that NQN (inbox driver first); -2 when no
// controller has it.
int get_numa_node_by_nqn(const std::string& nqn, std::int32_t& node);

bool is_non_pcie_disk(const DiskInfo& disk);
std::string disk_ctrl_address(const DiskInfo& disk);
std::int32_t disk_ctrl_numa_node(const DiskInfo& disk);

}  // namespace kalvo

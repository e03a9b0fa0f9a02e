// Whether a disk that is no physical drive of the running configuration
// carries a copy of a configuration where a physical drive keeps one: the
// check that tells an administrator, before a drive is taken again, that its
// configuration can still be restored from the drives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kalvo {

// The configuration a disk carries a copy of.
struct DiskConfigCopy {
  std::string uuid;  // "00112233-4455-6677-8899-aabbccddeeff", as the store writes it
  std::uint64_t timestamp = 0;  // seconds since 1970 of the save that wrote it
  std::uint64_t epoch = 0;      // the configuration's save counter
  int drive_groups = 0;
};

// Reads the disk at `path` (an NVMe or SCSI disk path) where a drive of the
// whole disk keeps its metadata area (main and spare copy), and the area a
// locator there names; the newest intact copy (magic, version, both CRCs, a
// configuration that decodes), or nothing. Nothing else is read: the bytes
// before an area belong to a drive's data.
std::optional<DiskConfigCopy> read_disk_config_copy(const std::string& path);

}  // namespace kalvo

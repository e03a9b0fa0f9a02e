// Disks of the system that are not NVMe controllers of ours: their WWID (a
// text made from the SCSI device identifiers the storage stack reports), their
// product identification and length, the lookups from a WWID back to a disk,
// the enumeration of the disk device interfaces, and the text conversions the
// whole device layer uses. Every call runs on the caller's thread and keeps no
// state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "win/types.h"

namespace kalvo {

constexpr unsigned kCodePageUtf8 = 65001;

// Zero-terminated text in, wide text out (only UTF-8 is used); null or empty
// gives an empty result.
std::u16string utf8_to_utf16(const char* text, unsigned code_page = kCodePageUtf8);
std::string utf16_to_utf8(const char16_t* text, unsigned code_page = kCodePageUtf8);

// The WWID of a device-identifier reply of `length` valid bytes. 0 with the
// text; -2 when no designator was taken (`wwid` left alone); -22 when the
// reply is not a valid identifier descriptor. Never reads past `length`.
int parse_device_identifiers(const std::uint8_t* reply, std::size_t length, std::string& wwid);
// The product identification of a device-descriptor reply of `length` valid
// bytes: 0; -2 when there is none; -22 when the reply is not valid or the
// product-id offset lies outside it.
int parse_device_descriptor(const std::uint8_t* reply, std::size_t length, std::string& model);

// On an open disk handle. Results: 0; -2 nothing found; -22 request failed or
// reply not valid; -12 no memory (see the definitions for details).
int scsi_get_dev_wwid(win::HANDLE disk, std::string& wwid);
int scsi_get_dev_model(win::HANDLE disk, std::string& model);
// 0, or -5 when the length cannot be read.
int scsi_get_dev_size(win::HANDLE disk, std::uint64_t& size);

// Opens the path and runs the three queries. 0; the negated Windows error when
// the path cannot be opened; -5 when the size cannot be read. A WWID or model
// that cannot be read is left alone. `kind` is always set to false here.
int get_scsi_disk_info(const std::string& path, std::string& wwid, std::string& model, std::uint64_t& size,
                       bool& kind);
// 0; -13 when the path cannot be opened; -5.
int get_disk_size(const std::string& path, std::uint64_t& size);

// Adds the disk interface paths of present disks: those of our own virtual
// drives (friendly name beginning with "kalvo") when `own_disks`, the others
// otherwise; of those, the NVMe disk paths when `nvme_disks`, the others
// otherwise. Always 0.
int enum_disk_interfaces(std::set<std::string>& paths, bool own_disks, bool nvme_disks);
// The system's other disks (not ours, not NVMe). 0.
int list_disk_paths(std::set<std::string>& paths);

// 0 with the path of the disk whose WWID is exactly `wwid`; -2 otherwise.
int find_devpath_by_wwid(const std::string& wwid, std::string& path);
// The disk name ("\\.\PHYSICALDRIVEn", or the interface path when its number
// cannot be read) of our own virtual-drive disk whose WWID matches `wanted`;
// "N/A" when none does.
void find_physical_drive_by_wwid(const std::string& wanted, std::string& disk_name);

// One of our own virtual-drive disks present: its WWID text and its disk name
// (as find_physical_drive_by_wwid gives it).
struct OwnDisk {
  std::string wwid;
  std::string name;
};
using OwnDiskTable = std::vector<OwnDisk>;
// Our own virtual-drive disks present now, in interface-path order: one
// enumeration and one open of each disk, for callers that look up many.
OwnDiskTable list_own_disks();
// The name of the first disk of `disks` whose WWID matches `wanted`, as
// find_physical_drive_by_wwid answers it; "N/A" when none does.
std::string own_disk_name(const OwnDiskTable& disks, const std::string& wanted);
// A disk's WWID text against a wanted identity: equal; or equal past a leading
// "i" of the disk text (and the wanted text's first character); or equal from
// the disk text's 13th character on (a T10 text). An empty wanted identity
// matches nothing.
bool wwid_matches(const std::string& disk_wwid, const std::string& wanted);

// True when the path names an NVMe disk ("ven_nvme" in any case).
bool is_nvme_disk_path(const std::string& path);

}  // namespace kalvo

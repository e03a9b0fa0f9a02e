// What the tool reads of Linux md arrays and NVMe namespaces: the arrays
// through `mdadm` and sysfs, the namespaces through /sys/block, and the state
// texts of md physical drives and md drive groups built from them. All paths
// are Linux paths, read through platform/linuxfs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "kalvoapi/kalvoapi.pb.h"

namespace kalvoctl::mdutil {

// One md array.
struct MD {
  std::string Name;
  std::string Metadata;
  std::string UUID;
  std::string Level;
  std::string State;  // "OFFLINE", "OPTIMAL", "DEGRADED", "REBUILD (pending)", "REBUILD"
  std::int64_t NrDevices = 0;
  std::map<std::uint32_t, std::string> Devices;            // slot -> "/dev/nvme0n1p1", "" when unreadable
  std::map<std::string, std::string> DeviceState;          // "/dev/nvme0n1" -> md member state text
  std::uint64_t Capacity = 0;                              // bytes
  double SyncStatus = 0;                                   // percent
  std::uint64_t SyncPos = 0;                               // sectors
};

// The whole file with surrounding white space trimmed; an unreadable file
// gives the empty text and, in `error`, why.
std::string readfile(const std::string& path, std::string* error = nullptr);

// KEY=VALUE lines: the key before the first "=", the value after it,
// untrimmed; lines without "=" are skipped, a later key wins.
std::map<std::string, std::string> parseKeyValuePair(std::string_view text);

// "/dev/nvme0n1p2" -> "/dev/nvme0n1"; other paths unchanged.
std::string trimPartitionSuffix(const std::string& path);

// Each returns the empty text on success, else the error text.
std::string GetMDInfo(const std::string& device_path, MD& md);
std::string GetMDInfoByUUID(const std::string& md_uuid, MD& md);
// The state an md virtual drive shows: its array's state ("REBUILD (12.50%)"
// with the sync progress), "OFFLINE" when the array cannot be read.
std::string MDVirtualDriveState(const std::string& md_uuid);
// "/dev/" and the array's device name, from its by-id link; empty when the
// link cannot be read.
std::string MDVirtualDrivePath(const std::string& md_uuid);
std::string GetNvmeDevicePath(const std::string& nqn, std::string& device_path);

// "ONLINE", "MISSING", "OFFLINE", "HOTSPARE", "FAILED", "REBUILD", "UNKNOWN".
std::string GetPDState(const ::kvapi::MDDriveGroup& dg, const std::string& nqn);
// "OPTIMAL", "DEGRADED", "OFFLINE", "REBUILD".
std::string GetDGState(const ::kvapi::MDDriveGroup& dg);

// The state of an md physical drive of `config`: GetPDState in its drive
// group, "UNKNOWN" when the configuration has no such group.
std::string GetMDPhysicalDriveState(const ::kvapi::MDConfig& config, const ::kvapi::MDPhysicalDrive& pd);

// Leading and trailing white space removed.
std::string Trim(std::string_view text);

}  // namespace kalvoctl::mdutil

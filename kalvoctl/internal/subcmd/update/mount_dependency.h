// `update mount_dependency`: every /etc/fstab mount that lies on one of the
// product's virtual drives (a kvd device, or a stripe cache over one) is made
// to depend on kalvo.service through a systemd drop-in, and the drop-ins this
// command wrote for mounts that are gone are removed. Paths are Linux paths,
// reached through platform/linuxfs.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kalvoctl::update {

struct UpdateMountDependencyResult {
  std::vector<std::string> DependedMountPoints;  // fstab's mount point fields, as written
  std::vector<std::string> RemovedDependencies;  // mount points whose drop-in was removed
  // Mount points whose drop-in could not be written (entries of
  // DependedMountPoints) or whose stale drop-in could not be removed (they
  // stay out of RemovedDependencies), each with its error.
  std::map<std::string, std::string> FailedMountPoints;
};
// Both lists under their field names, an empty list as null; then, only when
// something failed, "FailedMountPoints": an object of mount point and error.
void to_json(nlohmann::ordered_json& json, const UpdateMountDependencyResult& result);

// The drop-in that binds a mount unit to the service: 49 bytes.
inline constexpr std::string_view kDropInText = "[Unit]\nBindsTo=kalvo.service\nAfter=kalvo.service\n";

// The device of an fstab entry's first field: "UUID=x" names
// /dev/disk/by-uuid/x; the path must exist and is resolved through its links;
// the device is its last element (kvd0n1, dm-3). Empty text on success, else
// the error.
std::string GetFSTABDevName(const std::string& field, std::string& name);

// The backing device of a stripe-cache device-mapper device (dm-3 gives the
// kvd device under it); any other name comes back unchanged.
std::string GetStripecacheBackendDev(const std::string& name);

// Reads /etc/fstab and fills DependedMountPoints. Empty text on success, else
// the read or parse error.
std::string ScanFstab(UpdateMountDependencyResult& result);

// Removes the stale drop-ins, writes the wanted ones and reloads systemd;
// returns the empty text or the error: the first stale drop-in that could
// not be removed, else the first that could not be written (each is kept in
// FailedMountPoints; the others are still handled and systemd still
// reloaded), else the reload's.
std::string UpdateDropIns(UpdateMountDependencyResult& result);

// The systemd unit name stem of a mount point, escaped as systemd escapes
// paths: "/mnt/my-data" gives "mnt-my\x2ddata", "/" gives "-".
std::string MountUnitStem(const std::string& mount_point);
// The mount point a unit name stem stands for.
std::string MountPointOfStem(const std::string& stem);

// fstab's octal escapes (\040 for a blank) decoded.
std::string DecodeFstabField(const std::string& field);

}  // namespace kalvoctl::update

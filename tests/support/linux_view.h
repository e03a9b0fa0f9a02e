// Writes Linux views (<sysroot>/linux/, platform/linuxfs) for tests: NVMe
// namespace block devices with their subsystem NQN, md arrays as sysfs and
// udev show them, /etc/fstab, links and plain files. Every call throws
// std::runtime_error when the view cannot be written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kalvo::testing {

// One member slot of an md array: md/rd<slot> links to md/dev-<device>, which
// holds "state" and "recovery_start".
struct MdMember {
  int slot = 0;
  std::string device;                  // "nvme0n1p1"; empty: the slot has no link
  std::string state = "in_sync";
  std::string recovery_start = "none";  // empty: the file is left out
};

struct MdArray {
  std::string name = "md127";
  std::string uuid = "3aaa0122:29827cfa:5331ad66:ca767371";  // empty: no by-id link
  std::string md_name = "host:0";                              // empty: no by-id link
  std::string level = "raid1";
  std::string metadata_version = "1.2";
  std::string array_state = "clean";
  std::string degraded = "0";
  std::string sync_completed = "none";
  std::uint64_t size_sectors = 2097152;  // md's "size" file
  std::vector<MdMember> members;
  int raid_disks = -1;  // -1: the number of members
};

class LinuxView {
 public:
  // Starts from the skeleton every Linux machine has.
  LinuxView();

  // /sys/block/<name>/device/subsysnqn holding `nqn` and a line feed, and the
  // node /dev/<name>.
  LinuxView& nvme_namespace(const std::string& name, const std::string& nqn);
  LinuxView& md_array(const MdArray& array);
  LinuxView& fstab(const std::string& text);
  // A symbolic link at `path` holding `target` as written (replacing one there).
  LinuxView& link(const std::string& path, const std::string& target);
  LinuxView& file(const std::string& path, const std::string& content);
  // Removes a file, link or empty folder.
  LinuxView& remove(const std::string& path);
};

}  // namespace kalvo::testing

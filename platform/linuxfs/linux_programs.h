// The Linux programs the machine answers where it has a Linux view
// (win/process.h runs them; without a view they are missing): `mdadm`
// reads the md arrays of the Linux view (linuxfs/linuxfs.h), `dmsetup` prints
// the device-mapper tables of machine.yaml `dm_tables`, `systemctl` reloads
// nothing. None runs on the host. Each records its argument vector in the
// machine's commands.log, and a fault entry named after the program ("mdadm",
// "dmsetup", "systemctl", matched against the command line) makes it exit with
// the entry's error as its status, printing nothing.
#pragma once

#include <string>
#include <vector>

namespace kalvo::linuxfs {

// "mdadm", "dmsetup" or "systemctl" (lower case, without folder or suffix).
bool is_linux_program(const std::string& name);

// `mdadm --misc --query --detail -Y /dev/X` (the one form answered): MD_LEVEL,
// MD_DEVICES and MD_METADATA from /sys/devices/virtual/block/X/md/level,
// raid_disks and metadata_version; MD_UUID and MD_NAME from the
// /dev/disk/by-id/md-uuid-* and md-name-* links that resolve to X. Exit 1
// when X has no md folder; other arguments exit 2 with a usage line.
int run_simulated_mdadm(const std::vector<std::string>& argv, std::string& out);

// `dmsetup table /dev/X`: machine.yaml dm_tables[X], exit 0; exit 1 when the
// machine has no such device.
int run_simulated_dmsetup(const std::vector<std::string>& argv, std::string& out);

// `systemctl daemon-reload`: exit 0; any other command exits 1.
int run_simulated_systemctl(const std::vector<std::string>& argv, std::string& out);

}  // namespace kalvo::linuxfs

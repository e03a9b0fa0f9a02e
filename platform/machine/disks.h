// Disks that appear while the machine runs, and the disk numbers Windows gives
// every disk. Both live in state.json:
// - "disk_numbers": owner -> number; an owner is "scsi:<id>" for a SCSI disk of
//   machine.yaml, "nvme:<bdf>/<nsid>" for a namespace of a controller on the
//   inbox driver, "vd:<key>" for a virtual-drive disk. A new disk takes the lowest
//   free number; a disk that goes gives its number back.
// - "virtual_disks": key (decimal) -> the disk of vendor KALVO that the kernel
//   driver presents for a started virtual drive.
// The functions that take a state change it inside update_state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kalvo::machine {

// The disk device interface class, braced and lower case as paths carry it.
inline constexpr const char* kDiskInterfaceClass = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

// The number of `owner`'s disk: its own when it has one, else the lowest free.
int assign_disk_number(nlohmann::json& state, const std::string& owner);
void release_disk_number(nlohmann::json& state, const std::string& owner);
std::optional<int> disk_number(const nlohmann::json& state, const std::string& owner);

struct VirtualDisk {
  std::uint32_t key = 0;  // drive-group id << 16 | virtual-drive id
  std::string vendor = "KALVO";
  std::string model;      // up to 40 characters, trailing blanks removed
  std::string serial;     // up to 20
  std::string revision;   // up to 8
  std::string nqn;        // the virtual drive's NQN: the disk's SCSI name string
  std::string eui64;      // 16 hexadecimal digits
  std::string nguid;      // 32 hexadecimal digits
  std::uint64_t size = 0; // bytes
  int disk_number = -1;
  std::string path;       // the disk's device interface path
  // What the disk requests of the service did to it.
  int layout_deletes = 0;    // partition layouts deleted
  bool write_cache = false;  // write cache switched on
  bool read_only = false;    // writes refused
};

// The SCSI product id every virtual-drive disk reports.
inline constexpr char kVirtualDiskProduct[] = "Virtual Drive";

// The interface path of a virtual-drive disk ("\\?\scsi#disk&ven_kalvo&prod_...").
std::string virtual_disk_path(const VirtualDisk& disk);

// Adds the disk (numbered, with its path) and queues its arrival; returns it.
VirtualDisk add_virtual_disk(nlohmann::json& state, VirtualDisk disk);
// Removes the disk and queues its removal; false when there is none.
bool remove_virtual_disk(nlohmann::json& state, std::uint32_t key);

// Changes the stored disk of `key`, when there is one.
void change_virtual_disk(nlohmann::json& state, std::uint32_t key, const std::function<void(VirtualDisk&)>& change);

std::vector<VirtualDisk> list_virtual_disks(const nlohmann::json& state);

}  // namespace kalvo::machine

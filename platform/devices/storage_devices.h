// The machine's storage devices as Windows shows them: the PCIe ports that
// hold NVMe drives, the NVMe controllers with their storage-port interface,
// the disks (NVMe namespaces on the inbox driver, SCSI disks, the disks of
// started virtual drives) with their disk interface, and the volumes. One
// model answers both the device tree (win/setupapi.h) and the device opens
// (win/file.h): every listing re-reads machine.yaml and state.json.
//
// Driver binding: a controller's driver is state.json controllers.<bdf>.driver
// ("inbox" or "kalvo"). list_nvme_controller_nodes() is the single place the
// controller devices are built; their compatible drivers and the driver
// installation that moves them are in devices/nvme_drivers.h, keyed by
// nvme_controller_instance_id, and change the binding through
// set_controller_driver, so the next snapshot shows the controller under its
// new driver (and its NVMe disk appearing or going).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "machine/machine.h"
#include "win/device_tree.h"
#include "win/handles.h"

namespace kalvo::platform {

inline constexpr const char* kStoragePortInterfaceClass = "{2accfe60-c130-11d2-b082-00a0c91efb8b}";
inline constexpr const char* kInboxDriverDesc = "Standard NVM Express Controller";
inline constexpr const char* kInboxDriverInf = "stornvme.inf";
inline constexpr const char* kProductDriverDesc = "Kalvo NVMe Controller";
inline constexpr const char* kProductDriverInf = "oem42.inf";

// One NVMe controller of machine.yaml as the device tree shows it.
struct NvmeControllerNode {
  machine::NvmeController controller;
  bool product_driver = false;  // state.json driver "kalvo"
  bool present = true;          // state.json present
  win::DeviceNode node;         // instance id, parent port, properties, storage-port interface
};

// Every controller of the machine (present or not), in machine.yaml order.
std::vector<NvmeControllerNode> list_nvme_controller_nodes();
std::vector<NvmeControllerNode> list_nvme_controller_nodes(const machine::Machine& m, const nlohmann::json& state);

std::string nvme_controller_instance_id(const machine::NvmeController& c);
std::string pcie_port_instance_id(const std::string& slot_bdf);
// "\\?\pci#ven_144d&cc_010802#4&000041&0&000#{2accfe60-...}".
std::string storage_port_path(const machine::NvmeController& c);
// "\\?\scsi#disk&ven_nvme&prod_<model>#5&<bus...>&0&<nsid>#{53f56307-...}".
std::string nvme_disk_path(const machine::NvmeController& c, const machine::Namespace& ns);
std::string scsi_disk_path(const machine::ScsiDisk& d);
// "PCI bus 65, device 0, function 0", as Windows words a PCI location.
std::string pci_location_text(const std::string& bdf);

// What one disk shows to the storage stack.
struct Designator {
  std::uint32_t code_set = 1;  // 1 binary, 2 ASCII, 3 UTF-8
  std::uint32_t type = 0;      // 1 T10 vendor id, 2 EUI-64, 3 NAA, 8 SCSI name string
  std::uint32_t association = 0;
  std::vector<std::uint8_t> bytes;
};

struct StorageDisk {
  enum class Kind { nvme_namespace, scsi, virtual_disk };
  Kind kind = Kind::scsi;
  std::string path;  // the disk interface path
  std::string instance_id, parent, friendly_name;
  std::string vendor, product, revision, serial;
  std::uint32_t bus_type = 0;  // STORAGE_BUS_TYPE
  std::uint64_t size = 0;
  // Raw transfers start and end on multiples of this (the namespace's LBA size;
  // 512 for other disks).
  std::uint32_t sector_size = 512;
  std::filesystem::path image;  // empty: the disk has no data here
  int disk_number = -1;
  int numa_node = 0;
  std::vector<Designator> identifiers;
  std::string owner;  // the disk-number owner of machine/disks.h
  std::string pdo_name;
  bool has_controller = false;
  machine::NvmeController controller;  // NVMe namespace: its controller
  std::uint32_t nsid = 0;
};

// The present disks, in the order the device tree lists them.
std::vector<StorageDisk> list_storage_disks(const machine::Machine& m, const nlohmann::json& state);

struct StorageVolume {
  std::string name;       // "C:"
  std::string guid_path;  // "\\?\Volume{...}" without the trailing backslash
  std::string disk_owner;
  std::uint64_t offset = 0, length = 0;
  bool system = false;
  std::string type = "fixed";  // machine.yaml's: fixed, removable or optical
  bool medium = true;
};
// The volumes whose disk is present, and every optical drive's volume.
std::vector<StorageVolume> list_storage_volumes(const machine::Machine& m, const nlohmann::json& state);

// The NVMe data the controller answers with (NVMe layouts, 4096 and 512 bytes).
std::vector<std::uint8_t> identify_controller_data(const machine::NvmeController& c);
// Empty when the controller has no such namespace.
std::vector<std::uint8_t> identify_namespace_data(const machine::NvmeController& c, std::uint32_t nsid);
std::vector<std::uint8_t> smart_log_data(const machine::NvmeController& c);

// Whether the controller's volatile write cache is on (state.json
// controllers.<bdf>.write_cache; on by default when the controller has one).
bool write_cache_enabled(const machine::NvmeController& c, const nlohmann::json& state);

// The NUMA node of an open storage device; nullopt for other handle objects.
std::optional<int> storage_numa_node(const win::HandleObject& object);

// Adds the storage providers and openers; called once by ensure_builtin_devices.
void register_storage_devices();

}  // namespace kalvo::platform

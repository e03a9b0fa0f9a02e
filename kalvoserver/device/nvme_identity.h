// NVMe controllers found through the device registry, chosen by the driver
// that owns them (the inbox NVMe driver or ours), their identity (NQN, model,
// serial, firmware, size) from Identify Controller and Identify Namespace, the
// way back from an NQN to a device path, and the PCI location of a controller
// and of the PCIe port above it as BDF keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace kalvo {

// What kalvo_os_nvme_get_info can report of the controller; max_queue_entries
// kNvmeCapabilityNotRead means the values were not read.
struct NvmeCapability {
  std::uint32_t reserved0 = 0;
  std::uint32_t mdts = 0;
  std::uint32_t lba_shift = 0;
  std::uint32_t mpsmin = 0;
  std::uint32_t max_queue_entries = 0;
  std::uint32_t reserved5 = 0;
};
constexpr std::uint32_t kNvmeCapabilityNotRead = 0xDEADBEEF;

constexpr std::size_t kMaxNqnLength = 223;

// The NQN of a 4096-byte Identify Controller: its subsystem NQN without
// trailing spaces or, when that is empty or the version is 0, one built from
// the vendor ids, serial and model. Empty when the NQN would exceed
// kMaxNqnLength (kalvo_os_nvme_get_info then refuses the device with -22).
std::string nvme_nqn_from_identify(const std::uint8_t* identify);
// The namespace size in bytes of a 4096-byte Identify Namespace: NSZE shifted
// by the data-size exponent of the format FLBAS selects (0 counts as 9).
// -22 when the size in bytes cannot be expressed in 64 bits (an exponent of
// 64 or more, or NSZE too large for it); `size` is then left alone.
int nvme_ns_size(const std::uint8_t* identify_ns, std::uint64_t& size);

// Adds the storage-port paths of the controllers of the chosen driver. 0.
int kalvo_os_nvme_list(std::set<std::string>& paths, bool product_driver);

// Identity of the NVMe device at `path` (storage-port, NVMe disk or volume).
// 0, or the negated Windows error of the open, or the Identify result.
int kalvo_os_nvme_get_info(const std::string& path, std::string& nqn, std::string& model, std::string& serial,
                           std::string& firmware, std::uint64_t& size, std::string& transport,
                           NvmeCapability* capability = nullptr);

// 0 with the path of the controller whose NQN is `nqn`; -2 when none has it.
int get_devpath_by_nqn(const std::string& nqn, std::string& path, bool product_driver);
// The controller's PCI location / the location of its parent port as a BDF key.
int get_pci_location_by_nqn(const std::string& nqn, std::uint64_t& bdf, bool product_driver);
int get_slot_bdf_by_nqn(const std::string& nqn, std::uint64_t& bdf, bool product_driver);
// The same for the controller at a device path found already (the second
// half of the lookups above, without listing the controllers again).
int get_pci_location_of_path(const std::string& path, std::uint64_t& bdf);
int get_slot_bdf_of_path(const std::string& path, std::uint64_t& bdf);

// "PCI bus B, device D, function F" (optionally with a leading domain number)
// to a BDF key; 0 when the text does not have that form.
void parse_pci_location(std::u16string_view location, std::uint64_t& bdf);
// "00000:3b:00.0".
std::string bdf_key_text(std::uint64_t bdf);

}  // namespace kalvo

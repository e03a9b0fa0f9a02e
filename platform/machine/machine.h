// The simulated machine: the hardware and fixed facts every stand-in answers
// from. It lives in <sysroot>/machine/ (machine.yaml, state.json, images/,
// faults.yaml) and is shared by every process that looks at it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kalvo::machine {

// A broken machine or state file: names the file and the key at fault.
class MachineError : public std::runtime_error {
 public:
  MachineError(std::string file, std::string key, const std::string& problem)
      : std::runtime_error(file + ": " + (key.empty() ? "" : key + ": ") + problem),
        file_(std::move(file)), key_(std::move(key)) {}
  const std::string& file() const { return file_; }
  const std::string& key() const { return key_; }

 private:
  std::string file_, key_;
};

struct Identity {
  // The texts as the Linux DMI files name them; WMI answers from these.
  std::string sys_vendor = "Morvane";
  std::string product_name = "KS-2200";
  std::string product_version = "1.0";
  std::string bios_version = "2.4.1";
  std::string cpu_brand = "Intel(R) Xeon(R) Gold 6430";
  int cpu_count = 64;
  // Host user names the machine counts as local administrators besides root.
  std::vector<std::string> administrators;
};

struct Gpu {
  std::string name = "NVIDIA RTX 6000 Ada Generation";
  std::string uuid = "GPU-5b1e6f2a-7c3d-4e8f-9a0b-1c2d3e4f5a6b";
  std::string pci_address = "0000:17:00.0";
  int sm_count = 142;
  std::string compute_capability = "8.9";
  std::uint64_t memory = 48ull << 30;
  std::string driver_version = "538.15";  // the display driver's version text
  int cuda_driver_version = 12020;         // what cudaDriverGetVersion answers (12.2)
  std::string driver_model = "TCC";          // TCC or WDDM
  std::string pending_driver_model = "TCC";  // what the next boot brings
  int sm_clock_mhz = 2505;
};

// Which GPU answers the service's CUDA and NVML calls: the emulated GPU built
// from `gpus` (the default), or the real CUDA runtime and driver of the host.
enum class GpuBackend { emulated, cuda };

struct Namespace {
  std::uint32_t nsid = 1;
  std::uint64_t size = 4ull << 30;  // bytes
  std::uint32_t lba_size = 512;     // 512 or 4096
  std::uint8_t dlfeat = 1;          // deallocated blocks read as zeroes
  std::string image;                // file name inside images/
};

struct Smart {
  std::uint8_t critical_warning = 0;
  std::uint16_t temperature = 310;  // kelvin
  std::uint8_t available_spare = 100;
  std::uint8_t spare_threshold = 10;
  std::uint8_t percentage_used = 1;
};

// A self-encrypting drive (TCG Opal SSC 2) behind the controller. `locked` is
// the lock state at first boot; the run-time lock state and the failed tries
// live in state.json (kdriver/opal_drive.h).
struct Opal {
  bool present = false;
  bool locking_enabled = false;
  bool locked = false;
  std::string credential;  // hex of the 32 bytes the Admin1 authority expects; never the key
  int try_limit = 0;       // failed tries before Admin1 locks out; 0: no limit
};

struct NvmeController {
  std::string bdf;          // "0000:41:00.0"
  std::string parent_slot;  // BDF of the port whose Slot Control drives its LED
  int numa_node = 0;
  std::string driver = "inbox";  // at first boot: "inbox" or "kalvo"
  std::uint16_t vendor_id = 0x144d;
  std::uint16_t subsystem_vendor_id = 0x144d;
  std::string serial;
  std::string model = "SAMSUNG MZQL23T8HCLS-00A07";
  std::string firmware = "GDC5602Q";
  std::uint8_t mdts = 9;
  std::uint32_t version = 0x10400;
  std::uint16_t oacs = 0x5f;
  std::uint32_t namespace_count = 32;
  std::uint16_t oncs = 0x5f;
  std::uint8_t vwc = 1;
  std::string subnqn;  // may be empty
  int queue_pairs = 128;
  int doorbell_stride = 0;
  int timeout_ms = 30000;
  // What the kernel driver reports of the controller in its query record.
  bool force_dblfwd = false;  // the driver requires doorbell forwarding
  int queue_len_exp = 9;      // queue length exponent (512 entries: one PD queue page)
  int mpsmin = 0;             // minimum memory page size field
  std::vector<Namespace> namespaces;
  Smart smart;
  Opal opal;
};

struct ScsiDisk {
  std::string id;  // short name: "sda"
  std::string vendor = "ATA";
  std::string product = "Micron_5400";
  std::string naa;        // hex text of the NAA designator, may be empty
  std::string eui64;      // hex text, may be empty
  std::string t10;        // vendor-id text designator, may be empty
  std::string name;       // SCSI name string designator, may be empty
  std::uint64_t size = 64ull << 20;
  std::string image;
  bool system = false;    // holds the system volume
};

struct Volume {
  std::string name;  // "C:"
  std::string disk;  // the SCSI disk id or NVMe BDF it lies on; none for an optical drive
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // 0: the whole disk
  bool system = false;
  // "fixed" (a volume on a disk), "removable" (a card reader's or a stick's
  // disk) or "optical" (a CD/DVD drive or a BMC's virtual media, on no disk).
  std::string type = "fixed";
  bool medium = true;  // false: the drive is empty (no disc, no card)
};

// A PCI Express port with a hot-plug slot: its Slot Capabilities report the
// indicators it has, its Slot Control holds their state (the fake sysfs tree).
struct Slot {
  std::string bdf;
  bool power_indicator = true;
  bool attention_indicator = true;
};

// Where the baseboard management controller shows a drive: the drive's PCI
// function (bus, device, function; the domain is not part of the request) and
// the bay and slot it sits in.
struct BayEntry {
  std::string bdf;  // "0000:41:00.0"
  int bay = 0;
  int slot = 0;
};

struct Bmc {
  bool present = false;
  int server_type = 0;  // byte 10 of system-information parameter 0xDD; 0: none
  std::vector<BayEntry> bays;
};

// The processor's configuration device 0000:ff:1e.3, whose byte 0x94 tells
// the die variant.
struct CpuProbe {
  bool present = false;
  std::uint8_t sku_byte = 0;
};

// One control-device interface of the product's kernel driver.
struct DriverInterface {
  std::string path;  // "\\?\ROOT#SCSIADAPTER#0000#{952826e2-...}"
  bool active = true;
};

// The product's kernel driver. No interfaces: the driver is not installed.
struct KernelDriver {
  static constexpr const char* kDefaultPath =
      "\\\\?\\ROOT#SCSIADAPTER#0000#{952826e2-f467-4f78-bb22-a3efc86c4a1d}";
  std::string version = "2.4.0.1";  // at most 64 bytes
  std::vector<DriverInterface> interfaces{DriverInterface{kDefaultPath, true}};
};

struct Machine {
  Identity identity;
  GpuBackend gpu_backend = GpuBackend::emulated;
  std::vector<Gpu> gpus;
  std::vector<NvmeController> nvme;
  std::vector<ScsiDisk> scsi;
  std::vector<Volume> volumes;
  std::vector<Slot> slots;
  Bmc bmc;
  CpuProbe cpu_probe;
  KernelDriver kdriver;
  // What `dmsetup table /dev/NAME` prints for each device-mapper device, by
  // NAME ("dm-3"); the Linux view's devices have no other mapping tables.
  std::map<std::string, std::string> dm_tables;
};

// <sysroot>/machine.
std::filesystem::path machine_dir();

// The server's front bays: four rows of eight, each bay behind a PCI Express
// root port of its own on bus 0x40 (row r at device r + 1, the bay's place in
// the row its function), whether a drive sits in it or not.
inline constexpr int kChassisSlotPorts = 32;
// The root port of bay `bay` counted from 0 ("0000:40:01.0" to "0000:40:04.7").
std::string chassis_slot_port(int bay);

// The default machine: `nvme_count` controllers with one namespace of
// `namespace_size` bytes each, drive i in bay i, every bay's slot port, one
// GPU, a system disk and volume, a server identity.
Machine default_machine(int nvme_count = 8, std::uint64_t namespace_size = 4ull << 30);

// Reads and checks machine.yaml; throws MachineError.
Machine load_machine(const std::filesystem::path& dir = machine_dir());

// What load_machine() gives, shared instead of copied, for stand-ins that ask
// on every call of a frequent request. The file is read at each call as
// there, so a change another process made is seen by the next call.
std::shared_ptr<const Machine> machine_now(const std::filesystem::path& dir = machine_dir());
void save_machine(const Machine& m, const std::filesystem::path& dir = machine_dir());

// Creates the machine folder: machine.yaml, sparse images, the fake sysfs tree,
// the first state.
// Refuses (MachineError) when a machine exists there, unless `force`.
void init_machine(const Machine& m, bool force, const std::filesystem::path& dir = machine_dir());

// True when dir holds a machine.yaml.
bool machine_exists(const std::filesystem::path& dir = machine_dir());

// Splits "DDDD:BB:DD.F" (hexadecimal); nullopt when the text is not one.
struct PciAddress {
  std::uint32_t domain = 0;
  std::uint8_t bus = 0, device = 0, function = 0;
};
std::optional<PciAddress> parse_bdf(const std::string& text);

// The controller's NVMe qualified name as Identify Controller gives it: the
// subsystem NQN without trailing spaces or, when that is empty or the version
// is 0, "nqn.2014.08.org.nvmexpress:" with the vendor and subsystem vendor ids
// in hexadecimal, the 20 serial bytes and the 40 model bytes (blank-padded),
// cut at a NUL and without trailing spaces.
std::string controller_nqn(const NvmeController& c);

// The name of a SCSI disk's device object ("\Device\ScsiDisk_sda"): the disk's
// PDO name property and the name the kernel driver takes block devices by.
std::string scsi_disk_pdo_name(const ScsiDisk& d);
// The same for an NVMe namespace disk on the inbox driver
// ("\Device\NvmeDisk_0000:41:00.0_1").
std::string nvme_namespace_pdo_name(const NvmeController& c, const Namespace& ns);

// "4GiB", "512MiB", "1T", "4096": bytes; nullopt when not a size.
std::optional<std::uint64_t> parse_size(const std::string& text);
std::string format_size(std::uint64_t bytes);

// The host path of an image named in machine.yaml; the name must be a plain
// file name, so nothing outside images/ is ever opened as drive data.
std::filesystem::path image_path(const std::string& image,
                                 const std::filesystem::path& dir = machine_dir());

}  // namespace kalvo::machine

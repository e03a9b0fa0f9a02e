/*
 * Turns the machine description and its state into device nodes, disks and volumes, and opens
 * their paths as handle objects that answer control codes, reads and writes.
 * register_storage_devices gives list_devices and open_storage to the win layer; both work from
 * the current machine and state and from the same list functions, so an enumerated path is also
 * one that opens. An open StorageDevice keeps copies of its controller and disk from the moment of
 * opening, while write protection, the cache setting and the Opal lock are looked up in the state
 * when asked. Changed settings go back through update_state.
 */
#include "devices/storage_devices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "kdriver/driver_state.h"
#include "kdriver/opal_drive.h"
#include "kdriver/vd_io.h"
#include "machine/disks.h"
#include "machine/faults.h"
#include "machine/state.h"
#include "machine/version_memo.h"
#include "win/device_io.h"
#include "win/file.h"
#include "win/storage.h"
#include "win/text.h"

namespace kalvo::platform {

using machine::NvmeController;
using win::DWORD;

namespace {

// The first three are setup classes, for PCIe ports, NVMe controllers and disks. The two after
// them are interface classes, under which storage-port and disk paths are published.
constexpr win::GUID kSystemClass = win::make_guid("{4D36E97D-E325-11CE-BFC1-08002BE10318}");
constexpr win::GUID kScsiAdapterClass = win::make_guid("{4D36E97B-E325-11CE-BFC1-08002BE10318}");
constexpr win::GUID kDiskDriveClass = win::make_guid("{4D36E967-E325-11CE-BFC1-08002BE10318}");
constexpr win::GUID kStoragePortGuid = win::make_guid("{2ACCFE60-C130-11D2-B082-00A0C91EFB8B}");
constexpr win::GUID kDiskGuid = win::make_guid("{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}");

// Values of the Windows STORAGE_BUS_TYPE enumeration, returned at offset 28 of the device
// descriptor.
constexpr std::uint32_t kBusTypeSas = 10, kBusTypeSata = 11, kBusTypeNvme = 17, kBusTypeScsi = 1;

// Text that does not parse gives a default address instead of an error, so the name builders that
// call this need no failure path.
machine::PciAddress bdf_of(const std::string& text) {
  auto a = machine::parse_bdf(text);
  return a ? *a : machine::PciAddress{};
}

// The product part of a disk path: letters, digits, '.' and '-' kept (lower
// case), anything else '_'.
std::string path_word(const std::string& text, std::size_t limit) {
  std::string out;
  // The cut comes before the mapping, and each character maps to exactly one, so the result is
  // never longer than the limit. "Ultra SSD 990" with a limit of 8 gives "ultra_ss".
  for (char c : text.substr(0, limit)) {
    // The character functions are undefined for negative values, which a plain char above 0x7F can
    // have.
    unsigned char u = static_cast<unsigned char>(c);
    out += std::isalnum(u) || c == '.' || c == '-' ? static_cast<char>(std::tolower(u)) : '_';
  }
  return out;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Takes off the space padding at the end only; leading and inner spaces belong to the text and
// stay.
std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Reads two digits a time and ignores a single digit left at the end, so "00253" gives the bytes
// 00 25. Text that is not hexadecimal makes std::stoul throw.
std::vector<std::uint8_t> hex_bytes(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<std::uint8_t> text_bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The part of instance IDs and paths that tells devices of one model apart. "0000:41:00.0" gives
// "000041&0&000". IDs use it in upper case and paths in lower case, so a change here changes both.
std::string location_key(const std::string& bdf) {
  machine::PciAddress a = bdf_of(bdf);
  return fmt::format("{:04x}{:02x}&0&{:02x}{:x}", a.domain, a.bus, a.device, a.function);
}

// The pointer leads into the given state and is valid only as long as that is. Null means that the
// state says nothing of this controller, and callers then fall back on a default.
const nlohmann::json* controller_state(const nlohmann::json& state, const std::string& bdf) {
  if (!state.contains("controllers") || !state["controllers"].contains(bdf)) return nullptr;
  return &state["controllers"][bdf];
}

// A controller counts as present until the state says otherwise, so a new machine needs no
// entries.
bool controller_present(const nlohmann::json& state, const std::string& bdf) {
  const nlohmann::json* c = controller_state(state, bdf);
  return !c || c->value("present", true);
}

// A driver recorded in the state wins over the one in the machine description, which is only the
// starting point.
bool on_product_driver(const NvmeController& c, const nlohmann::json& state) {
  const nlohmann::json* s = controller_state(state, c.bdf);
  return (s ? s->value("driver", c.driver) : c.driver) == "kalvo";
}

bool scsi_present(const nlohmann::json& state, const std::string& id) {
  if (!state.contains("scsi") || !state["scsi"].contains(id)) return true;
  return state["scsi"][id].value("present", true);
}

// Writes a fixed-width text field: longer text is cut, shorter text is filled with spaces, and no
// terminator is added. "AB" in a width of 4 becomes "AB" and two spaces.
void put(std::vector<std::uint8_t>& data, std::size_t offset, const std::string& text, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) data[offset + i] = i < text.size() ? text[i] : ' ';
}

// Stores a value lowest byte first, whatever the host's byte order or the alignment of the offset;
// 0x0102 becomes 02 01. The vector must already reach past the last byte written.
template <typename T>
void put_le(std::vector<std::uint8_t>& data, std::size_t offset, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) data[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The counterpart of put_le. Reading by bytes lets it take fields from a caller's buffer that may
// not be aligned for T.
template <typename T>
T get_le(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(p[i]) << (8 * i);
  return v;
}

// A port exists here to be the parent of a controller. Its instance ID comes from the same
// function that list_nvme_controller_nodes uses for the parent name, which is what links the two
// nodes.
win::DeviceNode pcie_port_node(const std::string& slot) {
  win::DeviceNode node;
  node.instance_id = win::to_utf16(pcie_port_instance_id(slot));
  node.parent = u"HTREE\\ROOT\\0";
  node.setup_class = kSystemClass;
  node.properties.push_back({win::DEVPKEY_Device_LocationInfo, win::DeviceProperty::string(win::to_utf16(pci_location_text(slot)))});
  node.properties.push_back({win::DEVPKEY_Device_Parent, win::DeviceProperty::string(node.parent)});
  return node;
}

void make_device_nodes(const machine::Machine& m, const nlohmann::json& state, std::vector<win::DeviceNode>& out);

void list_devices(std::vector<win::DeviceNode>& out) {
  if (!machine::machine_exists()) return;
  // The nodes follow from the machine and its state alone: while neither
  // has changed, every enumeration (and a drive's start makes many) gets the
  // nodes made for the first instead of building the tree again.
  using Nodes = std::shared_ptr<const std::vector<win::DeviceNode>>;
  static auto* listed = new machine::VersionMemo<Nodes, machine::Machine, nlohmann::json>;  // outlives every static destructor
  const Nodes nodes = listed->get(machine::machine_now(), machine::state_now(),
                                  [](const machine::Machine& m, const nlohmann::json& state) {
                                    auto made = std::make_shared<std::vector<win::DeviceNode>>();
                                    make_device_nodes(m, state, *made);
                                    return Nodes(std::move(made));
                                  });
  // The nodes are copied out because the memo's vector is shared by later enumerations and must
  // not change.
  out.insert(out.end(), nodes->begin(), nodes->end());
}

// Puts ports first, then controllers, then disks, so these parents precede their children. Several
// controllers may name the same parent slot, and the search through ports keeps that slot to one
// node.
void make_device_nodes(const machine::Machine& m, const nlohmann::json& state, std::vector<win::DeviceNode>& out) {
  std::vector<NvmeControllerNode> controllers = list_nvme_controller_nodes(m, state);
  std::vector<std::string> ports;
  for (const auto& c : controllers)
    if (!c.controller.parent_slot.empty() &&
        std::find(ports.begin(), ports.end(), c.controller.parent_slot) == ports.end())
      ports.push_back(c.controller.parent_slot);
  for (const auto& p : ports) out.push_back(pcie_port_node(p));
  // An absent controller still gets its node, marked not present, whereas an absent disk gets
  // none, since list_storage_disks leaves it out.
  for (auto& c : controllers) out.push_back(std::move(c.node));
  for (const StorageDisk& d : list_storage_disks(m, state)) {
    win::DeviceNode node;
    node.instance_id = win::to_utf16(d.instance_id);
    node.parent = win::to_utf16(d.parent);
    node.setup_class = kDiskDriveClass;
    node.properties.push_back({win::DEVPKEY_Device_FriendlyName, win::DeviceProperty::string(win::to_utf16(d.friendly_name))});
    node.properties.push_back({win::DEVPKEY_Device_Parent, win::DeviceProperty::string(node.parent)});
    // Virtual disks come without a PDO name, and the property is then left out instead of being
    // set to an empty text.
    if (!d.pdo_name.empty())
      node.properties.push_back({win::DEVPKEY_Device_PDOName, win::DeviceProperty::string(win::to_utf16(d.pdo_name))});
    node.interfaces.push_back({kDiskGuid, win::to_utf16(d.path), true});
    out.push_back(std::move(node));
  }
}

// ---- the device objects ----------------------------------------------------

struct Extent {
  // One stretch of a disk that a volume occupies, in bytes. The -1 stands until a disk number is
  // filled in.
  int disk_number = -1;
  std::uint64_t offset = 0, length = 0;
};

// One open storage device: a controller's storage-port path, a disk or a
// volume (which answers for the disk it lies on, plus its extents).
class StorageDevice : public win::DeviceObject {
 public:
  StorageDevice(std::string path, bool overlapped) : DeviceObject(overlapped), path_(std::move(path)) {}

  std::string path_;
  // True for a controller's own path and also for the disk or volume of an NVMe namespace, so
  // Identify, log-page and cache requests work through each of them.
  bool has_controller = false;
  NvmeController controller;
  // True for a disk and for a volume that lies on one. A storage-port path and an optical volume
  // leave it false, which is why the disk requests test it first.
  bool has_disk = false;
  StorageDisk disk;
  bool is_volume = false;
  // A volume of an optical drive lies on no disk; an empty drive (no disc, no
  // card in the reader) answers ERROR_NOT_READY.
  bool optical = false;
  bool medium = true;
  // Holds one entry for a volume on a disk and is otherwise empty. The length request relies on
  // that entry when is_volume is set.
  std::vector<Extent> extents;
  int numa_node = 0;

  // The order of the checks matters. An injected fault comes first so that it can hit a request of
  // every kind of device, then a missing medium, then the optical drive's short list, and last the
  // codes for controllers, disks and disk volumes.
  Answer control(DWORD code, std::uint8_t* buffer, DWORD in, DWORD out) override {
    std::string detail = path_;
    // The property number joins the path in the fault's detail, so that a fault can be aimed at
    // one property query and leave the others working.
    if (code == win::IOCTL_STORAGE_QUERY_PROPERTY && in >= 4) detail += fmt::format(" property {}", get_le<std::uint32_t>(buffer));
    // Five digits is the least width, not a limit: 0x7405C appears as it is, and a longer code
    // such as 0x2D1400 keeps its six digits.
    if (auto fault = machine::take_fault_entry(fmt::format("DeviceIoControl:0x{:05X}", code), detail))
      if (fault->mode == "fail") return {fault->error ? fault->error : win::ERROR_IO_DEVICE, 0, false};
    // Standing before the optical branch, this makes an empty drive answer not ready even when
    // asked for its device number.
    if (is_volume && !medium) return {win::ERROR_NOT_READY};
    if (optical) return optical_control(code, buffer, out);
    switch (code) {
      case win::IOCTL_STORAGE_QUERY_PROPERTY: return query(buffer, in, out);
      case win::IOCTL_STORAGE_SET_PROPERTY: return set_property(buffer, in, out);
      case win::IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES: return deallocate(in);
      case win::IOCTL_DISK_GET_LENGTH_INFO: {
        if (!has_disk) return {win::ERROR_INVALID_FUNCTION};
        if (out < 8) return {win::ERROR_INSUFFICIENT_BUFFER};
        // A volume reports the length of its own extent, not that of the disk beneath it.
        const std::uint64_t length = is_volume ? extents[0].length : disk.size;
        std::memcpy(buffer, &length, 8);
        return {win::ERROR_SUCCESS, 8};
      }
      case win::IOCTL_STORAGE_GET_DEVICE_NUMBER: {
        if (!has_disk) return {win::ERROR_INVALID_FUNCTION};
        if (out < 12) return {win::ERROR_INSUFFICIENT_BUFFER};
        // Device type, device number and partition number, in the order of STORAGE_DEVICE_NUMBER.
        // The whole disk is partition 0, and a volume reports 1.
        const std::uint32_t v[3] = {win::FILE_DEVICE_DISK, static_cast<std::uint32_t>(disk.disk_number),
                                    is_volume ? 1u : 0u};
        std::memcpy(buffer, v, 12);
        return {win::ERROR_SUCCESS, 12};
      }
      case win::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: return volume_extents(buffer, out);
      case win::IOCTL_STORAGE_READ_CAPACITY: return read_capacity(buffer, out);
      case win::IOCTL_DISK_DELETE_DRIVE_LAYOUT: return delete_layout();
      case win::IOCTL_DISK_SET_CACHE_INFORMATION: return set_cache_information(buffer, in);
      case win::IOCTL_DISK_SET_DISK_ATTRIBUTES: return set_disk_attributes(buffer, in);
      default: return {win::ERROR_INVALID_FUNCTION};
    }
  }

  DWORD read(void* buffer, DWORD length, DWORD* transferred) override { return transfer(buffer, length, transferred, true); }
  // The cast only lets reads and writes share transfer; with reading false the buffer is a source
  // and is not written to.
  DWORD write(const void* buffer, DWORD length, DWORD* transferred) override {
    return transfer(const_cast<void*>(buffer), length, transferred, false);
  }
  // Positions past the end are accepted, and a later image transfer there moves nothing. A result
  // below zero is refused and leaves the position as it was. An unknown method gets the end as its
  // base, but is turned away before that is used.
  DWORD seek(std::int64_t distance, DWORD method, std::int64_t* position) override {
    std::int64_t base = method == win::FILE_BEGIN ? 0 : method == win::FILE_CURRENT ? position_
                        : static_cast<std::int64_t>(disk.size);
    if (method > win::FILE_END) return win::ERROR_INVALID_PARAMETER;
    if (base + distance < 0) return win::ERROR_NEGATIVE_SEEK;
    position_ = base + distance;
    if (position) *position = position_;
    return win::ERROR_SUCCESS;
  }
  DWORD flush() override { return win::ERROR_SUCCESS; }

 private:
  // One file pointer for reads, writes and seeks. An image transfer moves it only when it
  // succeeds, while a virtual drive's transfer moves it by the bytes reported, even beside an
  // error.
  std::int64_t position_ = 0;

  Answer read_capacity(std::uint8_t* buffer, DWORD out) {
    if (!has_disk) return {win::ERROR_INVALID_FUNCTION};
    if (out < sizeof(win::STORAGE_READ_CAPACITY)) return {win::ERROR_INSUFFICIENT_BUFFER};
    win::STORAGE_READ_CAPACITY capacity;
    capacity.BlockLength = disk.sector_size;
    // Counts whole sectors, so a remainder at the end is dropped here, while DiskLength keeps the
    // size in full.
    capacity.NumberOfBlocks = static_cast<std::int64_t>(disk.size / disk.sector_size);
    capacity.DiskLength = static_cast<std::int64_t>(disk.size);
    std::memcpy(buffer, &capacity, sizeof capacity);
    return {win::ERROR_SUCCESS, sizeof capacity};
  }

  // A short buffer still succeeds with the part that fits. Callers use this to ask twice: the
  // first 8 bytes hold the version and the full size, which tells them how much room the second
  // call needs. Less than that is refused.
  Answer reply(std::uint8_t* buffer, DWORD out, const std::vector<std::uint8_t>& data) {
    if (out < 8) return {win::ERROR_INSUFFICIENT_BUFFER};
    const DWORD n = std::min<DWORD>(out, static_cast<DWORD>(data.size()));
    std::memcpy(buffer, data.data(), n);
    return {win::ERROR_SUCCESS, n};
  }

  Answer query(std::uint8_t* buffer, DWORD in, DWORD out) {
    if (in < 8) return {win::ERROR_INVALID_PARAMETER};
    const DWORD property = get_le<std::uint32_t>(buffer), type = get_le<std::uint32_t>(buffer + 4);
    if (type != win::PropertyStandardQuery) return {win::ERROR_INVALID_FUNCTION};
    // Asked ahead of the disk test because a storage-port path has a controller but no disk.
    if (property == win::StorageAdapterProtocolSpecificProperty) return protocol_query(buffer, in, out);
    if (!has_disk) return {win::ERROR_INVALID_FUNCTION};
    if (property == win::StorageDeviceProperty) return reply(buffer, out, device_descriptor());
    if (property == win::StorageDeviceIdProperty) return reply(buffer, out, device_identifiers());
    return {win::ERROR_INVALID_FUNCTION};
  }

  // Builds the fixed part and appends the four texts, each ended by a zero byte. Every text's
  // offset is the size of the vector just before it is added: the vendor starts right after the
  // fixed part, and with the vendor "NVMe" the product starts 5 bytes later.
  std::vector<std::uint8_t> device_descriptor() const {
    std::vector<std::uint8_t> d(win::kStorageDeviceDescriptorSize, 0);
    auto add = [&](std::size_t field, const std::string& text) {
      put_le<std::uint32_t>(d, field, static_cast<std::uint32_t>(d.size()));
      d.insert(d.end(), text.begin(), text.end());
      d.push_back(0);
    };
    put_le<std::uint32_t>(d, 0, win::kStorageDeviceDescriptorSize);
    add(12, disk.vendor);
    add(16, disk.product);
    add(20, disk.revision);
    add(24, disk.serial);
    put_le<std::uint32_t>(d, 28, disk.bus_type);
    // The total size is known only after the last text has been added.
    put_le<std::uint32_t>(d, 4, static_cast<std::uint32_t>(d.size()));
    return d;
  }

  // Writes a 12-byte header with the number of identifiers, then the entries one after the other.
  // A disk without identifiers gives the header alone with a count of 0.
  std::vector<std::uint8_t> device_identifiers() const {
    std::vector<std::uint8_t> d(12, 0);
    put_le<std::uint32_t>(d, 0, win::kStorageDeviceIdDescriptorSize);
    put_le<std::uint32_t>(d, 8, static_cast<std::uint32_t>(disk.identifiers.size()));
    for (const Designator& id : disk.identifiers) {
      std::size_t at = d.size();
      // Rounds header and bytes up to a multiple of 4 so that the next entry starts aligned: 21
      // becomes 24, and 24 stays 24. The resize fills the gap with zeroes.
      std::size_t next = (win::kStorageIdentifierHeaderSize + id.bytes.size() + 3) & ~std::size_t{3};
      d.resize(at + next, 0);
      put_le<std::uint32_t>(d, at, id.code_set);
      put_le<std::uint32_t>(d, at + 4, id.type);
      put_le<std::uint16_t>(d, at + 8, static_cast<std::uint16_t>(id.bytes.size()));
      // The step to the next entry is written for the last one too, so a reader has to stop by the
      // count.
      put_le<std::uint16_t>(d, at + 10, static_cast<std::uint16_t>(next));
      put_le<std::uint32_t>(d, at + 12, id.association);
      std::copy(id.bytes.begin(), id.bytes.end(), d.begin() + static_cast<long>(at + 16));
    }
    put_le<std::uint32_t>(d, 4, static_cast<std::uint32_t>(d.size()));
    return d;
  }

  Answer protocol_query(std::uint8_t* buffer, DWORD in, DWORD out) {
    if (!has_controller) return {win::ERROR_INVALID_FUNCTION};
    const DWORD size = std::max(in, out);
    // The 8 bytes of the query header and the 40 of the protocol data make 48. Input and output
    // share the buffer, so the fields are taken into locals before the answer is written over
    // them.
    if (in < 48) return {win::ERROR_INVALID_PARAMETER};
    std::uint8_t* p = buffer + 8;  // STORAGE_PROTOCOL_SPECIFIC_DATA
    const DWORD protocol = get_le<std::uint32_t>(p), data_type = get_le<std::uint32_t>(p + 4);
    const DWORD value = get_le<std::uint32_t>(p + 8), sub_value = get_le<std::uint32_t>(p + 12);
    const DWORD offset = get_le<std::uint32_t>(p + 16), length = get_le<std::uint32_t>(p + 20);
    if (protocol != win::ProtocolTypeNvme || offset < win::kProtocolSpecificDataSize) return {win::ERROR_INVALID_PARAMETER};
    // Summed in 64 bits, because two large 32-bit values would wrap and pass the test. An offset
    // of 40 and a length of 4096 need an output of at least 8 + 40 + 4096 = 4144 bytes.
    if (std::uint64_t{8} + offset + length > size || std::uint64_t{8} + offset + length > out)
      return {win::ERROR_INVALID_PARAMETER};
    std::vector<std::uint8_t> data;
    // A feature's value goes back in this field, at offset 32 of the buffer, and not in the data
    // block, which then stays zero. Identify and log-page answers leave it 0.
    std::uint32_t dword0 = 0;
    // For Identify the value selects the structure: 1 is the controller, 0 is a namespace whose
    // number comes in the sub-value.
    if (data_type == win::NVMeDataTypeIdentify && value == 1) {
      data = identify_controller_data(controller);
    } else if (data_type == win::NVMeDataTypeIdentify && value == 0) {
      data = identify_namespace_data(controller, sub_value);
      if (data.empty()) return {win::ERROR_INVALID_PARAMETER};
    } else if (data_type == win::NVMeDataTypeLogPage && value == 2) {
      // "smart_read" (match: the controller's BDF) fails the read, or holds
      // it until the entry is removed.
      if (auto fault = machine::take_fault_entry("smart_read", controller.bdf)) {
        if (fault->mode == "fail") return {fault->error ? fault->error : win::ERROR_IO_DEVICE};
        if (fault->mode == "hang") machine::hang_while_fault("smart_read", controller.bdf);
      }
      data = smart_log_data(controller);
    } else if (data_type == win::NVMeDataTypeFeature && value == 6) {
      // The version of the state last parsed while the file is unchanged:
      // a cache query costs no parse of the machine's state.
      dword0 = write_cache_enabled(controller, *machine::state_now()) ? 1 : 0;
    } else {
      return {win::ERROR_INVALID_FUNCTION};
    }
    // The answer has exactly the length asked for: longer data is cut, and shorter data is
    // followed by zeroes. A 512-byte log page read with a length of 4096 ends in 3584 zero bytes.
    if (data.size() > length) data.resize(length);
    std::memset(buffer + 8 + offset, 0, length);
    std::copy(data.begin(), data.end(), buffer + 8 + offset);
    std::vector<std::uint8_t> header(8);
    put_le<std::uint32_t>(header, 0, win::kProtocolDataDescriptorSize);
    put_le<std::uint32_t>(header, 4, win::kProtocolDataDescriptorSize);
    // Only the version and size are replaced here. Apart from the feature value below, the
    // caller's protocol fields stay in the buffer as sent.
    std::memcpy(buffer, header.data(), 8);
    std::memcpy(p + 24, &dword0, 4);
    return {win::ERROR_SUCCESS, 8 + offset + length};
  }

  Answer set_property(std::uint8_t* buffer, DWORD in, DWORD out) {
    if (!has_controller) return {win::ERROR_INVALID_FUNCTION};
    if (in < 48 || out < 8) return {win::ERROR_INVALID_PARAMETER};
    std::uint8_t* p = buffer + 8;
    // The one property that can be set is NVMe feature 6, the volatile write cache. Other
    // combinations are refused before anything changes.
    if (get_le<std::uint32_t>(buffer) != win::StorageAdapterProtocolSpecificProperty ||
        get_le<std::uint32_t>(p) != win::ProtocolTypeNvme || get_le<std::uint32_t>(p + 4) != win::NVMeDataTypeFeature ||
        get_le<std::uint32_t>(p + 8) != 6)
      return {win::ERROR_INVALID_FUNCTION};
    if (!(controller.vwc & 1)) return {win::ERROR_IO_DEVICE};  // no volatile write cache to switch
    const bool enable = (get_le<std::uint32_t>(p + 12) & 1) != 0;
    const std::string bdf = controller.bdf;
    // Keyed by the controller's address, so the setting holds for other handles too, and
    // write_cache_enabled finds it on the next query.
    machine::update_state([&](nlohmann::json& s) { s["controllers"][bdf]["write_cache"] = enable; });
    std::vector<std::uint8_t> header(8);
    put_le<std::uint32_t>(header, 0, win::kProtocolDataDescriptorSize);
    put_le<std::uint32_t>(header, 4, win::kProtocolDataDescriptorSize);
    std::memcpy(buffer, header.data(), 8);
    return {win::ERROR_SUCCESS, std::min<DWORD>(out, 76)};
  }

  // Whole-device deallocate: the namespace reads as zeroes afterwards (the
  // image keeps its size and becomes sparse again).
  Answer deallocate(DWORD in) {
    if (!has_disk || disk.kind != StorageDisk::Kind::nvme_namespace) return {win::ERROR_INVALID_FUNCTION};
    if (in < 28) return {win::ERROR_INVALID_PARAMETER};
    // A namespace without an image has no stored data to drop, so the request succeeds at once.
    if (disk.image.empty()) return {win::ERROR_SUCCESS};
    int fd = ::open(disk.image.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return {win::error_from_errno(errno)};
    struct stat st {};
    // The size has to be read before the first truncation, which loses it. Cutting to 0 discards
    // the data, and growing back leaves a hole that reads as zeroes.
    bool ok = ::fstat(fd, &st) == 0 && ::ftruncate(fd, 0) == 0 && ::ftruncate(fd, st.st_size) == 0;
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return {ok ? win::ERROR_SUCCESS : win::error_from_errno(err)};
  }

  // A CD/DVD volume: its device number names a CD-ROM device; it has no
  // disk extents.
  Answer optical_control(DWORD code, std::uint8_t* buffer, DWORD out) {
    if (code != win::IOCTL_STORAGE_GET_DEVICE_NUMBER) return {win::ERROR_INVALID_FUNCTION};
    if (out < 12) return {win::ERROR_INSUFFICIENT_BUFFER};
    // A partition number of all ones is Windows' sign for a device that cannot be partitioned.
    const std::uint32_t v[3] = {win::FILE_DEVICE_CD_ROM, 0, 0xFFFFFFFFu};
    std::memcpy(buffer, v, 12);
    return {win::ERROR_SUCCESS, 12};
  }

  Answer volume_extents(std::uint8_t* buffer, DWORD out) {
    if (!is_volume) return {win::ERROR_INVALID_FUNCTION};
    // The count takes 8 bytes with its padding, and each extent takes 24: the disk number with
    // padding, the offset and the length. One extent therefore needs 32 bytes.
    const DWORD needed = static_cast<DWORD>(8 + 24 * extents.size());
    if (out < needed) {
      // As Windows does: the count of extents tells the caller the size to ask for.
      if (out < 8) return {win::ERROR_INSUFFICIENT_BUFFER};
      const std::uint32_t count = static_cast<std::uint32_t>(extents.size());
      std::memset(buffer, 0, 8);
      std::memcpy(buffer, &count, 4);
      return {win::ERROR_MORE_DATA, 8};
    }
    std::vector<std::uint8_t> d(needed, 0);
    put_le<std::uint32_t>(d, 0, static_cast<std::uint32_t>(extents.size()));
    for (std::size_t i = 0; i < extents.size(); ++i) {
      put_le<std::uint32_t>(d, 8 + 24 * i, static_cast<std::uint32_t>(extents[i].disk_number));
      put_le<std::uint64_t>(d, 16 + 24 * i, extents[i].offset);
      put_le<std::uint64_t>(d, 24 + 24 * i, extents[i].length);
    }
    std::memcpy(buffer, d.data(), needed);
    return {win::ERROR_SUCCESS, needed};
  }

  // Volumes are left out although they carry the same disk, so settings and transfers of a virtual
  // drive go through its disk path only.
  bool virtual_disk() const { return has_disk && !is_volume && disk.kind == StorageDisk::Kind::virtual_disk; }
  // Takes the number after the three characters "vd:", so "vd:7" gives 7. Call it only where
  // virtual_disk() holds: other disks have owners of another form.
  std::uint32_t virtual_key() const { return static_cast<std::uint32_t>(std::stoul(disk.owner.substr(3))); }

  // Changes the drive's record in the state. The copy in disk keeps its values from the opening,
  // so a setting that can change must be read from the state, as virtual_disk_read_only does.
  void change_virtual_disk(const std::function<void(machine::VirtualDisk&)>& change) {
    machine::update_state([&](nlohmann::json& s) { machine::change_virtual_disk(s, virtual_key(), change); });
  }

  // The GPT areas: the whole 4096-byte blocks holding the first 34 and the
  // last 33 sectors are zeroed.
  Answer delete_layout() {
    if (!virtual_disk()) return {win::ERROR_INVALID_FUNCTION};
    constexpr std::uint64_t kBlock = 4096;
    // Rounds the head up and the tail's start down to whole blocks. With 4096-byte sectors the
    // head is 34 * 4096 = 139264 bytes, already a multiple; with 512-byte sectors, 17408 would
    // become 20480.
    const std::uint64_t head = (34 * std::uint64_t{disk.sector_size} + kBlock - 1) / kBlock * kBlock;
    // A disk of 33 sectors or fewer is cleared from its start, since the subtraction would wrap
    // below zero.
    const std::uint64_t tail_at = disk.size > 33 * std::uint64_t{disk.sector_size}
                                      ? (disk.size - 33 * std::uint64_t{disk.sector_size}) / kBlock * kBlock
                                      : 0;
    // The head is limited to the disk's size. On a small disk the two ranges may overlap, and the
    // shared part is simply zeroed twice.
    for (auto [at, length] : {std::pair{std::uint64_t{0}, std::min(head, disk.size)},
                              std::pair{tail_at, disk.size - tail_at}}) {
      std::vector<std::uint8_t> zeros(length, 0);
      std::uint64_t moved = 0;
      // The first failure ends the request, so the deletion is counted only when both areas have
      // been written. These writes leave the file pointer alone.
      if (DWORD e = kdriver::virtual_disk_io(virtual_key(), zeros.data(), at, length, false, &moved)) return {e};
    }
    change_virtual_disk([](machine::VirtualDisk& d) { ++d.layout_deletes; });
    return {win::ERROR_SUCCESS};
  }

  Answer set_cache_information(const std::uint8_t* buffer, DWORD in) {
    if (!virtual_disk()) return {win::ERROR_INVALID_FUNCTION};
    // The structure must match in size exactly. Of its fields only the write-cache flag is taken
    // over.
    if (in != sizeof(win::DISK_CACHE_INFORMATION)) return {win::ERROR_INVALID_PARAMETER};
    win::DISK_CACHE_INFORMATION info;
    std::memcpy(&info, buffer, sizeof info);
    change_virtual_disk([&](machine::VirtualDisk& d) { d.write_cache = info.WriteCacheEnabled != 0; });
    return {win::ERROR_SUCCESS};
  }

  Answer set_disk_attributes(const std::uint8_t* buffer, DWORD in) {
    if (!virtual_disk()) return {win::ERROR_INVALID_FUNCTION};
    if (in != sizeof(win::SET_DISK_ATTRIBUTES)) return {win::ERROR_INVALID_PARAMETER};
    win::SET_DISK_ATTRIBUTES attributes;
    std::memcpy(&attributes, buffer, sizeof attributes);
    // Version carries the size of the structure, by which Windows tells its revisions apart.
    if (attributes.Version != sizeof attributes) return {win::ERROR_INVALID_PARAMETER};
    // The mask names the attributes to change. Without the read-only bit in it the request
    // succeeds and the drive stays as it is, whatever Attributes holds.
    if (attributes.AttributesMask & win::DISK_ATTRIBUTE_READ_ONLY) {
      const bool read_only = (attributes.Attributes & win::DISK_ATTRIBUTE_READ_ONLY) != 0;
      change_virtual_disk([&](machine::VirtualDisk& d) { d.read_only = read_only; });
    }
    return {win::ERROR_SUCCESS};
  }

  // Asked on every write: the state as last parsed, read again only when the
  // file changed.
  bool virtual_disk_read_only() const {
    // The shared pointer is kept in a local so that this version of the state stays alive while
    // the reference into it is used.
    const auto held_state = machine::state_now();
    const nlohmann::json& state = *held_state;
    const std::string k = std::to_string(virtual_key());
    const auto disks = state.find("virtual_disks");
    // A drive without a record, or a record without the flag, counts as writable.
    if (disks == state.end() || !disks->is_object()) return false;
    const auto d = disks->find(k);
    return d != disks->end() && d->is_object() && d->value("read_only", false);
  }

  // Whether any group can have a member left to serve its virtual drives; a
  // driver without one fails the request at once instead of letting it wait
  // for a completion no engine gives (the service that ran the groups was
  // killed and its drives were handed to another driver). Kept for the
  // versions of the machine and its state, as every transfer asks.
  static bool members_left() {
    static auto* memo = new machine::VersionMemo<bool, machine::Machine, nlohmann::json>;  // any thread may ask at exit
    return memo->get(machine::machine_now(), machine::state_now(),
                     [](const machine::Machine& m, const nlohmann::json& state) {
                       return kdriver::DriverState::view(state).holds_member_instance(m);
                     });
  }

  // A virtual drive's disk: the kernel driver carries the request to the GPU.
  DWORD virtual_transfer(void* buffer, DWORD length, DWORD* transferred, bool reading) {
    const std::uint32_t key = static_cast<std::uint32_t>(std::stoul(disk.owner.substr(3)));
    if (!members_left()) return win::ERROR_IO_DEVICE;
    std::uint64_t moved = 0;
    const DWORD e = kdriver::virtual_disk_io(key, static_cast<std::uint8_t*>(buffer),
                                             static_cast<std::uint64_t>(position_), length, reading, &moved);
    // Done before the error is returned: bytes moved ahead of a failure still count for the
    // position and for the caller's total.
    position_ += static_cast<std::int64_t>(moved);
    if (transferred) *transferred = static_cast<DWORD>(moved);
    return e;
  }

  // Virtual drives branch off first because they have no image file. Other disks go on to theirs,
  // with the checks in order: is there an image, is the media unlocked, are position and length
  // whole sectors, does the range begin within the disk.
  DWORD transfer(void* buffer, DWORD length, DWORD* transferred, bool reading) {
    if (transferred) *transferred = 0;
    if (virtual_disk()) {
      if (!reading && virtual_disk_read_only()) return win::ERROR_WRITE_PROTECT;
      return virtual_transfer(buffer, length, transferred, reading);
    }
    if (!has_disk || is_volume || disk.image.empty()) return win::ERROR_INVALID_FUNCTION;
    // The test for Opal comes first, so drives without it skip reading the state. The lock itself
    // is read at each transfer, so one that falls after the opening counts as well.
    if (disk.has_controller && disk.controller.opal.present &&
        kdriver::opal_media_locked(machine::read_state(), disk.controller))
      return win::ERROR_IO_DEVICE;  // a locked self-encrypting drive refuses its media
    std::uint64_t pos = static_cast<std::uint64_t>(position_);
    // A raw disk moves whole sectors only: Windows refuses anything else.
    if (pos % disk.sector_size != 0 || length % disk.sector_size != 0) return win::ERROR_INVALID_PARAMETER;
    if (pos >= disk.size) return win::ERROR_SUCCESS;  // past the end: nothing moves
    // A transfer across the end is shortened. On a disk of 1048576 bytes, 8192 bytes asked for at
    // 1044480 become 4096, and the caller sees that count as transferred.
    const DWORD n = static_cast<DWORD>(std::min<std::uint64_t>(length, disk.size - pos));
    int fd = ::open(disk.image.c_str(), (reading ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd < 0) return win::error_from_errno(errno);
    DWORD done = 0;
    // One pread or pwrite may move less than asked, so the loop goes on from where the last one
    // stopped.
    while (done < n) {
      ssize_t r = reading ? ::pread(fd, static_cast<char*>(buffer) + done, n - done, static_cast<off_t>(pos + done))
                          : ::pwrite(fd, static_cast<char*>(buffer) + done, n - done, static_cast<off_t>(pos + done));
      if (r < 0) {
        int err = errno;
        ::close(fd);
        return win::error_from_errno(err);
      }
      if (r == 0) {  // a short image reads as zeroes up to the disk's length
        if (reading) std::memset(static_cast<char*>(buffer) + done, 0, n - done);
        else { ::close(fd); return win::ERROR_WRITE_FAULT; }
        done = n;
        break;
      }
      done += static_cast<DWORD>(r);
    }
    ::close(fd);
    // Reached only on success. An error return above leaves the position and the reported count
    // unchanged, even if part of the data had moved.
    position_ += done;
    if (transferred) *transferred = done;
    return win::ERROR_SUCCESS;
  }
};

bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Device paths are compared as Windows does, in UTF-16 ignoring the case of
// ASCII letters; paths of ASCII alone, as the machine's are, without the
// conversion.
bool same_path(const std::string& a, std::string_view b) {
  if (ascii(a) && ascii(b)) {
    // Folds A to Z only and ignores the locale, which matches the comparison used for other text
    // below.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // With both ends given, paths of different lengths compare unequal, so a mere prefix does not
    // match.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) { return lower(x) == lower(y); });
  }
  return win::equal_ignoring_ascii_case(win::to_utf16(a), win::to_utf16(b));
}

// The storage port path of each controller of `m`, in its order; made once
// per version of the machine.
std::shared_ptr<const std::vector<std::string>> storage_port_paths(const std::shared_ptr<const machine::Machine>& m) {
  using Paths = std::shared_ptr<const std::vector<std::string>>;
  static auto* made = new machine::VersionMemo<Paths, machine::Machine>;  // outlives every static destructor
  return made->get(m, [](const machine::Machine& machine) {
    auto paths = std::make_shared<std::vector<std::string>>();
    // One path for each controller, absent ones included, because open_storage pairs the two lists
    // by index.
    for (const NvmeController& c : machine.nvme) paths->push_back(storage_port_path(c));
    return Paths(std::move(paths));
  });
}

// Looks for the path among storage ports, then disks, then volumes, and returns null when none
// matches. It compares names with the current lists instead of taking the path apart, so only
// devices present at this moment can be opened.
std::shared_ptr<win::HandleObject> open_storage(std::string_view path, DWORD, DWORD flags, DWORD*) {
  if (!machine::machine_exists()) return nullptr;
  // The loop stops at four characters so that a bare prefix keeps its last backslash.
  std::string p(path);
  while (p.size() > 4 && p.back() == '\\') p.pop_back();  // a volume opened by its name with the backslash
  // Both pointers are held for the whole function, as the references below lead into what they
  // own.
  const auto held_machine = machine::machine_now();
  const machine::Machine& m = *held_machine;
  const auto held_state = machine::state_now();
  const nlohmann::json& state = *held_state;
  const bool overlapped = (flags & win::FILE_FLAG_OVERLAPPED) != 0;
  const auto paths = storage_port_paths(held_machine);
  for (std::size_t i = 0; i < m.nvme.size(); ++i) {
    const NvmeController& c = m.nvme[i];
    if (!same_path((*paths)[i], p) || !controller_present(state, c.bdf)) continue;
    auto dev = std::make_shared<StorageDevice>(p, overlapped);
    dev->has_controller = true;
    dev->controller = c;
    dev->numa_node = c.numa_node;
    return dev;
  }
  std::vector<StorageDisk> disks = list_storage_disks(m, state);
  // Used for disks and, with the volume fields added afterwards, for volumes. The controller
  // fields follow the disk, so only an NVMe namespace brings a controller along.
  auto disk_device = [&](const StorageDisk& d) {
    auto dev = std::make_shared<StorageDevice>(p, overlapped);
    dev->has_disk = true;
    dev->disk = d;
    dev->has_controller = d.has_controller;
    dev->controller = d.controller;
    dev->numa_node = d.numa_node;
    return dev;
  };
  // A disk opens by its interface path or by its current number. The number can change when a
  // driver move or a removal takes the disk away, while the path follows from the device itself.
  for (const StorageDisk& d : disks)
    if (same_path(d.path, p) || same_path(fmt::format("\\\\.\\PhysicalDrive{}", d.disk_number), p))
      return disk_device(d);
  for (const StorageVolume& v : list_storage_volumes(m, state)) {
    if (!same_path(v.guid_path, p) && !same_path("\\\\.\\" + v.name, p)) continue;
    // Handled before the search for a disk, as an optical volume has no owner to look for.
    if (v.type == "optical") {
      auto dev = std::make_shared<StorageDevice>(p, overlapped);
      dev->is_volume = true;
      dev->optical = true;
      dev->medium = v.medium;
      return dev;
    }
    for (const StorageDisk& d : disks) {
      if (d.owner != v.disk_owner) continue;
      auto dev = disk_device(d);
      dev->is_volume = true;
      dev->medium = v.medium;
      // A length of 0 means the rest of the disk: at offset 100 of a disk of 1000 bytes that is
      // 900. The inner minimum gives 0 instead of a wrapped value when the offset lies past the
      // end.
      dev->extents.push_back({d.disk_number, v.offset, v.length ? v.length : d.size - std::min(d.size, v.offset)});
      return dev;
    }
  }
  return nullptr;
}

}  // namespace

// ---- names -----------------------------------------------------------------

std::string pcie_port_instance_id(const std::string& slot_bdf) {
  // For the slot "0000:40:01.0" the ID ends in "3&000040&0&010".
  return "PCI\\VEN_8086&DEV_352A&CC_060400\\3&" + upper(location_key(slot_bdf));
}

std::string nvme_controller_instance_id(const NvmeController& c) {
  return fmt::format("PCI\\VEN_{:04X}&CC_010802\\4&{}", c.vendor_id, upper(location_key(c.bdf)));
}

// The interface path has the parts of nvme_controller_instance_id in lower case, with '#' as the
// separator and the interface class at the end. open_storage compares against this text, so
// enumeration and opening must both take it from here.
std::string storage_port_path(const NvmeController& c) {
  return fmt::format("\\\\?\\pci#ven_{:04x}&cc_010802#4&{}#{}", c.vendor_id, location_key(c.bdf),
                     kStoragePortInterfaceClass);
}

// The model is trimmed first because the padding of a short one would turn into underscores. The
// namespace number in six hexadecimal digits keeps the disks of one controller apart; namespace 1
// is "000001".
std::string nvme_disk_path(const NvmeController& c, const machine::Namespace& ns) {
  return fmt::format("\\\\?\\scsi#disk&ven_nvme&prod_{}#5&{}&{:06x}#{}", path_word(trimmed(c.model), 16),
                     location_key(c.bdf), ns.nsid, machine::kDiskInterfaceClass);
}

// Vendor and product are shared by disks of one model, so the disk's ID is what makes the path
// differ.
std::string scsi_disk_path(const machine::ScsiDisk& d) {
  return fmt::format("\\\\?\\scsi#disk&ven_{}&prod_{}#4&{}&0&000000#{}", path_word(d.vendor, 8),
                     path_word(d.product, 16), path_word(d.id, 32), machine::kDiskInterfaceClass);
}

// The numbers are decimal here although the address is written in hexadecimal: "0000:41:00.0"
// becomes "PCI bus 65, device 0, function 0".
std::string pci_location_text(const std::string& bdf) {
  machine::PciAddress a = bdf_of(bdf);
  return fmt::format("PCI bus {}, device {}, function {}", a.bus, a.device, a.function);
}

// ---- the model -------------------------------------------------------------

std::vector<NvmeControllerNode> list_nvme_controller_nodes() {
  if (!machine::machine_exists()) return {};
  return list_nvme_controller_nodes(machine::load_machine(), *machine::state_now());
}

// Returns one entry for each controller, in the machine's order, and includes absent ones. Callers
// that want working controllers have to test present themselves.
std::vector<NvmeControllerNode> list_nvme_controller_nodes(const machine::Machine& m, const nlohmann::json& state) {
  std::vector<NvmeControllerNode> out;
  for (const NvmeController& c : m.nvme) {
    NvmeControllerNode n;
    n.controller = c;
    n.product_driver = on_product_driver(c, state);
    n.present = controller_present(state, c.bdf);
    win::DeviceNode& node = n.node;
    node.instance_id = win::to_utf16(nvme_controller_instance_id(c));
    // A controller without a parent slot hangs directly from the root of the tree.
    node.parent = win::to_utf16(c.parent_slot.empty() ? std::string("HTREE\\ROOT\\0") : pcie_port_instance_id(c.parent_slot));
    node.setup_class = kScsiAdapterClass;
    node.present = n.present;
    // Description and INF are chosen by the same flag so that they always name the same driver.
    const char* desc = n.product_driver ? kProductDriverDesc : kInboxDriverDesc;
    const char* inf = n.product_driver ? kProductDriverInf : kInboxDriverInf;
    auto text = [](const std::string& s) { return win::DeviceProperty::string(win::to_utf16(s)); };
    node.properties.push_back({win::DEVPKEY_Device_FriendlyName, text(desc)});
    node.properties.push_back({win::DEVPKEY_Device_DriverDesc, text(desc)});
    node.properties.push_back({win::DEVPKEY_Device_DriverInfPath, text(inf)});
    node.properties.push_back({win::DEVPKEY_Device_LocationInfo, text(pci_location_text(c.bdf))});
    node.properties.push_back({win::DEVPKEY_Device_Parent, win::DeviceProperty::string(node.parent)});
    node.properties.push_back({win::DEVPKEY_Device_Numa_Node, win::DeviceProperty::uint32(static_cast<std::uint32_t>(c.numa_node))});
    node.interfaces.push_back({kStoragePortGuid, win::to_utf16(storage_port_path(c)), true});
    out.push_back(std::move(n));
  }
  return out;
}

// Collects SCSI disks, namespaces of controllers on the inbox driver, and virtual disks, in that
// order. The owner text of each is its lasting name: it keys the disk number in the state for the
// first two kinds and ties volumes to their disks.
std::vector<StorageDisk> list_storage_disks(const machine::Machine& m, const nlohmann::json& state) {
  std::vector<StorageDisk> out;
  // A disk for which the state holds no number is still listed, with -1.
  auto number = [&](const std::string& owner) {
    auto n = machine::disk_number(state, owner);
    return n ? *n : -1;
  };
  for (const machine::ScsiDisk& s : m.scsi) {
    if (!scsi_present(state, s.id)) continue;
    StorageDisk d;
    d.kind = StorageDisk::Kind::scsi;
    d.path = scsi_disk_path(s);
    // The same words with the same limits as in scsi_disk_path, but in upper case, so that ID and
    // path describe one device.
    d.instance_id = "SCSI\\DISK&VEN_" + upper(path_word(s.vendor, 8)) + "&PROD_" + upper(path_word(s.product, 16)) +
                    "\\4&" + upper(path_word(s.id, 32)) + "&0&000000";
    d.parent = "PCI\\VEN_8086&DEV_A382&CC_010601\\3&11583659&0&B8";  // the SATA/SAS adapter
    d.friendly_name = s.vendor + " " + s.product;
    d.vendor = s.vendor;
    d.product = s.product;
    d.revision = "1.0";
    d.serial = s.id;
    // SATA disks show the vendor "ATA" when seen through SCSI inquiry data, which is how the two
    // buses are told apart.
    d.bus_type = s.vendor == "ATA" ? kBusTypeSata : kBusTypeSas;
    d.size = s.size;
    // Without an image name the path stays empty, and transfers to the disk are then refused.
    if (!s.image.empty()) d.image = machine::image_path(s.image);
    d.owner = "scsi:" + s.id;
    d.disk_number = number(d.owner);
    d.pdo_name = machine::scsi_disk_pdo_name(s);
    // The three numbers are code set, type and association from SCSI device identification: 2, 1
    // is ASCII text of a T10 vendor ID, 1, 2 a binary EUI-64, 1, 3 a binary NAA name, and 3, 8 a
    // UTF-8 name string. An empty value adds no designator.
    if (!s.t10.empty()) d.identifiers.push_back({2, 1, 0, text_bytes(s.t10)});
    if (!s.eui64.empty()) d.identifiers.push_back({1, 2, 0, hex_bytes(s.eui64)});
    if (!s.naa.empty()) d.identifiers.push_back({1, 3, 0, hex_bytes(s.naa)});
    if (!s.name.empty()) d.identifiers.push_back({3, 8, 0, text_bytes(s.name)});
    out.push_back(std::move(d));
  }
  for (const NvmeControllerNode& n : list_nvme_controller_nodes(m, state)) {
    if (!n.present || n.product_driver) continue;  // the product driver presents no disk of its own
    const NvmeController& c = n.controller;
    for (const machine::Namespace& ns : c.namespaces) {
      StorageDisk d;
      d.kind = StorageDisk::Kind::nvme_namespace;
      d.path = nvme_disk_path(c, ns);
      d.instance_id = fmt::format("SCSI\\DISK&VEN_NVME&PROD_{}\\5&{}&{:06X}", upper(path_word(trimmed(c.model), 16)),
                                  upper(location_key(c.bdf)), ns.nsid);
      d.parent = nvme_controller_instance_id(c);
      d.friendly_name = trimmed(c.model);
      d.vendor = "NVMe";
      d.product = trimmed(c.model);
      d.revision = c.firmware;
      d.serial = c.serial;
      d.bus_type = kBusTypeNvme;
      d.size = ns.size;
      d.sector_size = ns.lba_size;
      if (!ns.image.empty()) d.image = machine::image_path(ns.image);
      // Must keep the form "nvme:address/namespace", since list_storage_volumes builds the same
      // text to find a volume's disk.
      d.owner = fmt::format("nvme:{}/{}", c.bdf, ns.nsid);
      d.disk_number = number(d.owner);
      d.pdo_name = machine::nvme_namespace_pdo_name(c, ns);
      d.numa_node = c.numa_node;
      d.has_controller = true;
      d.controller = c;
      d.nsid = ns.nsid;
      // The storage stack's designators for an NVMe namespace: a T10 text of
      // vendor "NVMe", model and serial, and an EUI-64 made from the
      // controller's location and the namespace id.
      std::string t10 = "NVMe    " + trimmed(c.model) + "_" + trimmed(c.serial);
      d.identifiers.push_back({2, 1, 0, text_bytes(t10)});
      machine::PciAddress a = bdf_of(c.bdf);
      // Domain and namespace number keep only their low byte. Namespace 1 at 0000:41:00.0 gives 00
      // 25 38 00 41 00 00 01.
      d.identifiers.push_back({1, 2, 0, {0x00, 0x25, 0x38, static_cast<std::uint8_t>(a.domain), a.bus, a.device,
                                         a.function, static_cast<std::uint8_t>(ns.nsid)}});
      out.push_back(std::move(d));
    }
  }
  // These come from the state alone and carry their own disk number in the record, so number() is
  // not asked.
  for (const machine::VirtualDisk& v : machine::list_virtual_disks(state)) {
    StorageDisk d;
    d.kind = StorageDisk::Kind::virtual_disk;
    d.path = v.path;
    d.instance_id = fmt::format("SCSI\\DISK&VEN_KALVO&PROD_{}\\5&KALVO&0&{:08X}",
                                upper(path_word(machine::kVirtualDiskProduct, 16)), v.key);
    d.parent = "ROOT\\SCSIADAPTER\\0000";
    d.friendly_name = v.vendor + " " + machine::kVirtualDiskProduct;
    d.vendor = v.vendor;
    d.product = machine::kVirtualDiskProduct;
    d.revision = v.revision;
    d.serial = v.serial;
    d.bus_type = kBusTypeScsi;
    d.size = v.size;
    d.sector_size = 4096;  // the disk path moves whole 4 KiB blocks of the virtual drive
    // virtual_key() reads the number back from behind the three-character prefix, so the two must
    // change together.
    d.owner = fmt::format("vd:{}", v.key);
    d.disk_number = v.disk_number;
    if (!v.eui64.empty()) d.identifiers.push_back({1, 2, 0, hex_bytes(v.eui64)});
    if (!v.nqn.empty()) d.identifiers.push_back({3, 8, 0, text_bytes(v.nqn)});
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<StorageVolume> list_storage_volumes(const machine::Machine& m, const nlohmann::json& state) {
  std::vector<StorageDisk> disks = list_storage_disks(m, state);
  std::vector<StorageVolume> out;
  for (std::size_t i = 0; i < m.volumes.size(); ++i) {
    const machine::Volume& v = m.volumes[i];
    const bool optical = v.type == "optical";
    // A disk name that parses as a PCI address means namespace 1 of that controller; other names
    // are SCSI disk IDs. An optical volume gets an empty owner.
    std::string owner = optical ? std::string() : "scsi:" + v.disk;
    if (!optical && machine::parse_bdf(v.disk)) owner = "nvme:" + v.disk + "/1";
    // A volume goes when its disk does, for instance when the disk's controller moves to the
    // product driver. Optical volumes depend on no disk and stay.
    bool present = optical || std::any_of(disks.begin(), disks.end(), [&](const StorageDisk& d) { return d.owner == owner; });
    if (!present) continue;
    // The number in the GUID path is the place in the machine's list, counted from 1 with skipped
    // volumes included. A volume therefore keeps its path when another one disappears.
    out.push_back({v.name, fmt::format("\\\\?\\Volume{{6b3f0c1e-5a2d-4e71-9c04-{:012x}}}", i + 1), owner, v.offset,
                   v.length, v.system, v.type, v.medium});
  }
  return out;
}

// ---- NVMe data -------------------------------------------------------------

std::vector<std::uint8_t> identify_controller_data(const NvmeController& c) {
  // An Identify Controller page of 4096 bytes, with fields at the offsets the NVMe standard gives
  // them; what is not set here reads as zero.
  std::vector<std::uint8_t> d(4096, 0);
  put_le<std::uint16_t>(d, 0, c.vendor_id);
  put_le<std::uint16_t>(d, 2, c.subsystem_vendor_id);
  put(d, 4, c.serial, 20);
  put(d, 24, c.model, 40);
  put(d, 64, c.firmware, 8);
  d[77] = c.mdts;
  put_le<std::uint32_t>(d, 80, c.version);
  put_le<std::uint16_t>(d, 256, c.oacs);
  put_le<std::uint32_t>(d, 516, c.namespace_count);
  put_le<std::uint16_t>(d, 520, c.oncs);
  // Bit 0 says that there is a volatile write cache, the same bit that set_property and
  // write_cache_enabled test.
  d[525] = c.vwc;
  // Unlike the space-padded texts above, the NQN is followed by zeroes. It is cut at the 256 bytes
  // of its field.
  std::copy_n(c.subnqn.begin(), std::min<std::size_t>(c.subnqn.size(), 256), d.begin() + 768);
  return d;
}

// An unknown namespace number gives an empty vector, which protocol_query turns into
// ERROR_INVALID_PARAMETER.
std::vector<std::uint8_t> identify_namespace_data(const NvmeController& c, std::uint32_t nsid) {
  for (const machine::Namespace& ns : c.namespaces) {
    if (ns.nsid != nsid) continue;
    std::vector<std::uint8_t> d(4096, 0);
    // Sizes are counted in blocks, as powers of two: 32 MiB is 8192 blocks with a shift of 12 and
    // 65536 with a shift of 9. A block size other than 4096 is treated as 512.
    const std::uint8_t shift = ns.lba_size == 4096 ? 12 : 9;
    const std::uint64_t blocks = ns.size >> shift;
    put_le<std::uint64_t>(d, 0, blocks);
    put_le<std::uint64_t>(d, 8, blocks);
    // The field counts from zero, so 1 stands for two.
    d[25] = 1;                        // two LBA formats: 512 and 4096 bytes
    d[26] = shift == 12 ? 1 : 0;      // FLBAS selects the one in use
    d[33] = ns.dlfeat;
    // Each format entry takes 4 bytes from offset 128, with the block size as a power of two in
    // its third byte: 9 for 512 and 12 for 4096. Their order has to match the index chosen in byte
    // 26.
    d[128 + 2] = 9;
    d[132 + 2] = 12;
    return d;
  }
  return {};
}

std::vector<std::uint8_t> smart_log_data(const NvmeController& c) {
  std::vector<std::uint8_t> d(512, 0);
  d[0] = c.smart.critical_warning;
  // The temperature starts at an odd offset, so it is written by bytes and not through a 16-bit
  // pointer.
  put_le<std::uint16_t>(d, 1, c.smart.temperature);
  d[3] = c.smart.available_spare;
  d[4] = c.smart.spare_threshold;
  d[5] = c.smart.percentage_used;
  return d;
}

// A controller without a volatile cache reports false whatever the state says. One that has it
// counts as switched on until set_property records something else.
bool write_cache_enabled(const NvmeController& c, const nlohmann::json& state) {
  if (!(c.vwc & 1)) return false;
  const nlohmann::json* s = controller_state(state, c.bdf);
  return !s || s->value("write_cache", true);
}

// StorageDevice is known only inside this source, so the cast has to happen here. Handles of other
// kinds give no value, which callers can tell from node 0.
std::optional<int> storage_numa_node(const win::HandleObject& object) {
  if (auto* dev = dynamic_cast<const StorageDevice*>(&object)) return dev->numa_node;
  return std::nullopt;
}

void register_storage_devices() {
  win::add_device_provider(list_devices);
  win::add_device_opener(open_storage);
}

}  // namespace kalvo::platform

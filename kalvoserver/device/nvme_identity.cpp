/*
 * Turns NVMe controllers into names and PCI keys, and names back into device paths. A lookup by
 * NQN lists the present storage-port interfaces of one driver, opens each and runs Identify until
 * a name matches; no result is cached, so each such lookup walks the devices again. The path found
 * then goes to a `_of_path` function, which opens it in a fresh device set, reads a location text
 * and packs its numbers into one integer. Failures come back as negative numbers, and the only
 * state kept between calls is the compiled location pattern.
 */
#include "device/nvme_identity.h"

#include <cstring>
#include <regex>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "device/disk_interfaces.h"
#include "device/nvme_passthru.h"
#include "device/os_util.h"
#include "win/devpropkey.h"
#include "win/file.h"
#include "win/guid.h"
#include "win/handles.h"
#include "win/setupapi.h"
#include "win/text.h"

namespace kalvo {

using namespace win;

namespace {

constexpr GUID kStoragePortInterface = make_guid("{2ACCFE60-C130-11D2-B082-00A0C91EFB8B}");

std::string trim_trailing_spaces(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The length is explicit because Identify text fields are fixed width with no terminator; zero
// bytes and padding stay in the result.
std::string bytes_text(const std::uint8_t* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }


// A text property of a device of the set; false when it is missing
// or not a string.
bool string_property(HDEVINFO set, SP_DEVINFO_DATA* device, const DEVPROPKEY& key, std::size_t buffer_size,
                     std::u16string& out) {
  // Two zero bytes past the size given to the call guarantee a terminating char16_t, even when the
  // property fills its whole allowance.
  std::vector<std::uint8_t> buffer(buffer_size + 2, 0);
  DEVPROPTYPE type = 0;
  if (!setup_di_get_device_property_w(set, device, &key, &type, buffer.data(), static_cast<DWORD>(buffer_size), nullptr,
                                      0) ||
      type != DEVPROP_TYPE_STRING)
    return false;
  // Copies up to the first zero character. On the failure path above, `out` keeps its old value.
  out = reinterpret_cast<const char16_t*>(buffer.data());
  return true;
}

// The device behind the interface path, in a fresh set (destroyed by the caller).
int open_interface_device(const std::string& path, HDEVINFO& set, SP_DEVINFO_DATA& device) {
  // `set` is written before anything can fail, so the caller owns it after an error return too.
  // Both callers pass the member of a SetGuard for this reason.
  set = setup_di_create_device_info_list(nullptr, nullptr);
  if (set == INVALID_HANDLE_VALUE) {
    spdlog::error("SetupDiCreateDeviceInfoList failed: {}", get_last_error());
    return -2;
  }
  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof(iface);
  if (!setup_di_open_device_interface_w(set, utf8_to_utf16(path.c_str()).c_str(), 0, &iface)) {
    spdlog::error("SetupDiOpenDeviceInterface failed: {}", get_last_error());
    return -2;
  }
  // SetupAPI rejects a structure whose cbSize is not filled in, so it is set again after the
  // clearing.
  device = SP_DEVINFO_DATA{};
  device.cbSize = sizeof(device);
  DWORD required = 0;
  // Called only for the SP_DEVINFO_DATA it fills. With no detail buffer the call reports
  // ERROR_INSUFFICIENT_BUFFER even when it has done that, so only another error counts as failure.
  if (!setup_di_get_device_interface_detail_w(set, &iface, nullptr, 0, &required, &device) &&
      get_last_error() != ERROR_INSUFFICIENT_BUFFER) {
    spdlog::error("SetupDiGetDeviceInterfaceDetail failed: {}", get_last_error());
    return -22;
  }
  return 0;
}

// Destroys the device information set it holds.
struct SetGuard {
  // The invalid value marks an empty guard, so a function may declare it first and return before a
  // set exists.
  HDEVINFO set = INVALID_HANDLE_VALUE;
  ~SetGuard() {
    if (set != INVALID_HANDLE_VALUE) setup_di_destroy_device_info_list(set);
  }
};

}  // namespace

// Only a subsystem NQN reported by the device can exceed the limit: a built name has at most 27 +
// 8 + 20 + 40 = 95 bytes.
std::string nvme_nqn_from_identify(const std::uint8_t* id) {
  const std::uint8_t* subnqn = id + 768;
  // The field may use all 256 bytes without a zero, so the scan needs the bound as well as the
  // terminator test.
  std::size_t n = 0;
  while (n < 256 && subnqn[n] != 0) ++n;
  std::string nqn = trim_trailing_spaces(bytes_text(subnqn, n));
  if (nqn.empty() || u32_at(id + 80) == 0) {
    // The ids are little-endian: bytes 4d 14 give 0x144d, printed as "144d".
    const unsigned vid = id[0] | id[1] << 8, ssvid = id[2] | id[3] << 8;
    std::string built = fmt::format("nqn.2014.08.org.nvmexpress:{:04x}{:04x}", vid, ssvid);
    // Serial and model go in at full width, so the padding between them is part of the name: "S1"
    // is followed by 18 spaces before the model. Only spaces at the very end are trimmed.
    built += bytes_text(id + 4, 20);
    built += bytes_text(id + 24, 40);
    built.resize(std::strlen(built.c_str()));  // ends at a zero byte inside serial or model
    nqn = trim_trailing_spaces(built);
  }
  if (nqn.size() > kMaxNqnLength) return {};
  return nqn;
}

int nvme_ns_size(const std::uint8_t* ns, std::uint64_t& size) {
  std::uint64_t nsze = 0;
  std::memcpy(&nsze, ns, 8);
  // Only the low four bits of byte 26 pick the format. Each format entry takes 4 bytes from offset
  // 128, with the exponent in its third byte: format 1 reads byte 134.
  const unsigned format = ns[26] & 0x0F;
  unsigned shift = ns[128 + 4 * format + 2];
  if (shift == 0) shift = 9;
  // Tests the bits the shift would push out. With exponent 12, a count of 2^52 leaves 1 after the
  // right shift by 52 and is refused, while 2^52 - 1 leaves 0 and passes. Exponents of 64 or more
  // are caught first, because shifting by them is undefined.
  if (shift >= 64 || (nsze >> (64 - shift)) != 0) return -22;  // the bytes do not fit 64 bits
  size = nsze << shift;
  return 0;
}

// Adds to `paths` without clearing it. A controller that cannot be read is skipped, so one bad
// device does not hide the others.
int kalvo_os_nvme_list(std::set<std::string>& paths, bool product_driver) {
  HDEVINFO set = setup_di_get_class_devs_w(&kStoragePortInterface, nullptr, nullptr,
                                           DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return 0;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof(device);
  for (DWORD index = 0; setup_di_enum_device_info(set, index, &device); ++index) {
    std::u16string desc, inf;
    if (!string_property(set, &device, DEVPKEY_Device_DriverDesc, 4096, desc) ||
        !string_property(set, &device, DEVPKEY_Device_DriverInfPath, 4096, inf))
      continue;
    // The product driver is recognised by its description and the inbox driver by its INF name.
    // Both properties must be readable whichever is wanted.
    const bool ours = product_driver ? equal_ignoring_ascii_case(desc, u"Kalvo NVMe Controller")
                                     : equal_ignoring_ascii_case(inf, u"stornvme.inf");
    if (!ours) continue;
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof(iface);
    // Index 0 takes the first storage-port interface of the device; further ones are not looked
    // at.
    if (!setup_di_enum_device_interfaces(set, &device, &kStoragePortInterface, 0, &iface)) {
      spdlog::error("SetupDiEnumDeviceInterfaces failed");
      continue;
    }
    if (!(iface.Flags & SPINT_ACTIVE)) {
      spdlog::debug("Skip inactive interface");
      continue;
    }
    DWORD required = 0;
    // A size query: it is expected to fail, so its result is ignored and only `required` matters.
    setup_di_get_device_interface_detail_w(set, &iface, nullptr, 0, &required, nullptr);
    std::vector<std::uint8_t> buffer;
    try {
      // The minimum keeps the cbSize write below inside the buffer even if the query left
      // `required` at 0; the second call then gets that 0 and the device is skipped.
      buffer.assign(required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) + 2 ? sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) + 2
                                                                              : required,
                    0);
    } catch (const std::bad_alloc&) {
      spdlog::error("Failed to alloc memory for detailed interface data");
      continue;
    }
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    // cbSize is the size of the fixed structure, not of the buffer with the path behind it.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!setup_di_get_device_interface_detail_w(set, &iface, detail, required, nullptr, nullptr)) {
      spdlog::debug("SetupDiGetDeviceInterfaceDetail failed");
      continue;
    }
    paths.insert(utf16_to_utf8(detail->DevicePath));
  }
  setup_di_destroy_device_info_list(set);
  return 0;
}

int kalvo_os_nvme_get_info(const std::string& path, std::string& nqn, std::string& model, std::string& serial,
                           std::string& firmware, std::uint64_t& size, std::string& transport,
                           NvmeCapability* capability) {
  // Done before the open, so the caller sees the "not read" mark on every return.
  if (capability) {
    *capability = NvmeCapability{};
    capability->max_queue_entries = kNvmeCapabilityNotRead;
  }
  HANDLE h = create_file_w(utf8_to_utf16(path.c_str()), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  if (h == INVALID_HANDLE_VALUE) {
    // The error is saved before logging, which could itself change the thread's last error.
    DWORD error = get_last_error();
    spdlog::error("Failed to CreateFile {}: {}", path, error);
    return negated_error(error);
  }
  std::vector<std::uint8_t> id(kNvmeIdentifySize);
  if (int rc = nvme_identify_ctrl(h, id.data()); rc < 0) {
    close_handle(h);
    return rc;
  }
  std::string name = nvme_nqn_from_identify(id.data());
  // An empty name here means only that it was too long, because a missing subsystem NQN is
  // replaced by a built one.
  if (name.empty()) {
    spdlog::error("NQN of {} is longer than {} bytes", path, kMaxNqnLength);
    close_handle(h);
    return -22;
  }
  std::vector<std::uint8_t> ns(kNvmeIdentifySize);
  // The size reported is that of namespace 1 alone.
  int rc = nvme_identify_ns(h, 1, ns.data());
  std::uint64_t bytes = 0;
  if (rc == 0) rc = nvme_ns_size(ns.data(), bytes);
  if (rc < 0) {
    spdlog::error("Failed to identify {} ns: {}", path, rc);
    close_handle(h);
    return rc;
  }
  // Outputs are assigned only once every step has succeeded, so a failed call leaves the caller's
  // strings and size as they were. Model, serial and firmware keep their padding.
  nqn = name;
  model = bytes_text(&id[24], 40);
  serial = bytes_text(&id[4], 20);
  firmware = bytes_text(&id[64], 8);
  transport = "pcie";
  size = bytes;
  close_handle(h);
  return 0;
}

// Both sides are compared without trailing spaces. Paths are tried in the set's sorted order and
// the first match wins; `path` is written only on a match. An empty `nqn` finds nothing, since a
// successful query never yields an empty name.
int get_devpath_by_nqn(const std::string& nqn, std::string& path, bool product_driver) {
  const std::string wanted = trim_trailing_spaces(nqn);
  std::set<std::string> paths;
  if (int rc = kalvo_os_nvme_list(paths, product_driver); rc < 0) {
    spdlog::error("kalvo_os_nvme_list failed: {}", rc);
    return rc;
  }
  for (const std::string& p : paths) {
    std::string found, model, serial, firmware, transport;
    std::uint64_t size = 0;
    if (int rc = kalvo_os_nvme_get_info(p, found, model, serial, firmware, size, transport); rc < 0) {
      spdlog::debug("kalvo_os_nvme_get_info failed: {}", rc);
      continue;
    }
    if (found == wanted) {
      path = p;
      return 0;
    }
  }
  return -2;
}

int get_pci_location_by_nqn(const std::string& nqn, std::uint64_t& bdf, bool product_driver) {
  std::string path;
  if (int rc = get_devpath_by_nqn(nqn, path, product_driver); rc < 0) {
    spdlog::error("Failed to get devpath of nqn {}", nqn);
    return rc;
  }
  return get_pci_location_of_path(path, bdf);
}

// A return of 0 means the location text was read; `bdf` is 0 if that text did not have the
// expected form.
int get_pci_location_of_path(const std::string& path, std::uint64_t& bdf) {
  SetGuard guard;
  SP_DEVINFO_DATA device{};
  if (int rc = open_interface_device(path, guard.set, device); rc < 0) return rc;
  std::u16string location;
  if (!string_property(guard.set, &device, DEVPKEY_Device_LocationInfo, 512, location)) {
    spdlog::error("SetupDiGetDeviceProperty failed: {}", get_last_error());
    return -22;
  }
  parse_pci_location(location, bdf);
  return 0;
}

int get_slot_bdf_by_nqn(const std::string& nqn, std::uint64_t& bdf, bool product_driver) {
  std::string path;
  if (int rc = get_devpath_by_nqn(nqn, path, product_driver); rc < 0) {
    spdlog::error("[get_slot_bdf_by_nqn]Failed to get devpath of nqn {}", nqn);
    return rc;
  }
  return get_slot_bdf_of_path(path, bdf);
}

// Goes one level up the device tree: the parent property holds an instance id, which is opened in
// a second set to read the parent's own location text.
int get_slot_bdf_of_path(const std::string& path, std::uint64_t& bdf) {
  SetGuard guard;
  SP_DEVINFO_DATA device{};
  if (int rc = open_interface_device(path, guard.set, device); rc < 0) return rc;
  std::u16string parent;
  if (!string_property(guard.set, &device, DEVPKEY_Device_Parent, 512, parent)) {
    spdlog::warn("SetupDiGetDeviceProperty failed: {}", get_last_error());
    return -22;
  }
  SetGuard parent_guard;
  parent_guard.set = setup_di_create_device_info_list(nullptr, nullptr);
  if (parent_guard.set == INVALID_HANDLE_VALUE) {
    spdlog::error("SetupDiCreateDeviceInfoList failed: {}", get_last_error());
    return -2;
  }
  SP_DEVINFO_DATA parent_device{};
  parent_device.cbSize = sizeof(parent_device);
  // Opens by instance id, unlike open_interface_device, which takes an interface path.
  if (!setup_di_open_device_info_w(parent_guard.set, parent.c_str(), nullptr, 0, &parent_device)) {
    spdlog::error("SetupDiOpenDeviceInfoW failed: {}", get_last_error());
    return -2;
  }
  std::u16string location;
  if (!string_property(parent_guard.set, &parent_device, DEVPKEY_Device_LocationInfo, 512, location)) {
    spdlog::warn("Get parent device location info failed: {}", get_last_error());
    return -22;
  }
  parse_pci_location(location, bdf);
  return 0;
}

void parse_pci_location(std::u16string_view location, std::uint64_t& bdf) {
  // The first number is optional. For "PCI bus 59, device 0, function 0" the matcher first tries
  // 59 as the domain, runs out of numbers, and backs up until that group is empty and 59 is the
  // bus.
  static const std::regex pattern("^PCI[^0-9]*(\\d*)[^0-9]+(\\d+)[^0-9]+(\\d+)[^0-9]+(\\d+)$");
  const std::string text = to_utf8(location);
  std::smatch m;
  bdf = 0;
  if (!std::regex_match(text, m, pattern)) return;
  auto number = [&](int group) -> std::uint64_t {
    const std::string g = m[group].str();
    if (g.empty()) return 0;
    // Digits only; a value too long for 64 bits keeps its low bits, as the
    // masks below take only those anyway.
    std::uint64_t v = 0;
    for (char c : g) v = v * 10 + static_cast<unsigned>(c - '0');
    return v;
  };
  // Function is in bits 0-7, device in 8-15, bus in 16-23 and domain in 24-40. Bus 59 alone gives
  // 0x3b0000. Larger numbers are cut by the masks, so bus 300 becomes 44.
  bdf = (number(4) & 0xFF) | (number(3) & 0xFF) << 8 | (number(2) & 0xFF) << 16 | (number(1) & 0x1FFFF) << 24;
}

// Undoes the packing with the same masks and prints hexadecimal; the function has no padding, so
// 0x1020304 becomes "00001:02:03.4".
std::string bdf_key_text(std::uint64_t bdf) {
  return fmt::format("{:05x}:{:02x}:{:02x}.{:x}", (bdf >> 24) & 0x1FFFF, (bdf >> 16) & 0xFF, (bdf >> 8) & 0xFF,
                     bdf & 0xFF);
}

}  // namespace kalvo

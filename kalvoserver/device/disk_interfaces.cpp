/*
 * Finds the disks of the machine through SetupAPI and reads their WWID, model and size with device
 * control requests. enum_disk_interfaces yields interface paths, split by friendly name into own
 * and other disks and by path into NVMe and the rest; the lookups open each path, query it and
 * close it again. The two parse functions work on plain reply bytes and need no device. Failures
 * come back as negative codes, except in the name lookups, which give "N/A".
 */
#include "device/disk_interfaces.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "device/os_util.h"
#include "win/device_io.h"
#include "win/devpropkey.h"
#include "win/file.h"
#include "win/guid.h"
#include "win/handles.h"
#include "win/setupapi.h"
#include "win/storage.h"
#include "win/text.h"

namespace kalvo {

using namespace win;

namespace {

// Length of the one buffer that holds both the query and the reply.
constexpr std::size_t kReplySize = 1036;
constexpr std::size_t kMaxWwid = 255;
constexpr GUID kDiskInterface = make_guid("{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}");

// Copied bytewise, because an identifier can start at any offset in the reply and need not be
// aligned.
std::uint16_t u16_at(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Bytes up to the first zero byte.
std::string text_of(const std::uint8_t* p, std::size_t n) {
  const auto* end = std::find(p, p + n, std::uint8_t{0});
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
}

std::string hex_of(const std::uint8_t* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02X}", p[i]);
  return out;
}

// Which kind of identifier supplied the text held so far; the parser uses it to decide whether a
// later one may replace it.
enum class Source { none, t10, eui, naa, name };

HANDLE open_wide(const std::string& path) {
  return create_file_w(utf8_to_utf16(path.c_str()), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       OPEN_EXISTING, 0);
}

// One property query of the disk into a zeroed 1036-byte buffer; the bytes
// the device returned, or nullopt when the request failed (error in `error`).
bool query_property(HANDLE disk, DWORD property, std::vector<std::uint8_t>& buffer, DWORD& returned) {
  // The buffer must already be kReplySize long. Query and reply share it, so after a short reply
  // it can still hold query bytes, and callers have to go by `returned`.
  std::memset(buffer.data(), 0, buffer.size());
  std::memcpy(buffer.data(), &property, 4);  // PropertyId; QueryType 0 (standard) follows
  returned = 0;
  return device_io_control(disk, IOCTL_STORAGE_QUERY_PROPERTY, buffer.data(), kReplySize, buffer.data(), kReplySize,
                           &returned, nullptr) != 0;
}

// Tells own disks from others by the first five letters in any case: "KALVO Disk" is an own disk,
// "Kalv" is not.
bool starts_with_product_word(std::u16string_view name) {
  return name.size() >= 5 && equal_ignoring_ascii_case(name.substr(0, 5), u"kalvo");
}

}  // namespace

std::u16string utf8_to_utf16(const char* text, unsigned) {
  if (!text || !*text) return {};
  return to_utf16(text);
}

std::string utf16_to_utf8(const char16_t* text, unsigned) {
  if (!text || !*text) return {};
  return to_utf8(text);
}

// Looks for the vendor part that Windows puts into the interface path of an NVMe disk, as in
// "scsi#disk&ven_nvme&prod_...". Only A to Z are lowered, so the locale has no influence.
bool is_nvme_disk_path(const std::string& path) {
  std::string lower = path;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower.find("ven_nvme") != std::string::npos;
}

// Walks the identifier list and keeps one text as the WWID. Gives -22 for a bad header and -2 when
// the list is empty or holds no usable identifier; `wwid` is changed only on success.
int parse_device_identifiers(const std::uint8_t* reply, std::size_t length, std::string& wwid) {
  if (length < 12 || u32_at(reply) != kStorageDeviceIdDescriptorSize) return -22;
  const std::uint32_t count = u32_at(reply + 8);
  if (count == 0) return -2;
  std::string text;
  Source source = Source::none;
  std::size_t at = 12;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The count comes from the device, so each header and then its data are checked against the
    // reply length. A list cut short ends the walk, and what was found before it still counts.
    if (at + kStorageIdentifierHeaderSize > length) break;
    const std::uint8_t* id = reply + at;
    const std::uint32_t type = u32_at(id + 4), association = u32_at(id + 12);
    const std::uint16_t size = u16_at(id + 8), next = u16_at(id + 10);
    if (at + kStorageIdentifierHeaderSize + size > length) break;  // bytes beyond the reply
    const std::uint8_t* bytes = id + kStorageIdentifierHeaderSize;
    // Association 0 means the identifier names the device itself and not a port or target. Among
    // these, naa and name texts replace whatever is held, eui replaces all but naa, and t10 only
    // fills an empty place or replaces another t10. So t10, naa, eui in that order leaves the naa
    // text, while naa followed by a name leaves the name.
    if (association == 0) {
      if (type == 1 && (source == Source::none || source == Source::t10)) {
        text = "t10." + text_of(bytes, size);
        source = Source::t10;
      } else if (type == 2 && (size == 8 || size == 12 || size == 16) && source != Source::naa) {
        text = "eui." + hex_of(bytes, size);
        source = Source::eui;
      } else if (type == 3 && (size == 8 || size == 16)) {
        // The bytes become upper-case hex without separators: 8 bytes starting 50 01 give
        // "naa.5001" and 12 more digits.
        text = "naa." + hex_of(bytes, size);
        source = Source::naa;
      } else if (type == 8) {
        text = text_of(bytes, size);
        source = Source::name;
      }
    }
    if (next == 0) break;  // an identifier that names no successor ends the list
    // The offset counts from the start of this identifier, not from its data: one at 12 with
    // offset 24 leads to 36.
    at += next;
  }
  if (source == Source::none) return -2;
  if (text.size() > kMaxWwid) text.resize(kMaxWwid);
  wwid = text;
  return 0;
}

int parse_device_descriptor(const std::uint8_t* reply, std::size_t length, std::string& model) {
  // 20 bytes are the least that hold the product id offset, which is read from byte 16.
  if (length < 20 || u32_at(reply) != kStorageDeviceDescriptorSize) return -22;
  const std::uint32_t offset = u32_at(reply + 16);
  if (offset == 0) return -2;
  if (offset >= length) return -22;
  // The text ends at a zero byte or at the end of the reply: offset 40 in a 60-byte reply gives at
  // most 20 characters. Padding blanks are kept.
  model = text_of(reply + offset, length - offset);
  return 0;
}

int scsi_get_dev_wwid(HANDLE disk, std::string& wwid) {
  std::vector<std::uint8_t> buffer;
  try {
    buffer.resize(kReplySize);
  } catch (const std::bad_alloc&) {
    spdlog::error("scsi_get_dev_wwid: allocate buffer failed");
    return -12;
  }
  DWORD returned = 0;
  if (!query_property(disk, StorageDeviceIdProperty, buffer, returned)) {
    spdlog::error("scsi_get_dev_wwid: DeviceIoControl failed: {}", get_last_error());
    return -22;
  }
  // Parsing is limited to what the device returned, and never goes past the buffer.
  const std::size_t valid = std::min<std::size_t>(returned, kReplySize);
  if (valid < 4 || u32_at(buffer.data()) != kStorageDeviceIdDescriptorSize) {
    spdlog::error("scsi_get_dev_wwid: data descriptor header not valid.");
    return -22;
  }
  int rc = parse_device_identifiers(buffer.data(), valid, wwid);
  if (rc == -22) spdlog::error("scsi_get_dev_wwid: data descriptor header not valid.");
  // A disk without a usable identifier gives -2 with no log line here; the caller decides whether
  // that matters.
  return rc;
}

int scsi_get_dev_model(HANDLE disk, std::string& model) {
  std::vector<std::uint8_t> buffer;
  try {
    buffer.resize(kReplySize);
  } catch (const std::bad_alloc&) {
    spdlog::error("scsi_get_dev_model: allocate buffer failed");
    return -12;
  }
  DWORD returned = 0;
  if (!query_property(disk, StorageDeviceProperty, buffer, returned)) {
    spdlog::error("scsi_get_dev_model: DeviceIoControl failed: {}", get_last_error());
    return -22;
  }
  const std::size_t valid = std::min<std::size_t>(returned, kReplySize);
  int rc = parse_device_descriptor(buffer.data(), valid, model);
  if (rc == -2) spdlog::error("scsi_get_dev_model: no product id found");
  if (rc == -22) spdlog::error("scsi_get_dev_model: data descriptor header not valid.");
  return rc;
}

int scsi_get_dev_size(HANDLE disk, std::uint64_t& size) {
  std::uint64_t length = 0;
  DWORD returned = 0;
  if (!device_io_control(disk, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, 8, &returned, nullptr) ||
      returned < 8) {
    spdlog::error("scsi_get_dev_size: DeviceIoControl failed: {}", get_last_error());
    return -5;
  }
  size = length;
  return 0;
}

// Only the open and the size decide the return value. A missing WWID or model is just a warning
// and leaves the caller's string as it was, so a result of 0 does not promise that either was
// filled in.
int get_scsi_disk_info(const std::string& path, std::string& wwid, std::string& model, std::uint64_t& size,
                       bool& kind) {
  HANDLE h = open_wide(path);
  if (h == INVALID_HANDLE_VALUE) {
    // Saved before logging, which may change the thread's last error, since the value is needed
    // again for the return.
    DWORD error = get_last_error();
    spdlog::error("Failed to CreateFile {}: {}", path, error);
    return negated_error(error);
  }
  int rc = 0;
  if (int r = scsi_get_dev_wwid(h, wwid); r < 0) spdlog::warn("Faid to get WWID of {}: {}", path, r);
  if (int r = scsi_get_dev_model(h, model); r < 0) spdlog::warn("Faid to get model of {}: {}", path, r);
  if (int r = scsi_get_dev_size(h, size); r < 0) {
    spdlog::error("Faid to get size of {}: {}", path, r);
    rc = r;
  }
  kind = false;
  close_handle(h);
  return rc;
}

// Any failure to open gives -13, whatever the system error was; get_scsi_disk_info passes on the
// negated error instead.
int get_disk_size(const std::string& path, std::uint64_t& size) {
  HANDLE h = create_file_a(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  if (h == INVALID_HANDLE_VALUE) {
    spdlog::error("Failed to CreateFile {}: {}", path, get_last_error());
    return -13;
  }
  int rc = scsi_get_dev_size(h, size);
  if (rc < 0) spdlog::error("Faid to get size of {}: {}", path, rc);
  else spdlog::debug("Got total size of {} => {}", path, size);
  close_handle(h);
  return rc;
}

// Adds to `paths` without clearing it and returns 0 even when nothing could be listed. Both
// switches select one side and not a superset: false, false gives the disks that are neither own
// nor NVMe. A device that fails at one of the steps is skipped and the rest are still listed.
int enum_disk_interfaces(std::set<std::string>& paths, bool own_disks, bool nvme_disks) {
  HDEVINFO set = setup_di_get_class_devs_w(&kDiskInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return 0;  // no set: no disks to add
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof(device);
  std::vector<std::uint8_t> name(8192);
  for (DWORD index = 0; setup_di_enum_device_info(set, index, &device); ++index) {
    DEVPROPTYPE type = 0;
    // Cleared for each device, and the call below is offered two bytes less than the buffer has,
    // so the name always ends in a zero character, even when it fills the space.
    std::fill(name.begin(), name.end(), 0);
    // A disk without a friendly name cannot be assigned to either side and appears in neither
    // list.
    if (!setup_di_get_device_property_w(set, &device, &DEVPKEY_Device_FriendlyName, &type, name.data(),
                                        static_cast<DWORD>(name.size() - 2), nullptr, 0) ||
        type != DEVPROP_TYPE_STRING)
      continue;
    const std::u16string friendly(reinterpret_cast<const char16_t*>(name.data()));
    if (starts_with_product_word(friendly) != own_disks) continue;

    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof(iface);
    if (!setup_di_enum_device_interfaces(set, &device, &kDiskInterface, 0, &iface)) {
      spdlog::error("SetupDiEnumDeviceInterfaces failed");
      continue;
    }
    DWORD required = 0;
    // Called without a buffer just to learn the size; it is expected to fail, so its result is not
    // looked at.
    setup_di_get_device_interface_detail_w(set, &iface, nullptr, 0, &required, nullptr);
    std::vector<std::uint8_t> detail_buffer;
    try {
      // The 4 extra zero bytes keep the path terminated behind the part the system fills.
      detail_buffer.assign(static_cast<std::size_t>(required) + 4, 0);
    } catch (const std::bad_alloc&) {
      continue;
    }
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detail_buffer.data());
    // SetupAPI wants the size of the fixed structure here, not that of the whole buffer.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!setup_di_get_device_interface_detail_w(set, &iface, detail, required, nullptr, nullptr)) {
      spdlog::debug("SetupDiGetDeviceInterfaceDetail failed");
      continue;
    }
    const std::string path = utf16_to_utf8(detail->DevicePath);
    if (is_nvme_disk_path(path) == nvme_disks) paths.insert(path);
  }
  setup_di_destroy_device_info_list(set);
  return 0;
}

int list_disk_paths(std::set<std::string>& paths) { return enum_disk_interfaces(paths, false, false); }

// Needs the exact WWID, unlike the lookups through wwid_matches. The set is sorted, so of several
// paths to one disk the first in text order wins. `path` is written only when 0 is returned.
int find_devpath_by_wwid(const std::string& wwid, std::string& path) {
  std::set<std::string> paths;
  list_disk_paths(paths);
  for (const std::string& p : paths) {
    HANDLE h = open_wide(p);
    if (h == INVALID_HANDLE_VALUE) continue;
    std::string text;
    int rc = scsi_get_dev_wwid(h, text);
    spdlog::info("scsi_get_dev_wwid: {}: {}", p, text);
    close_handle(h);
    if (rc == 0 && !wwid.empty() && text == wwid) {
      path = p;
      return 0;
    }
  }
  return -2;
}

namespace {

// The name of the open disk `h` at interface `path`: "\\.\PHYSICALDRIVEn", or
// the path when the number cannot be read.
std::string disk_name_of(HANDLE h, const std::string& path) {
  // The reply is three 32-bit numbers: device type, device number, partition number. {7, 2, 0}
  // gives "\\.\PHYSICALDRIVE2".
  std::uint32_t number[3] = {};
  DWORD returned = 0;
  if (device_io_control(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, number, sizeof(number), &returned,
                        nullptr) &&
      returned >= sizeof(number))
    return fmt::format("\\\\.\\PHYSICALDRIVE{}", number[1]);
  spdlog::error("error: {}", get_last_error());
  return path;
}

}  // namespace

void find_physical_drive_by_wwid(const std::string& wanted, std::string& disk_name) {
  std::set<std::string> paths;
  enum_disk_interfaces(paths, true, false);
  for (const std::string& p : paths) {
    HANDLE h = open_wide(p);
    if (h == INVALID_HANDLE_VALUE) continue;
    std::string text;
    const bool found = scsi_get_dev_wwid(h, text) == 0 && wwid_matches(text, wanted);
    // The name has to be read while the handle is still open, hence before the close.
    if (found) disk_name = disk_name_of(h, p);
    close_handle(h);
    if (found) return;
  }
  disk_name = "N/A";
}

// Reads all own disks once, so that many WWIDs can be looked up with own_disk_name without opening
// the disks again. A disk that cannot be opened or gives no WWID is left out. The table is a
// snapshot and does not follow later changes.
OwnDiskTable list_own_disks() {
  std::set<std::string> paths;
  enum_disk_interfaces(paths, true, false);
  OwnDiskTable disks;
  for (const std::string& p : paths) {
    HANDLE h = open_wide(p);
    if (h == INVALID_HANDLE_VALUE) continue;
    OwnDisk disk;
    if (scsi_get_dev_wwid(h, disk.wwid) == 0) {
      disk.name = disk_name_of(h, p);
      disks.push_back(std::move(disk));
    }
    close_handle(h);
  }
  return disks;
}

// The first match in table order wins, which is the path order find_physical_drive_by_wwid uses
// too.
std::string own_disk_name(const OwnDiskTable& disks, const std::string& wanted) {
  for (const OwnDisk& disk : disks)
    if (wwid_matches(disk.wwid, wanted)) return disk.name;
  return "N/A";
}

// Accepts three forms: the same text; a disk text starting with "i" that agrees from the second
// character on, so "iABC" matches "3ABC"; and a disk text that equals `wanted` after its first 12
// characters, so "abcdefghijklvol7" matches "vol7". In a t10 text those 12 are "t10." and the
// 8-character vendor field.
bool wwid_matches(const std::string& disk_wwid, const std::string& wanted) {
  // Must come first: comparing from position 1 of an empty string would throw, and a disk text of
  // exactly 12 characters would match.
  if (wanted.empty()) return false;
  if (disk_wwid == wanted) return true;
  if (!disk_wwid.empty() && disk_wwid[0] == 'i' && disk_wwid.compare(1, std::string::npos, wanted, 1) == 0) return true;
  return disk_wwid.size() >= 12 && disk_wwid.compare(12, std::string::npos, wanted) == 0;
}

}  // namespace kalvo

/*
 * Win32 helpers that detach a named driver from storage controllers, list the physical disks and
 * read a disk raw. Unbinding walks the present storage port devices and installs another
 * compatible driver where the driver description matches. Listing opens each disk interface to ask
 * for its number and vendor. The disk reader keeps one handle between calls, so Open has to
 * succeed before the others. Failure details come from the Win32 last error, which must be read
 * before a further call can overwrite it.
 */
#include "internal/kvutils/windowslib.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "win/cfgmgr.h"
#include "win/device_io.h"
#include "win/file.h"
#include "win/handles.h"
#include "win/messages.h"
#include "win/newdev.h"
#include "win/storage.h"
#include "win/text.h"

namespace kalvoctl::kvutils {

namespace {

constexpr kw::GUID kStoragePortInterface = kw::make_guid("{2ACCFE60-C130-11D2-B082-00A0C91EFB8B}");
constexpr kw::GUID kDiskInterface = kw::make_guid("{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}");
// How often the disk list is asked again when a disk arrives between the size
// call and the list call.
constexpr int kListTries = 5;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string last_error_text() { return ErrorText(kw::get_last_error()); }

// The device's driver description, or false with the last error set.
bool driver_description(kw::HDEVINFO set, kw::SP_DEVINFO_DATA* device, std::u16string& text) {
  // The first call passes no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER,
  // leaving the needed size in bytes.
  kw::DEVPROPTYPE type = 0;
  kw::DWORD size = 0;
  if (!kw::setup_di_get_device_property_w(set, device, &kw::DEVPKEY_Device_DriverDesc, &type, nullptr, 0, &size, 0) &&
      kw::get_last_error() != kw::ERROR_INSUFFICIENT_BUFFER)
    return false;
  // Bytes become UTF-16 units plus one spare zero, so the text ends even if the property has no
  // terminator: 24 bytes give 13 units.
  std::u16string buffer(size / sizeof(char16_t) + 1, u'\0');
  if (!kw::setup_di_get_device_property_w(set, device, &kw::DEVPKEY_Device_DriverDesc, &type, buffer.data(),
                                          static_cast<kw::DWORD>(buffer.size() * sizeof(char16_t)), &size, 0))
    return false;
  text = buffer.c_str();
  return true;
}

// The vendor the disk's storage device descriptor names (blanks at its end
// removed); empty when the disk does not answer the query.
std::string disk_vendor(kw::HANDLE disk) {
  constexpr kw::DWORD kReply = 1024;
  constexpr std::size_t kVendorIdOffset = 12;  // STORAGE_DEVICE_DESCRIPTOR.VendorIdOffset
  // One buffer serves as query and reply; only its first 8 bytes, the two query values, are sent.
  std::vector<std::uint8_t> buffer(kReply, 0);
  const std::uint32_t query[2] = {kw::StorageDeviceProperty, kw::PropertyStandardQuery};
  std::memcpy(buffer.data(), query, sizeof query);
  kw::DWORD returned = 0;
  if (!kw::device_io_control(disk, kw::IOCTL_STORAGE_QUERY_PROPERTY, buffer.data(), sizeof query, buffer.data(),
                             kReply, &returned, nullptr) ||
      returned < kVendorIdOffset + 4 || returned > kReply)
    return "";
  std::uint32_t at = 0;
  std::memcpy(&at, buffer.data() + kVendorIdOffset, 4);
  // Offset 0 means that no vendor is named. The others must lie inside the reply: with 100 bytes
  // returned and offset 90, at most 10 characters are read.
  if (at == 0 || at >= returned) return "";
  const auto* begin = reinterpret_cast<const char*>(buffer.data() + at);
  std::string vendor(begin, strnlen(begin, returned - at));
  while (!vendor.empty() && vendor.back() == ' ') vendor.pop_back();
  return vendor;
}

bool read_interface_list(std::u16string& list) {
  for (int attempt = 0; attempt < kListTries; ++attempt) {
    kw::DWORD length = 0;
    if (kw::cm_get_device_interface_list_size_w(&length, &kDiskInterface, nullptr,
                                                kw::CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != kw::CR_SUCCESS)
      return false;
    // At least one zero stays in the list, so a reported length of 0 reads as an empty list.
    list.assign(std::max<kw::DWORD>(length, 1), u'\0');
    const kw::CONFIGRET r = kw::cm_get_device_interface_list_w(&kDiskInterface, nullptr, list.data(), length,
                                                               kw::CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
    if (r == kw::CR_SUCCESS) return true;
    if (r != kw::CR_BUFFER_SMALL) return false;
  }
  return false;
}

}  // namespace

std::string ErrorText(kw::DWORD code) {
  char16_t buffer[512];
  kw::DWORD n = kw::format_message_w(kw::FORMAT_MESSAGE_FROM_SYSTEM | kw::FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                     code, 0, buffer, 512, nullptr);
  if (n == 0) return "winapi error #" + std::to_string(code);
  while (n > 0 && (buffer[n - 1] == u'\r' || buffer[n - 1] == u'\n')) --n;
  return kw::to_utf8(std::u16string_view(buffer, n));
}

// Replaces the driver by the first compatible one whose description differs from `description`,
// and stops there whether or not the install works. With no such driver nothing changes and the
// result is true. False means that the driver list could not be built or the install failed.
bool UnbindDriverByDevice(kw::HDEVINFO set, kw::SP_DEVINFO_DATA* device, const std::u16string& description,
                          std::ostream& out) {
  if (!kw::setup_di_build_driver_info_list(set, device, kw::SPDIT_COMPATDRIVER)) {
    out << "SetupDiBuildDriverInfoList() failed, err=" << last_error_text() << "\n";
    return false;
  }
  bool ok = true;
  kw::SP_DRVINFO_DATA_V2_W driver;
  driver.cbSize = sizeof driver;
  for (kw::DWORD i = 0; kw::setup_di_enum_driver_info_w(set, device, kw::SPDIT_COMPATDRIVER, i, &driver); ++i) {
    if (kw::equal_ignoring_ascii_case(driver.Description, description)) continue;
    kw::BOOL need_reboot = 0;  // the service binds the controllers again at its next start
    if (!kw::di_install_device(nullptr, set, device, &driver, kw::DIIDFLAG_SHOWSEARCHUI, &need_reboot)) {
      out << "DiInstallDevice() failed. errmsg=" << last_error_text() << "\n";
      ok = false;
    }
    break;
  }
  kw::setup_di_destroy_driver_info_list(set, device, kw::SPDIT_COMPATDRIVER);
  return ok;
}

// Goes on after a match, so several controllers can be unbound in one call; a device that fails is
// reported to `out` without ending the walk.
void FindAndUnbindDriver(const std::string& description, std::ostream& out) {
  kw::HDEVINFO set = kw::setup_di_get_class_devs_ex_w(&kStoragePortInterface, nullptr, nullptr,
                                                      kw::DIGCF_PRESENT | kw::DIGCF_DEVICEINTERFACE, nullptr,
                                                      nullptr, nullptr);
  if (set == kw::INVALID_HANDLE_VALUE) {
    out << "SetupDiGetClassDevsEx() failed, err=" << last_error_text() << "\n";
    return;
  }
  const std::u16string wanted = kw::to_utf16(description);
  kw::SP_DEVINFO_DATA device;
  device.cbSize = sizeof device;
  for (kw::DWORD i = 0; kw::setup_di_enum_device_info(set, i, &device); ++i) {
    std::u16string text;
    if (!driver_description(set, &device, text)) {
      out << "SetupDiGetDeviceProperty() failed. err=" << last_error_text() << "\n";
      continue;
    }
    if (kw::equal_ignoring_ascii_case(text, wanted)) UnbindDriverByDevice(set, &device, wanted, out);
  }
  // Enumeration ends by failing, so running out of devices is told from other errors by the
  // message. It is taken before the set is destroyed, as that may change the last error.
  const std::string end = last_error_text();
  if (lower(end).find("no more") == std::string::npos) out << "SetupDiEnumDeviceInfo() failed. err=" << end << "\n";
  kw::setup_di_destroy_device_info_list(set);
}

// Appends to `drives` without clearing it, and returns false only when the interface list cannot
// be read. A disk that cannot be opened is reported and skipped; one that gives no device number
// is skipped silently.
bool EnumPhysicalDrives(std::vector<DevInfo>& drives, std::ostream& out) {
  std::u16string list;
  if (!read_interface_list(list)) return false;
  // The list holds zero-terminated paths and ends with an empty one: for A, zero, B, zero, zero
  // the loop takes paths at 0 and 2, then stops at 4.
  for (std::size_t at = 0; at < list.size() && list[at] != u'\0';) {
    const std::size_t end = list.find(u'\0', at);
    const std::u16string path = list.substr(at, end - at);
    at = end + 1;
    kw::HANDLE disk = kw::create_file_w(path, kw::GENERIC_READ, kw::FILE_SHARE_READ | kw::FILE_SHARE_WRITE,
                                        kw::OPEN_EXISTING, 0);
    if (disk == kw::INVALID_HANDLE_VALUE) {
      out << "CreateFile() failed, errmsg = " << last_error_text() << "\n";
      continue;
    }
    std::uint32_t number[3] = {};  // STORAGE_DEVICE_NUMBER: type, device number, partition
    kw::DWORD returned = 0;
    if (kw::device_io_control(disk, kw::IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, number, sizeof number, &returned,
                              nullptr))
      drives.push_back({"\\\\.\\PhysicalDrive" + std::to_string(static_cast<std::int32_t>(number[1])),
                        lower(disk_vendor(disk)) == "kalvo"});
    kw::close_handle(disk);
  }
  return true;
}

// Closes the disk opened before, so one reader can go through several in turn; after a failure no
// handle is held.
kw::DWORD WindowsDiskReader::Open(const std::string& path) {
  Close();
  handle_ = kw::create_file_a(path, kw::GENERIC_READ, kw::FILE_SHARE_READ | kw::FILE_SHARE_WRITE, kw::OPEN_EXISTING, 0);
  return handle_ == kw::INVALID_HANDLE_VALUE ? kw::get_last_error() : kw::ERROR_SUCCESS;
}

// A reply shorter than the structure counts as an error, so ERROR_SUCCESS means that all of
// `capacity` was returned.
kw::DWORD WindowsDiskReader::ReadCapacity(kw::STORAGE_READ_CAPACITY& capacity) {
  kw::DWORD returned = 0;
  if (!kw::device_io_control(handle_, kw::IOCTL_STORAGE_READ_CAPACITY, nullptr, 0, &capacity, sizeof capacity,
                             &returned, nullptr))
    return kw::get_last_error();
  return returned < sizeof capacity ? kw::ERROR_INSUFFICIENT_BUFFER : kw::ERROR_SUCCESS;
}

kw::DWORD WindowsDiskReader::Seek(std::uint64_t offset) {
  // The offset is passed as two halves: 0x180000000 gives high 1 and low 0x80000000.
  std::int32_t high = static_cast<std::int32_t>(offset >> 32);
  // 0xFFFFFFFF is both the failure value and a valid low half, as for offset 0x1FFFFFFFF, so the
  // last error is cleared first to tell them apart.
  kw::set_last_error(kw::ERROR_SUCCESS);
  const kw::DWORD low = kw::set_file_pointer(handle_, static_cast<std::int32_t>(offset & 0xFFFFFFFFu), &high,
                                             kw::FILE_BEGIN);
  if (low == kw::INVALID_SET_FILE_POINTER && kw::get_last_error() != kw::ERROR_SUCCESS) return kw::get_last_error();
  return kw::ERROR_SUCCESS;
}

// A short read gives ERROR_HANDLE_EOF, although the start of `buffer` may have been filled.
kw::DWORD WindowsDiskReader::Read(void* buffer, kw::DWORD length) {
  kw::DWORD done = 0;
  if (!kw::read_file(handle_, buffer, length, &done)) return kw::get_last_error();
  return done < length ? kw::ERROR_HANDLE_EOF : kw::ERROR_SUCCESS;
}

void WindowsDiskReader::Close() {
  if (handle_ != kw::INVALID_HANDLE_VALUE) kw::close_handle(handle_);
  handle_ = kw::INVALID_HANDLE_VALUE;
}

}  // namespace kalvoctl::kvutils

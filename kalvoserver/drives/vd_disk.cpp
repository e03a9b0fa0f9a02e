// The three requests the service makes to a virtual drive's own disk once it
// has arrived: the new drive's partition layout deleted, its write cache
// switched on, or the disk of a rescued group made read-only.
#include <spdlog/spdlog.h>

#include "device/disk_interfaces.h"
#include "drives/virtual_drive.h"
#include "win/device_io.h"
#include "win/file.h"
#include "win/handles.h"
#include "win/storage.h"

namespace kalvo {

void VirtualDrive::disk_request(std::uint32_t code, const void* input, std::uint32_t input_length,
                                const char* failure) {
  using namespace win;
  const std::string path = get_disk_path();
  HANDLE h = create_file_w(utf8_to_utf16(path.c_str()), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           OPEN_EXISTING, 0);
  if (h == INVALID_HANDLE_VALUE) {
    spdlog::debug("failed to open devpath[{}] for DG{}/VD{} LastError={}", path, dg_id, vd_id, get_last_error());
    return;
  }
  DWORD returned = 0;
  if (!device_io_control(h, code, input, input_length, nullptr, 0, &returned, nullptr))
    spdlog::debug(fmt::runtime(failure), get_last_error());
  close_handle(h);
}

void VirtualDrive::clean_disk() {
  disk_request(win::IOCTL_DISK_DELETE_DRIVE_LAYOUT, nullptr, 0, "Clean VD failed. LastError={}");
}

void VirtualDrive::enable_write_cache() {
  win::DISK_CACHE_INFORMATION info;
  info.ParametersSavable = 1;
  info.ReadCacheEnabled = 1;
  info.WriteCacheEnabled = 1;
  disk_request(win::IOCTL_DISK_SET_CACHE_INFORMATION, &info, sizeof info, "Enable disk wb failed. LastError={}");
}

void VirtualDrive::set_read_only() {
  win::SET_DISK_ATTRIBUTES attributes;
  attributes.Attributes = win::DISK_ATTRIBUTE_READ_ONLY;
  attributes.AttributesMask = win::DISK_ATTRIBUTE_READ_ONLY;
  disk_request(win::IOCTL_DISK_SET_DISK_ATTRIBUTES, &attributes, sizeof attributes,
               "Set rescue_mode disk to readonly failed. LastError={}");
}

}  // namespace kalvo

/*
 * Finds the driver's control device through SetupAPI and opens it. The work runs in two stages:
 * interface_paths walks the present devices and collects one path per usable device into an
 * ordered set, then open_kernel_interface tries those paths in set order. A device that fails at
 * any step is logged and passed over, so one bad device does not hide the others.
 */
#include "device/kalvo_handle.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <set>
#include <string>

#include <spdlog/spdlog.h>

#include "win/file.h"
#include "win/setupapi.h"
#include "win/text.h"

namespace kalvo {

using namespace win;

KalvoWinHandle::~KalvoWinHandle() { close_handle(handle_); }

namespace {

// Adds the detail path of the device's first driver interface, if it is active.
void add_interface_path(HDEVINFO set, SP_DEVINFO_DATA& device, std::set<std::u16string>& paths) {
  SP_DEVICE_INTERFACE_DATA interface_data{};
  interface_data.cbSize = sizeof interface_data;
  if (!setup_di_enum_device_interfaces(set, &device, &kKernelInterfaceGuid, 0, &interface_data)) {
    spdlog::error("SetupDiEnumDeviceInterfaces failed");
    return;
  }
  if (!(interface_data.Flags & SPINT_ACTIVE)) {
    spdlog::debug("Skip inactive interface");
    return;
  }
  DWORD required = 0;
  // Without a buffer this call can only report the size it needs in required, so its result is
  // ignored. If required stays 0, the max below still yields a block that holds the header.
  setup_di_get_device_interface_detail_w(set, &interface_data, nullptr, 0, &required, nullptr);
  // Never smaller than the detail header, so cbSize always lands inside the block.
  const DWORD size = std::max<DWORD>(required, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W));
  std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[size]());
  if (!block) {
    spdlog::error("Failed to alloc memory for detailed interface data");
    return;
  }
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(block.get());
  // SetupAPI expects the size of the fixed structure here, not the size of the whole block.
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  if (!setup_di_get_device_interface_detail_w(set, &interface_data, detail, size, nullptr, nullptr)) {
    spdlog::debug("SetupDiGetDeviceInterfaceDetail failed");
    return;
  }
  // The path ends at its NUL or at the end of the block, whichever comes first.
  const std::size_t max_units = (size - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / 2;
  // DevicePath starts at offset 4, so a 104-byte block gives (104 - 4) / 2 = 50 units at most.
  std::size_t units = 0;
  while (units < max_units && detail->DevicePath[units] != u'\0') ++units;
  std::u16string path(detail->DevicePath, units);
  spdlog::debug("found path: {}", to_utf8(path));
  paths.insert(std::move(path));
}

std::set<std::u16string> interface_paths() {
  std::set<std::u16string> paths;  // std::u16string orders by unsigned code units, prefixes first
  HDEVINFO set = setup_di_get_class_devs_w(&kKernelInterfaceGuid, nullptr, nullptr,
                                           DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return paths;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD index = 0; setup_di_enum_device_info(set, index, &device); ++index)
    add_interface_path(set, device, paths);
  setup_di_destroy_device_info_list(set);
  return paths;
}

}  // namespace

std::shared_ptr<KalvoHandle> open_kernel_interface() {
  for (const std::u16string& path : interface_paths()) {
    HANDLE handle = create_file_w(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
    // The shared pointer takes over the handle, and later paths are not tried.
    if (handle != INVALID_HANDLE_VALUE) return std::make_shared<KalvoWinHandle>(handle);
  }
  // Also reached when there was no path to try, so this line alone does not prove that an open was
  // attempted.
  spdlog::error("Failed to CreateFile: {}", get_last_error());
  return nullptr;
}

}  // namespace kalvo

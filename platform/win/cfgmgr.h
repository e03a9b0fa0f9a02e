// The configuration manager's device-interface listing, shaped like
// CM_Get_Device_Interface_List_SizeW and CM_Get_Device_Interface_ListW: a
// CONFIGRET result, the list as NUL-separated paths ending with an empty one,
// lengths in characters. The answers come from the device tree
// (win/device_tree.h), one snapshot per call, so a device that comes or goes
// between the size call and the list call shows as CR_BUFFER_SMALL, as on
// Windows.
//
// Both calls can be made to fail through the fault table under their Windows
// names; the entry's error is the CONFIGRET returned.
#pragma once

#include <cstdint>

#include "win/guid.h"
#include "win/types.h"

namespace kalvo::win {

using CONFIGRET = DWORD;
constexpr CONFIGRET CR_SUCCESS = 0x00;
constexpr CONFIGRET CR_INVALID_POINTER = 0x03;
constexpr CONFIGRET CR_INVALID_FLAG = 0x04;
constexpr CONFIGRET CR_FAILURE = 0x13;
constexpr CONFIGRET CR_BUFFER_SMALL = 0x1A;

// Only the devices that are present, or every device.
constexpr DWORD CM_GET_DEVICE_INTERFACE_LIST_PRESENT = 0x0;
constexpr DWORD CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES = 0x1;

// `device_id` (may be null) keeps the interfaces of that device instance only.
CONFIGRET cm_get_device_interface_list_size_w(DWORD* length, const GUID* interface_class,
                                              const char16_t* device_id, DWORD flags);
CONFIGRET cm_get_device_interface_list_w(const GUID* interface_class, const char16_t* device_id,
                                         char16_t* buffer, DWORD length, DWORD flags);

}  // namespace kalvo::win

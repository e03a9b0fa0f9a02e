// SetupAPI calls over the device tree (win/device_tree.h), shaped like their
// Windows namesakes: BOOL results with the error for get_last_error, the
// caller-sized records with their cbSize checks, and device information sets
// that hold a snapshot of the tree taken when the set was made (or, for a set
// filled by setup_di_open_device_interface_w, when the device was added).
//
// Every call can be made to fail through the fault table under its Windows
// name ("SetupDiGetClassDevsW", "SetupDiEnumDeviceInterfaces", ...).
#pragma once

#include <cstdint>

#include "win/device_tree.h"
#include "win/guid.h"
#include "win/types.h"

namespace kalvo::win {

using HDEVINFO = HANDLE;

constexpr DWORD DIGCF_PRESENT = 0x2;
constexpr DWORD DIGCF_ALLCLASSES = 0x4;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;

constexpr DWORD SPINT_ACTIVE = 0x1;
constexpr DWORD SPINT_REMOVED = 0x4;

constexpr DWORD DIODI_NO_ADD = 0x1;

struct SP_DEVINFO_DATA {
  DWORD cbSize = 0;
  GUID ClassGuid;
  DWORD DevInst = 0;
  std::uintptr_t Reserved = 0;
};
static_assert(sizeof(SP_DEVINFO_DATA) == 32);

struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize = 0;
  GUID InterfaceClassGuid;
  DWORD Flags = 0;
  std::uintptr_t Reserved = 0;
};
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32);

// Variable length: cbSize holds sizeof (8), the path follows, NUL-terminated.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
  DWORD cbSize = 0;
  char16_t DevicePath[1] = {};
};
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8);

// SetupDiGetClassDevsW. With DIGCF_DEVICEINTERFACE `class_guid` is an
// interface class and the set holds the devices exposing such an interface;
// otherwise it is a setup class (ignored with DIGCF_ALLCLASSES). `enumerator`
// (may be null) keeps only the devices whose instance id starts with it.
// Returns INVALID_HANDLE_VALUE on failure.
HDEVINFO setup_di_get_class_devs_w(const GUID* class_guid, const char16_t* enumerator, void* parent_window,
                                   DWORD flags);

// SetupDiCreateDeviceInfoList: an empty set (the class is not enforced).
HDEVINFO setup_di_create_device_info_list(const GUID* class_guid, void* parent_window);

BOOL setup_di_destroy_device_info_list(HDEVINFO set);

// SetupDiEnumDeviceInfo: ERROR_NO_MORE_ITEMS past the last device.
BOOL setup_di_enum_device_info(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* device);

// SetupDiEnumDeviceInterfaces: the index-th interface of class `class_guid`,
// of `device` when given, else of the whole set.
BOOL setup_di_enum_device_interfaces(HDEVINFO set, const SP_DEVINFO_DATA* device, const GUID* class_guid,
                                     DWORD index, SP_DEVICE_INTERFACE_DATA* interface_data);

// SetupDiGetDeviceInterfaceDetailW. Without a detail buffer (null, size 0) it
// fails with ERROR_INSUFFICIENT_BUFFER after setting `required` and `device`.
BOOL setup_di_get_device_interface_detail_w(HDEVINFO set, const SP_DEVICE_INTERFACE_DATA* interface_data,
                                            SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD detail_size,
                                            DWORD* required, SP_DEVINFO_DATA* device);

// SetupDiOpenDeviceInterfaceW: adds the device that has the interface `path`
// (compared ignoring ASCII case) to the set; ERROR_NO_SUCH_DEVICE_INTERFACE
// when no device has it.
BOOL setup_di_open_device_interface_w(HDEVINFO set, const char16_t* path, DWORD flags,
                                      SP_DEVICE_INTERFACE_DATA* interface_data);

// SetupDiOpenDeviceInfoW: adds the device with the instance id (compared
// ignoring ASCII case) to the set and describes it in `device` (may be null);
// ERROR_NO_SUCH_DEVINST when no device has it. `flags` may only be 0.
BOOL setup_di_open_device_info_w(HDEVINFO set, const char16_t* instance_id, void* parent_window, DWORD flags,
                                 SP_DEVINFO_DATA* device);

// SetupDiGetDevicePropertyW: ERROR_NOT_FOUND for a property the device lacks,
// ERROR_INSUFFICIENT_BUFFER (with `required` set) when it does not fit.
BOOL setup_di_get_device_property_w(HDEVINFO set, const SP_DEVINFO_DATA* device, const DEVPROPKEY* key,
                                    DEVPROPTYPE* type, void* buffer, DWORD buffer_size, DWORD* required,
                                    DWORD flags);

}  // namespace kalvo::win

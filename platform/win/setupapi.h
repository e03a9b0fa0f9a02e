// SetupAPI calls over the device tree (win/device_tree.h), shaped like their
// Windows namesakes: BOOL results with the error for get_last_error, the
// caller-sized records with their cbSize checks, and device information sets
// that hold a snapshot of the tree taken when the set was made (or, for a set
// filled by setup_di_open_device_interface_w, when the device was added).
//
// Every call can be made to fail through the fault table under its Windows
// name ("SetupDiGetClassDevsW", "SetupDiEnumDeviceInterfaces", ...).
#pragma once

#include <cstddef>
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

// Driver lists.
constexpr DWORD SPDIT_NODRIVER = 0;
constexpr DWORD SPDIT_CLASSDRIVER = 1;
constexpr DWORD SPDIT_COMPATDRIVER = 2;
constexpr DWORD LINE_LEN = 256;

struct FILETIME {
  DWORD dwLowDateTime = 0;
  DWORD dwHighDateTime = 0;
};

struct SP_DRVINFO_DATA_V2_W {
  DWORD cbSize = 0;
  DWORD DriverType = 0;
  std::uintptr_t Reserved = 0;
  char16_t Description[LINE_LEN] = {};
  char16_t MfgName[LINE_LEN] = {};
  char16_t ProviderName[LINE_LEN] = {};
  FILETIME DriverDate;
  std::uint64_t DriverVersion = 0;
};
static_assert(sizeof(SP_DRVINFO_DATA_V2_W) == 1568);
// The first version of the record ends before DriverDate.
constexpr DWORD SP_DRVINFO_DATA_V1_W_SIZE = offsetof(SP_DRVINFO_DATA_V2_W, DriverDate);

// Variable length: cbSize holds sizeof (1584); HardwareID is a list of
// NUL-terminated ids (the hardware id, then the compatible ids at
// CompatIDsOffset) ending with an empty one.
struct SP_DRVINFO_DETAIL_DATA_W {
  DWORD cbSize = 0;
  FILETIME InfDate;
  DWORD CompatIDsOffset = 0;
  DWORD CompatIDsLength = 0;
  std::uintptr_t Reserved = 0;
  char16_t SectionName[LINE_LEN] = {};
  char16_t InfFileName[MAX_PATH] = {};
  char16_t DrvDescription[LINE_LEN] = {};
  char16_t HardwareID[1] = {};
};
static_assert(sizeof(SP_DRVINFO_DETAIL_DATA_W) == 1584);

// SetupDiGetClassDevsW. With DIGCF_DEVICEINTERFACE `class_guid` is an
// interface class and the set holds the devices exposing such an interface;
// otherwise it is a setup class (ignored with DIGCF_ALLCLASSES). `enumerator`
// (may be null) keeps only the devices whose instance id starts with it.
// Returns INVALID_HANDLE_VALUE on failure.
HDEVINFO setup_di_get_class_devs_w(const GUID* class_guid, const char16_t* enumerator, void* parent_window,
                                   DWORD flags);

// SetupAPI's own error: a machine name that names no reachable machine.
constexpr DWORD ERROR_INVALID_MACHINENAME = 0xE0000220u;

// SetupDiGetClassDevsExW: as setup_di_get_class_devs_w; with `device_info_set`
// (not null) the devices are added to that set and it is returned. Only the
// local machine is reachable: `machine_name` must be null or empty
// (ERROR_INVALID_MACHINENAME), `reserved` null (ERROR_INVALID_PARAMETER).
HDEVINFO setup_di_get_class_devs_ex_w(const GUID* class_guid, const char16_t* enumerator, void* parent_window,
                                      DWORD flags, HDEVINFO device_info_set, const char16_t* machine_name,
                                      void* reserved);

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

// SetupDiDeleteDeviceInterfaceData: releases an interface record of the set
// (the device stays in the set).
BOOL setup_di_delete_device_interface_data(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interface_data);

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

// SetupDiBuildDriverInfoList: collects the compatible drivers of `device` from
// the driver catalogues (win/driver_catalogue.h); a device no catalogue knows
// gets an empty list. Only SPDIT_COMPATDRIVER lists are kept here
// (ERROR_INVALID_PARAMETER for the others).
BOOL setup_di_build_driver_info_list(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD driver_type);

// SetupDiEnumDriverInfoW: the index-th driver of the device's list;
// ERROR_NO_MORE_ITEMS past the last one or when no list was built. The record
// may be the first or the second version (by cbSize).
BOOL setup_di_enum_driver_info_w(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD driver_type, DWORD index,
                                 SP_DRVINFO_DATA_V2_W* driver);

// SetupDiGetDriverInfoDetailW for a driver of the device's list. `required`
// (when given) receives the full size, never less than the record's; without
// a buffer (null, size 0) or with a short one the call fails with
// ERROR_INSUFFICIENT_BUFFER (a short buffer still gets what fits).
BOOL setup_di_get_driver_info_detail_w(HDEVINFO set, SP_DEVINFO_DATA* device, SP_DRVINFO_DATA_V2_W* driver,
                                       SP_DRVINFO_DETAIL_DATA_W* detail, DWORD detail_size, DWORD* required);

// SetupDiDestroyDriverInfoList: forgets the device's list.
BOOL setup_di_destroy_driver_info_list(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD driver_type);

}  // namespace kalvo::win

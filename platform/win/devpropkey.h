// Device property keys and types, as devpropdef.h and devpkey.h name them:
// what a caller of SetupDiGetDevicePropertyW passes and gets back.
#pragma once

#include "win/guid.h"
#include "win/types.h"

namespace kalvo::win {

using DEVPROPTYPE = DWORD;
constexpr DEVPROPTYPE DEVPROP_TYPE_EMPTY = 0;
constexpr DEVPROPTYPE DEVPROP_TYPE_UINT32 = 7;
constexpr DEVPROPTYPE DEVPROP_TYPE_STRING = 18;

struct DEVPROPKEY {
  GUID fmtid;
  DWORD pid = 0;
  friend bool operator==(const DEVPROPKEY&, const DEVPROPKEY&) = default;
};
static_assert(sizeof(DEVPROPKEY) == 20);

// The device object's name in the kernel's object namespace ("\Device\...").
constexpr DEVPROPKEY DEVPKEY_Device_PDOName{make_guid("{A45C254E-DF1C-4EFD-8020-67D146A850E0}"), 16};
constexpr DEVPROPKEY DEVPKEY_Device_FriendlyName{make_guid("{A45C254E-DF1C-4EFD-8020-67D146A850E0}"), 14};
// "PCI bus B, device D, function F" for a PCI device.
constexpr DEVPROPKEY DEVPKEY_Device_LocationInfo{make_guid("{A45C254E-DF1C-4EFD-8020-67D146A850E0}"), 15};
constexpr DEVPROPKEY DEVPKEY_Device_DriverDesc{make_guid("{A8B865DD-2E3D-4094-AD97-E593A70C75D6}"), 4};
constexpr DEVPROPKEY DEVPKEY_Device_DriverInfPath{make_guid("{A8B865DD-2E3D-4094-AD97-E593A70C75D6}"), 5};
// The parent's device instance id.
constexpr DEVPROPKEY DEVPKEY_Device_Parent{make_guid("{4340A6C5-93FA-4706-972C-7B648008A5A7}"), 8};
constexpr DEVPROPKEY DEVPKEY_Device_Numa_Node{make_guid("{540B947E-8B40-45BC-A8A2-6A0B894CBDA2}"), 3};

}  // namespace kalvo::win

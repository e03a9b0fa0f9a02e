/*
 * Lists device interfaces by walking one snapshot of the device tree and joining the matching
 * paths into a single string. The size call and the list call build that string with the same
 * helper, so their lengths agree while the tree stays the same. Both check their arguments first,
 * then ask the fault table, and only then read the tree, so a call with bad arguments never takes
 * a fault entry.
 */
#include "win/cfgmgr.h"

#include <algorithm>
#include <string>

#include "machine/faults.h"
#include "win/device_tree.h"
#include "win/text.h"

namespace kalvo::win {

namespace {

// The whole list with its terminating empty path; a list without paths is
// one NUL.
std::u16string interface_list(const GUID& interface_class, const char16_t* device_id, DWORD flags) {
  // Paths of 3 and 5 characters give 4 + 6 + 1 = 11 characters; no match gives 1.
  std::u16string list;
  for (const DeviceNode& node : device_tree_snapshot()) {
    if (flags == CM_GET_DEVICE_INTERFACE_LIST_PRESENT && !node.present) continue;
    if (device_id && !equal_ignoring_ascii_case(node.instance_id, device_id)) continue;
    for (const DeviceInterfaceEntry& entry : node.interfaces) {
      if (entry.class_guid != interface_class) continue;
      // A present device can still have an inactive interface, so presence is tested for the node
      // and again for each interface.
      if (flags == CM_GET_DEVICE_INTERFACE_LIST_PRESENT && !entry.active) continue;
      list += entry.path;
      list += u'\0';
    }
  }
  list += u'\0';
  return list;
}

CONFIGRET check(const GUID* interface_class, DWORD flags) {
  if (!interface_class) return CR_INVALID_POINTER;
  // The two valid flags are 0 and 1 and DWORD is unsigned, so one comparison rejects all other
  // values.
  if (flags > CM_GET_DEVICE_INTERFACE_LIST_ALL_DEVICES) return CR_INVALID_FLAG;
  return CR_SUCCESS;
}

}  // namespace

CONFIGRET cm_get_device_interface_list_size_w(DWORD* length, const GUID* interface_class,
                                              const char16_t* device_id, DWORD flags) {
  if (!length) return CR_INVALID_POINTER;
  if (CONFIGRET r = check(interface_class, flags)) return r;
  if (DWORD injected = machine::take_fault("CM_Get_Device_Interface_List_SizeW", {})) return injected;
  *length = static_cast<DWORD>(interface_list(*interface_class, device_id, flags).size());
  return CR_SUCCESS;
}

CONFIGRET cm_get_device_interface_list_w(const GUID* interface_class, const char16_t* device_id,
                                         char16_t* buffer, DWORD length, DWORD flags) {
  if (!buffer || length == 0) return CR_INVALID_POINTER;
  if (CONFIGRET r = check(interface_class, flags)) return r;
  if (DWORD injected = machine::take_fault("CM_Get_Device_Interface_ListW", {})) return injected;
  const std::u16string list = interface_list(*interface_class, device_id, flags);
  // The size counts the final NUL, so a buffer of exactly that length is enough. A shorter one is
  // left untouched.
  if (list.size() > length) return CR_BUFFER_SMALL;
  std::copy(list.begin(), list.end(), buffer);
  return CR_SUCCESS;
}

}  // namespace kalvo::win

/*
 * Answers device, interface and driver queries from sets of devices copied out of a tree snapshot,
 * so a device keeps the state it had when it joined its set. A handle leads to a set, and the
 * caller's records carry tagged indexes in their Reserved fields that lead back to a device, an
 * interface or a driver in it. Drivers need an order of calls: build the list for a device,
 * enumerate it, then ask for details or install with the record obtained. Many entry points first
 * ask for an injected fault, which lets tests force an error.
 */
#include "win/setupapi.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "machine/commands.h"
#include "machine/faults.h"
#include "win/driver_catalogue.h"
#include "win/handles.h"
#include "win/newdev.h"
#include "win/text.h"

namespace kalvo::win {

namespace {

// Devices are only appended, never removed or reordered, so an index handed out in a record or
// used as a key in the driver map stays valid for the life of the set.
class DeviceInfoSet : public HandleObject {
 public:
  // Appending can move the nodes in memory, so a pointer from device_at or interface_at must not
  // be used after a push_back.
  std::vector<DeviceNode> devices;
  // The compatible-driver list built for a device, by its index.
  std::map<std::size_t, std::vector<CompatibleDriver>> drivers;
};

// Functions that return a set signal failure with INVALID_HANDLE_VALUE, not null, so callers must
// compare against that value.
HDEVINFO fail_set(DWORD error) {
  set_last_error(error);
  return INVALID_HANDLE_VALUE;
}

// The cast yields null when the handle belongs to another kind of object. The shared pointer keeps
// the set alive for the rest of the call, even if its handle is closed meanwhile.
std::shared_ptr<DeviceInfoSet> set_of(HDEVINFO handle) {
  return std::dynamic_pointer_cast<DeviceInfoSet>(lookup_handle(handle));
}

// SP_DEVINFO_DATA.Reserved and SP_DEVICE_INTERFACE_DATA.Reserved name a device
// of the set (index + 1) and, for an interface, its index in the device.
std::uintptr_t interface_tag(std::size_t device, std::size_t interface) {
  // Device 1 with interface 2 gives 0x200000002: the upper half holds the device index plus one,
  // the lower half the interface index. The added one keeps a zeroed record from naming the first
  // device. The shift needs a 64-bit uintptr_t.
  return (static_cast<std::uintptr_t>(device + 1) << 32) | interface;
}

// Accepts Reserved from 1 to the number of devices, so with three devices a 3 yields index 2 and a
// 0 or 4 is refused. The index is written only on success.
const DeviceNode* device_at(const DeviceInfoSet& set, const SP_DEVINFO_DATA* data, std::size_t* index) {
  if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA) || data->Reserved == 0 ||
      data->Reserved > set.devices.size())
    return nullptr;
  *index = data->Reserved - 1;
  return &set.devices[*index];
}

const DeviceInterfaceEntry* interface_at(const DeviceInfoSet& set, const SP_DEVICE_INTERFACE_DATA* data,
                                         std::size_t* device) {
  if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return nullptr;
  // Reverses interface_tag: 0x200000002 splits into d = 2, still counted from one, and i = 2,
  // counted from zero, which names devices[1].interfaces[2].
  std::size_t d = data->Reserved >> 32, i = data->Reserved & 0xFFFFFFFFu;
  // The checks on d must come first, because the last one already reads devices[d - 1].
  if (d == 0 || d > set.devices.size() || i >= set.devices[d - 1].interfaces.size()) return nullptr;
  *device = d - 1;
  return &set.devices[d - 1].interfaces[i];
}

// Leaves cbSize alone, since callers have checked it. DevInst is the position in this set plus
// one, so the same device can have a different DevInst in another set.
void fill_device(SP_DEVINFO_DATA* out, const DeviceNode& node, std::size_t index) {
  out->ClassGuid = node.setup_class;
  out->DevInst = static_cast<DWORD>(index + 1);
  out->Reserved = index + 1;
}

void fill_interface(SP_DEVICE_INTERFACE_DATA* out, const DeviceNode& node, std::size_t device,
                    std::size_t interface) {
  const DeviceInterfaceEntry& entry = node.interfaces[interface];
  out->InterfaceClassGuid = entry.class_guid;
  // The active bit comes from the interface and the removed bit from its device, so they are set
  // independently of each other.
  out->Flags = (entry.active ? SPINT_ACTIVE : 0) | (node.present ? 0 : SPINT_REMOVED);
  out->Reserved = interface_tag(device, interface);
}

bool has_interface_of(const DeviceNode& node, const GUID& guid) {
  for (const auto& i : node.interfaces)
    if (i.class_guid == guid) return true;
  return false;
}

// The comparison stops at the prefix and asks for no separator after it, so the enumerator "USB"
// matches ids beginning with "USB\" and also those beginning with "USBSTOR\".
bool starts_with_ignoring_case(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && equal_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

// The filters add up: presence and enumerator still apply when all classes are asked for. The guid
// may be null only with DIGCF_ALLCLASSES, because the last line dereferences it; the callers check
// this beforehand.
bool wanted(const DeviceNode& node, const GUID* guid, const char16_t* enumerator, DWORD flags) {
  if ((flags & DIGCF_PRESENT) && !node.present) return false;
  if (enumerator && !starts_with_ignoring_case(node.instance_id, enumerator)) return false;
  if (flags & DIGCF_ALLCLASSES) return true;
  // The same guid is read as an interface class or as a setup class, depending on
  // DIGCF_DEVICEINTERFACE.
  return (flags & DIGCF_DEVICEINTERFACE) ? has_interface_of(node, *guid) : node.setup_class == *guid;
}

// Copies text into a fixed field, cut to leave room for the NUL.
void copy_text(char16_t* field, std::size_t capacity, std::u16string_view text) {
  // Capacity counts characters and must be at least 1, or the subtraction would wrap. With a
  // capacity of 8, a text of 10 characters keeps its first 7 and the NUL takes the last place.
  const std::size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(field, text.data(), n * sizeof(char16_t));
  field[n] = u'\0';
}

// Both record layouts are accepted. The shorter one ends before the driver's date and version, and
// fill_driver relies on cbSize to tell them apart.
bool driver_record_size_ok(const SP_DRVINFO_DATA_V2_W* d) {
  return d && (d->cbSize == sizeof(SP_DRVINFO_DATA_V2_W) || d->cbSize == SP_DRVINFO_DATA_V1_W_SIZE);
}

// SP_DRVINFO_DATA_V2_W.Reserved names a driver of the device's list (index + 1).
const CompatibleDriver* driver_at(const DeviceInfoSet& set, std::size_t device, const SP_DRVINFO_DATA_V2_W* d) {
  auto list = set.drivers.find(device);
  // The size check also rejects a null record and so must come before Reserved is read; likewise
  // the list must exist before its size is compared.
  if (!driver_record_size_ok(d) || list == set.drivers.end() || d->Reserved == 0 ||
      d->Reserved > list->second.size())
    return nullptr;
  return &list->second[d->Reserved - 1];
}

void fill_driver(SP_DRVINFO_DATA_V2_W* out, const CompatibleDriver& driver, std::size_t index) {
  out->DriverType = SPDIT_COMPATDRIVER;
  out->Reserved = index + 1;
  copy_text(out->Description, LINE_LEN, driver.description);
  copy_text(out->MfgName, LINE_LEN, driver.manufacturer);
  copy_text(out->ProviderName, LINE_LEN, driver.provider);
  // A caller with the shorter record has no room for these two fields, and writing them would run
  // past its end.
  if (out->cbSize == sizeof(SP_DRVINFO_DATA_V2_W)) {
    // The 64-bit date is split with the low half first: 0x100000002 becomes {2, 1}.
    out->DriverDate = {static_cast<DWORD>(driver.date), static_cast<DWORD>(driver.date >> 32)};
    out->DriverVersion = driver.version;
  }
}

// The id list of the detail record: hardware id, compatible ids, empty id.
std::u16string id_list(const CompatibleDriver& driver) {
  // Hardware id "A" with compatible ids "B" and "C" gives A, NUL, B, NUL, C, NUL, NUL: seven
  // characters. Without compatible ids the list is just A and two NULs.
  std::u16string ids = driver.hardware_id + u'\0';
  for (const auto& id : driver.compatible_ids) ids += id + u'\0';
  return ids + u'\0';
}

// Either kind of slash separates, so "C:\inf\net.inf" gives "net.inf". The result is a view into
// the path and must not outlive it.
std::u16string_view file_name_of(std::u16string_view path) {
  auto slash = path.find_last_of(u"\\/");
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace {

// Takes a new snapshot on every call. A device already in the set, matched by instance id, is
// skipped and keeps its older copy and its index, so records given out earlier remain good.
void add_wanted_devices(DeviceInfoSet& set, const GUID* class_guid, const char16_t* enumerator, DWORD flags) {
  for (DeviceNode& node : device_tree_snapshot()) {
    if (!wanted(node, class_guid, enumerator, flags)) continue;
    const bool known = std::any_of(set.devices.begin(), set.devices.end(),
                                   [&](const DeviceNode& d) { return d.instance_id == node.instance_id; });
    if (!known) set.devices.push_back(std::move(node));
  }
}

}  // namespace

// No match is not a failure: the caller gets a handle to an empty set, and enumerating it ends at
// once with ERROR_NO_MORE_ITEMS.
HDEVINFO setup_di_get_class_devs_w(const GUID* class_guid, const char16_t* enumerator, void*, DWORD flags) {
  if (DWORD injected = machine::take_fault("SetupDiGetClassDevsW", {})) return fail_set(injected);
  // A null guid is stopped here because wanted would dereference it.
  if (!class_guid && !(flags & DIGCF_ALLCLASSES)) return fail_set(ERROR_INVALID_PARAMETER);
  auto set = std::make_shared<DeviceInfoSet>();
  add_wanted_devices(*set, class_guid, enumerator, flags);
  return register_handle(std::move(set));
}

HDEVINFO setup_di_get_class_devs_ex_w(const GUID* class_guid, const char16_t* enumerator, void*, DWORD flags,
                                      HDEVINFO device_info_set, const char16_t* machine_name, void* reserved) {
  if (DWORD injected = machine::take_fault("SetupDiGetClassDevsExW", {})) return fail_set(injected);
  if (reserved) return fail_set(ERROR_INVALID_PARAMETER);
  // An empty machine name passes as the local machine, just like null.
  if (machine_name && *machine_name) return fail_set(ERROR_INVALID_MACHINENAME);
  if (!class_guid && !(flags & DIGCF_ALLCLASSES)) return fail_set(ERROR_INVALID_PARAMETER);
  // Null and INVALID_HANDLE_VALUE both mean that there is no set to extend. Otherwise the devices
  // join the given set and the same handle comes back, so the caller still has a single handle to
  // destroy.
  if (device_info_set && device_info_set != INVALID_HANDLE_VALUE) {
    auto set = set_of(device_info_set);
    if (!set) return fail_set(ERROR_INVALID_HANDLE);
    add_wanted_devices(*set, class_guid, enumerator, flags);
    return device_info_set;
  }
  auto set = std::make_shared<DeviceInfoSet>();
  add_wanted_devices(*set, class_guid, enumerator, flags);
  return register_handle(std::move(set));
}

// Starts with no devices; the open functions below, or setup_di_get_class_devs_ex_w, add them
// later.
HDEVINFO setup_di_create_device_info_list(const GUID*, void*) {
  if (DWORD injected = machine::take_fault("SetupDiCreateDeviceInfoList", {})) return fail_set(injected);
  return register_handle(std::make_shared<DeviceInfoSet>());
}

BOOL setup_di_destroy_device_info_list(HDEVINFO handle) {
  // Checking the type first keeps this call from closing a handle that belongs to some other kind
  // of object.
  if (!set_of(handle)) return fail(ERROR_INVALID_HANDLE);
  return close_handle(handle);
}

// Callers count the index up from 0 until ERROR_NO_MORE_ITEMS, and must set cbSize before the
// call.
BOOL setup_di_enum_device_info(HDEVINFO handle, DWORD index, SP_DEVINFO_DATA* device) {
  auto set = set_of(handle);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  if (!device || device->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
  if (index >= set->devices.size()) return fail(ERROR_NO_MORE_ITEMS);
  fill_device(device, set->devices[index], index);
  return 1;
}

// The index counts matching interfaces across the whole range of devices, not within each one. If
// device 0 has two matches and device 1 has one, index 2 returns the first match of device 1.
// Inactive interfaces count too and are told apart by their flags.
BOOL setup_di_enum_device_interfaces(HDEVINFO handle, const SP_DEVINFO_DATA* device, const GUID* class_guid,
                                     DWORD index, SP_DEVICE_INTERFACE_DATA* out) {
  if (DWORD injected = machine::take_fault("SetupDiEnumDeviceInterfaces", {})) return fail(injected);
  auto set = set_of(handle);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  if (!class_guid) return fail(ERROR_INVALID_PARAMETER);
  if (!out || out->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
  std::size_t first = 0, last = set->devices.size();
  if (device) {
    // A given device narrows the range to that one entry; device_at stores its index in first.
    if (!device_at(*set, device, &first)) return fail(ERROR_INVALID_PARAMETER);
    last = first + 1;
  }
  DWORD seen = 0;
  for (std::size_t d = first; d < last; ++d) {
    const DeviceNode& node = set->devices[d];
    for (std::size_t i = 0; i < node.interfaces.size(); ++i) {
      if (node.interfaces[i].class_guid != *class_guid) continue;
      // Compares before counting, so index 0 takes the first match.
      if (seen++ == index) {
        fill_interface(out, node, d, i);
        return 1;
      }
    }
  }
  return fail(ERROR_NO_MORE_ITEMS);
}

// Meant to be called twice: first with no detail buffer and size 0, which fails with
// ERROR_INSUFFICIENT_BUFFER but reports the size, then with a buffer of that size.
BOOL setup_di_get_device_interface_detail_w(HDEVINFO handle, const SP_DEVICE_INTERFACE_DATA* interface_data,
                                            SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD detail_size,
                                            DWORD* required, SP_DEVINFO_DATA* device) {
  if (DWORD injected = machine::take_fault("SetupDiGetDeviceInterfaceDetailW", {})) return fail(injected);
  auto set = set_of(handle);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  std::size_t d = 0;
  const DeviceInterfaceEntry* entry = interface_at(*set, interface_data, &d);
  if (!entry) return fail(ERROR_INVALID_PARAMETER);
  if (device && device->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
  // A buffer and its size must be given together or left out together.
  if ((detail == nullptr) != (detail_size == 0)) return fail(ERROR_INVALID_USER_BUFFER);
  if (detail && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return fail(ERROR_INVALID_USER_BUFFER);

  const std::size_t path_offset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
  // Counts bytes, including the NUL. With the path at offset 4, a path of 10 characters needs 4 +
  // 11 * 2 = 26.
  const DWORD needed = static_cast<DWORD>(path_offset + (entry->path.size() + 1) * sizeof(char16_t));
  // The size and the device record are filled in before the buffer is judged, so a call that only
  // asks for the size receives both.
  if (required) *required = needed;
  if (device) fill_device(device, set->devices[d], d);
  if (detail_size < needed) return fail(ERROR_INSUFFICIENT_BUFFER);
  auto* path = reinterpret_cast<char16_t*>(reinterpret_cast<std::uint8_t*>(detail) + path_offset);
  std::memcpy(path, entry->path.c_str(), (entry->path.size() + 1) * sizeof(char16_t));
  return 1;
}

// A record holds only indexes into the set and owns nothing, so there is nothing to release; the
// call just verifies that it names an interface.
BOOL setup_di_delete_device_interface_data(HDEVINFO handle, SP_DEVICE_INTERFACE_DATA* interface_data) {
  auto set = set_of(handle);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  std::size_t d = 0;
  if (!interface_at(*set, interface_data, &d)) return fail(ERROR_INVALID_PARAMETER);
  return 1;
}

// Searches the current device tree, not the set, so it can find an interface whose device the set
// does not hold yet. The whole device joins the set, not just the one interface.
BOOL setup_di_open_device_interface_w(HDEVINFO handle, const char16_t* path, DWORD flags,
                                      SP_DEVICE_INTERFACE_DATA* out) {
  auto set = set_of(handle);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  if (!path) return fail(ERROR_INVALID_PARAMETER);
  // The fault is matched against the path, so the null check has to come first.
  if (DWORD injected = machine::take_fault("SetupDiOpenDeviceInterfaceW", to_utf8(path))) return fail(injected);
  if (flags & ~DIODI_NO_ADD) return fail(ERROR_INVALID_FLAGS);
  if (out && out->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
  for (DeviceNode& node : device_tree_snapshot()) {
    for (std::size_t i = 0; i < node.interfaces.size(); ++i) {
      if (!equal_ignoring_ascii_case(node.interfaces[i].path, path)) continue;
      std::size_t d = 0;
      while (d < set->devices.size() && set->devices[d].instance_id != node.instance_id) ++d;
      // The move empties node, so the record below is filled from the set's copy at index d.
      if (d == set->devices.size()) set->devices.push_back(std::move(node));
      if (out) fill_interface(out, set->devices[d], d, i);
      return 1;
    }
  }
  return fail(ERROR_NO_SUCH_DEVICE_INTERFACE);
}

// Opening the same instance twice yields the same index and adds no second entry. The id is
// compared without ASCII case, and the output record is optional.
BOOL setup_di_open_device_info_w(HDEVINFO handle, const char16_t* instance_id, void*, DWORD flags,
                                 SP_DEVINFO_DATA* device) {
  auto set = set_of(handle);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  if (!instance_id) return fail(ERROR_INVALID_PARAMETER);
  if (DWORD injected = machine::take_fault("SetupDiOpenDeviceInfoW", to_utf8(instance_id))) return fail(injected);
  if (flags != 0) return fail(ERROR_INVALID_FLAGS);
  if (device && device->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
  for (DeviceNode& node : device_tree_snapshot()) {
    if (!equal_ignoring_ascii_case(node.instance_id, instance_id)) continue;
    std::size_t d = 0;
    while (d < set->devices.size() && set->devices[d].instance_id != node.instance_id) ++d;
    if (d == set->devices.size()) set->devices.push_back(std::move(node));
    if (device) fill_device(device, set->devices[d], d);
    return 1;
  }
  return fail(ERROR_NO_SUCH_DEVINST);
}

BOOL setup_di_get_device_property_w(HDEVINFO handle, const SP_DEVINFO_DATA* device, const DEVPROPKEY* key,
                                    DEVPROPTYPE* type, void* buffer, DWORD buffer_size, DWORD* required,
                                    DWORD flags) {
  auto set = set_of(handle);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  std::size_t d = 0;
  const DeviceNode* node = device_at(*set, device, &d);
  if (!node || !key || !type) return fail(ERROR_INVALID_PARAMETER);
  if (flags != 0) return fail(ERROR_INVALID_FLAGS);
  // Null with size 0 is allowed and serves to ask for the size.
  if (!buffer && buffer_size) return fail(ERROR_INVALID_USER_BUFFER);
  if (DWORD injected = machine::take_fault("SetupDiGetDevicePropertyW", to_utf8(node->instance_id)))
    return fail(injected);
  const DeviceProperty* p = node->property(*key);
  if (!p) return fail(ERROR_NOT_FOUND);
  const DWORD size = static_cast<DWORD>(p->data.size());
  // Size and type are reported even when the buffer turns out to be too small, so the caller can
  // allocate and call again.
  if (required) *required = size;
  *type = p->type;
  if (buffer_size < size) return fail(ERROR_INSUFFICIENT_BUFFER);
  // An empty property succeeds without a buffer, so the copy is skipped when there may be no
  // destination.
  if (size) std::memcpy(buffer, p->data.data(), size);
  return 1;
}

BOOL setup_di_build_driver_info_list(HDEVINFO handle, SP_DEVINFO_DATA* device, DWORD driver_type) {
  auto set = set_of(handle);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  std::size_t d = 0;
  const DeviceNode* node = device_at(*set, device, &d);
  if (!node || driver_type != SPDIT_COMPATDRIVER) return fail(ERROR_INVALID_PARAMETER);
  if (DWORD injected = machine::take_fault("SetupDiBuildDriverInfoList", to_utf8(node->instance_id)))
    return fail(injected);
  auto answer = find_driver_catalogue(node->instance_id);
  // Replaces a list built earlier, so driver records from before now index the new list. A device
  // without a catalogue gets an empty list and the call still succeeds.
  set->drivers[d] = answer ? std::move(answer->drivers) : std::vector<CompatibleDriver>{};
  return 1;
}

BOOL setup_di_enum_driver_info_w(HDEVINFO handle, SP_DEVINFO_DATA* device, DWORD driver_type, DWORD index,
                                 SP_DRVINFO_DATA_V2_W* driver) {
  auto set = set_of(handle);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  std::size_t d = 0;
  if (!device_at(*set, device, &d) || driver_type != SPDIT_COMPATDRIVER) return fail(ERROR_INVALID_PARAMETER);
  if (!driver_record_size_ok(driver)) return fail(ERROR_INVALID_USER_BUFFER);
  if (DWORD injected = machine::take_fault("SetupDiEnumDriverInfoW", to_utf8(set->devices[d].instance_id)))
    return fail(injected);
  auto list = set->drivers.find(d);
  // A list that was never built ends the enumeration in the same way as one that is exhausted.
  if (list == set->drivers.end() || index >= list->second.size()) return fail(ERROR_NO_MORE_ITEMS);
  fill_driver(driver, list->second[index], index);
  return 1;
}

// With no detail buffer it only reports the size. With a buffer that holds the fixed record but
// not all the ids, it fills the fields, copies the ids that fit and still fails with
// ERROR_INSUFFICIENT_BUFFER.
BOOL setup_di_get_driver_info_detail_w(HDEVINFO handle, SP_DEVINFO_DATA* device, SP_DRVINFO_DATA_V2_W* driver,
                                       SP_DRVINFO_DETAIL_DATA_W* detail, DWORD detail_size, DWORD* required) {
  auto set = set_of(handle);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  std::size_t d = 0;
  if (!device_at(*set, device, &d)) return fail(ERROR_INVALID_PARAMETER);
  const CompatibleDriver* entry = driver_at(*set, d, driver);
  if (!entry) return fail(ERROR_INVALID_PARAMETER);
  if ((detail == nullptr) != (detail_size == 0)) return fail(ERROR_INVALID_USER_BUFFER);
  // The fixed part must fit whole; the code below writes its fields without further checks.
  if (detail && (detail->cbSize != sizeof(SP_DRVINFO_DETAIL_DATA_W) || detail_size < sizeof *detail))
    return fail(ERROR_INVALID_USER_BUFFER);
  if (DWORD injected = machine::take_fault("SetupDiGetDriverInfoDetailW", to_utf8(entry->description)))
    return fail(injected);

  const std::u16string ids = id_list(*entry);
  const std::size_t ids_offset = offsetof(SP_DRVINFO_DETAIL_DATA_W, HardwareID);
  // The fixed record's size is the lower bound, because its trailing padding may reach past a very
  // short id list.
  const DWORD needed =
      static_cast<DWORD>(std::max(sizeof(SP_DRVINFO_DETAIL_DATA_W), ids_offset + ids.size() * sizeof(char16_t)));
  if (required) *required = needed;
  if (!detail) return fail(ERROR_INSUFFICIENT_BUFFER);

  detail->InfDate = {static_cast<DWORD>(entry->date), static_cast<DWORD>(entry->date >> 32)};
  // Offset and length count characters, not bytes. Hardware id "ABC" and compatible id "DE" make a
  // list of 8 characters: the offset is 4, past "ABC" and its NUL, and the length is 4, for "DE"
  // and two NULs.
  detail->CompatIDsOffset = entry->compatible_ids.empty() ? 0 : static_cast<DWORD>(entry->hardware_id.size() + 1);
  detail->CompatIDsLength =
      entry->compatible_ids.empty() ? 0 : static_cast<DWORD>(ids.size() - detail->CompatIDsOffset);
  copy_text(detail->SectionName, LINE_LEN, entry->section);
  copy_text(detail->InfFileName, MAX_PATH, entry->inf_path);
  copy_text(detail->DrvDescription, LINE_LEN, entry->description);
  // This cannot wrap, since detail_size was checked to cover the whole fixed record, which
  // includes the start of the ids.
  const std::size_t room = (detail_size - ids_offset) / sizeof(char16_t);
  auto* out_ids = reinterpret_cast<char16_t*>(reinterpret_cast<std::uint8_t*>(detail) + ids_offset);
  std::memcpy(out_ids, ids.data(), std::min(room, ids.size()) * sizeof(char16_t));
  if (detail_size < needed) return fail(ERROR_INSUFFICIENT_BUFFER);
  return 1;
}

BOOL setup_di_destroy_driver_info_list(HDEVINFO handle, SP_DEVINFO_DATA* device, DWORD driver_type) {
  auto set = set_of(handle);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  std::size_t d = 0;
  if (!device_at(*set, device, &d) || driver_type != SPDIT_COMPATDRIVER) return fail(ERROR_INVALID_PARAMETER);
  if (DWORD injected = machine::take_fault("SetupDiDestroyDriverInfoList", {})) return fail(injected);
  // Erasing a list that was never built does nothing, and the call still succeeds.
  set->drivers.erase(d);
  return 1;
}

// newdev's DiInstallDevice shares the device information sets.
BOOL di_install_device(void*, HDEVINFO handle, SP_DEVINFO_DATA* device, SP_DRVINFO_DATA_V2_W* driver,
                       DWORD flags, BOOL* need_reboot) {
  auto set = set_of(handle);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  std::size_t d = 0;
  const DeviceNode* node = device_at(*set, device, &d);
  if (!node) return fail(ERROR_INVALID_PARAMETER);
  if (flags & ~(DIIDFLAG_SHOWSEARCHUI | DIIDFLAG_NOFINISHINSTALLUI | DIIDFLAG_INSTALLNULLDRIVER))
    return fail(ERROR_INVALID_FLAGS);
  // No driver is picked on the caller's behalf; it has to pass a record from this device's built
  // list.
  if (!driver) return fail(ERROR_NO_DRIVER_SELECTED);
  const CompatibleDriver* entry = driver_at(*set, d, driver);
  if (!entry) return fail(ERROR_INVALID_PARAMETER);

  const std::string instance = to_utf8(node->instance_id);
  auto fault = machine::take_fault_entry("DiInstallDevice", instance);
  // Only the mode "fail" stops the call. The mode "need_reboot" lets the installation run and
  // takes effect at the end.
  if (fault && fault->mode == "fail") return fail(fault->error);
  auto answer = find_driver_catalogue(node->instance_id);
  // The catalogue is looked up again rather than kept with the list, and it may have no install
  // function.
  if (!answer || !answer->catalogue.install) return fail(ERROR_NO_DRIVER_SELECTED);
  bool reboot = false;
  // An error from the install function ends the call before anything is recorded, so the command
  // log shows only installations that succeeded.
  if (DWORD error = answer->catalogue.install(node->instance_id, *entry, reboot)) return fail(error);
  machine::record_command("DiInstallDevice " + instance + " " + to_utf8(file_name_of(entry->inf_path)));
  // A reboot is reported if either the install function or the injected fault asks for one.
  if (need_reboot) *need_reboot = (reboot || (fault && fault->mode == "need_reboot")) ? 1 : 0;
  return 1;
}

}  // namespace kalvo::win

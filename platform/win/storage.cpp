/*
 * Answers Windows-style volume, directory and NUMA queries from the storage devices of the machine
 * description. Volume lookups build a fresh list on each call, compare names as UTF-16 without
 * their trailing backslash and put the backslash back on output. An enumeration instead takes its
 * list once, keeps it in a handle object, and steps through it until the handle is closed.
 * Failures go through the last error, and calls that take an injected fault do so before they
 * touch the volumes.
 */
#include "win/storage.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devices/storage_devices.h"
#include "machine/faults.h"
#include "machine/machine.h"
#include "machine/state.h"
#include "win/handles.h"
#include "win/text.h"

namespace kalvo::win {

namespace {

// Copies `text` with its NUL into a buffer of `size` characters.
BOOL copy_out(const std::u16string& text, char16_t* buffer, DWORD size) {
  // `size` counts characters, NUL included, so "C:\" needs 4. Nothing is written when the text
  // does not fit.
  if (!buffer || text.size() + 1 > size) return fail(ERROR_FILENAME_EXCED_RANGE);
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(char16_t));
  return 1;
}

std::vector<platform::StorageVolume> volumes() {
  // Without a machine there is nothing to load, so lookups find no match and an enumeration ends
  // at once.
  if (!machine::machine_exists()) return {};
  return platform::list_storage_volumes(machine::load_machine(), machine::read_state());
}

// The state behind a find handle: names taken when the search began, so later machine changes do
// not shift the position.
class VolumeFind : public HandleObject {
 public:
  std::vector<std::string> names;
  std::size_t next = 0;
};

}  // namespace

BOOL get_numa_node_number_from_handle(HANDLE handle, std::uint16_t* node) {
  auto object = lookup_handle(handle);
  if (!object) return fail(ERROR_INVALID_HANDLE);
  if (!node) return fail(ERROR_INVALID_PARAMETER);
  if (DWORD injected = machine::take_fault("GetNumaNodeNumberFromHandle", {})) return fail(injected);
  auto n = platform::storage_numa_node(*object);
  if (!n) return fail(ERROR_INVALID_FUNCTION);
  *node = static_cast<std::uint16_t>(*n);
  return 1;
}

DWORD get_windows_directory_w(char16_t* buffer, DWORD size) {
  if (DWORD injected = machine::take_fault("GetWindowsDirectoryW", {})) {
    set_last_error(injected);
    return 0;
  }
  const std::u16string dir = u"C:\\Windows";
  // Too small a buffer gives the size with the NUL (11), success the length without it (10), so a
  // caller can tell them apart.
  if (!buffer || size < dir.size() + 1) return static_cast<DWORD>(dir.size() + 1);
  std::memcpy(buffer, dir.c_str(), (dir.size() + 1) * sizeof(char16_t));
  return static_cast<DWORD>(dir.size());
}

BOOL get_volume_path_name_w(const char16_t* path, char16_t* buffer, DWORD size) {
  if (DWORD injected = machine::take_fault("GetVolumePathNameW", {})) return fail(injected);
  if (!path) return fail(ERROR_INVALID_PARAMETER);
  std::u16string p(path);
  // Only the drive prefix counts: "C:\dir\file" gives "C:\", without checking that such a volume
  // exists.
  if (p.size() < 2 || p[1] != u':') return fail(ERROR_INVALID_NAME);
  return copy_out(p.substr(0, 2) + u"\\", buffer, size);
}

BOOL get_volume_name_for_volume_mount_point_w(const char16_t* mount_point, char16_t* buffer, DWORD size) {
  if (DWORD injected = machine::take_fault("GetVolumeNameForVolumeMountPointW", {})) return fail(injected);
  if (!mount_point) return fail(ERROR_INVALID_PARAMETER);
  std::u16string wanted(mount_point);
  // Accepts "C:" as well as "C:\", since the names compared have no backslash.
  if (!wanted.empty() && wanted.back() == u'\\') wanted.pop_back();
  for (const platform::StorageVolume& v : volumes())
    if (equal_ignoring_ascii_case(to_utf16(v.name), wanted)) return copy_out(to_utf16(v.guid_path + "\\"), buffer, size);
  return fail(ERROR_FILE_NOT_FOUND);
}

unsigned get_drive_type_w(const char16_t* root_path) {
  if (!root_path) return DRIVE_NO_ROOT_DIR;
  std::u16string wanted(root_path);
  if (wanted.empty() || wanted.back() != u'\\') return DRIVE_NO_ROOT_DIR;  // a root path ends in a backslash
  wanted.pop_back();
  for (const platform::StorageVolume& v : volumes()) {
    // Either spelling of a volume matches, its GUID path or its mount name.
    if (!equal_ignoring_ascii_case(to_utf16(v.guid_path), wanted) && !equal_ignoring_ascii_case(to_utf16(v.name), wanted))
      continue;
    if (v.type == "optical") return DRIVE_CDROM;
    // Any type other than optical or removable counts as fixed.
    return v.type == "removable" ? DRIVE_REMOVABLE : DRIVE_FIXED;
  }
  return DRIVE_NO_ROOT_DIR;
}

HANDLE find_first_volume_w(char16_t* buffer, DWORD size) {
  if (DWORD injected = machine::take_fault("FindFirstVolumeW", {})) {
    set_last_error(injected);
    return INVALID_HANDLE_VALUE;
  }
  auto find = std::make_shared<VolumeFind>();
  for (const auto& v : volumes()) find->names.push_back(v.guid_path + "\\");
  if (find->names.empty()) {
    set_last_error(ERROR_NO_MORE_FILES);
    return INVALID_HANDLE_VALUE;
  }
  // Copied before the handle is registered, so a failed copy leaves no handle to close.
  if (!copy_out(to_utf16(find->names[0]), buffer, size)) return INVALID_HANDLE_VALUE;
  find->next = 1;
  return register_handle(std::move(find));
}

BOOL find_next_volume_w(HANDLE handle, char16_t* buffer, DWORD size) {
  // The cast also turns away live handles of other kinds.
  auto find = std::dynamic_pointer_cast<VolumeFind>(lookup_handle(handle));
  if (!find) return fail(ERROR_INVALID_HANDLE);
  if (find->next >= find->names.size()) return fail(ERROR_NO_MORE_FILES);
  if (!copy_out(to_utf16(find->names[find->next]), buffer, size)) return 0;
  // Advances only after a successful copy, so a retry with a larger buffer gets the same volume.
  ++find->next;
  return 1;
}

BOOL find_volume_close(HANDLE handle) {
  if (!std::dynamic_pointer_cast<VolumeFind>(lookup_handle(handle))) return fail(ERROR_INVALID_HANDLE);
  return close_handle(handle);
}

}  // namespace kalvo::win

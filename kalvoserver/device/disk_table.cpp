#include "device/disk_table.h"

#include <cstring>
#include <optional>
#include <vector>

#include <spdlog/spdlog.h>

#include "device/disk_interfaces.h"
#include "device/nvme_identity.h"
#include "device/os_util.h"
#include "win/device_io.h"
#include "win/file.h"
#include "win/handles.h"
#include "win/storage.h"
#include "win/text.h"

namespace kalvo {

using namespace win;

namespace {

std::set<std::string>& system_disk_cache() {
  static std::set<std::string> cache;
  return cache;
}

bool prefix_ignoring_case(const std::string& text, std::u16string_view prefix) {
  const std::u16string wide = utf8_to_utf16(text.c_str());
  return wide.size() >= prefix.size() && equal_ignoring_ascii_case(std::u16string_view(wide).substr(0, prefix.size()), prefix);
}

// The device number of an open disk or volume.
bool device_number(HANDLE h, std::uint32_t& number) {
  std::uint32_t v[3] = {};
  DWORD returned = 0;
  if (!device_io_control(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, v, sizeof(v), &returned, nullptr) ||
      returned < sizeof(v))
    return false;
  number = v[1];
  return true;
}

// A volume whose extents cannot be read says so for a reason of its own when
// it lies on no disk or on an empty drive: a CD/DVD drive or a BMC's virtual
// media answers ERROR_INVALID_FUNCTION, an empty drive or card reader
// ERROR_NOT_READY or ERROR_NO_MEDIA_IN_DRIVE. Such a volume holds no disk.
constexpr DWORD kErrorNoMediaInDrive = 1112;
bool holds_no_disk(DWORD error) {
  return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_READY || error == kErrorNoMediaInDrive;
}

// What the walk does with a volume it cannot read: skips it when the error or
// the kind of drive says it holds no disk we could be asked to take, and
// otherwise (a fixed disk, or a drive of unknown kind) counts the walk as
// incomplete.
bool skip_unreadable_volume(const std::string& volume, unsigned drive_type, DWORD error) {
  if (holds_no_disk(error)) {
    spdlog::info("{} holds no disk (last error = 0x{:08X}); skipped", volume, error);
    return true;
  }
  if (drive_type == DRIVE_REMOVABLE) {
    spdlog::info("{} on a removable drive cannot be read (last error = 0x{:08X}); skipped", volume, error);
    return true;
  }
  return false;
}

// The disk extents of an open volume: grown to the size the volume names
// when it has more extents than the buffer holds. False with the error.
bool volume_extents(HANDLE h, std::vector<std::uint8_t>& extents, DWORD& returned, DWORD& error) {
  extents.assign(1024, 0);
  for (int attempt = 0; attempt < 8; ++attempt) {
    returned = 0;
    if (device_io_control(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, extents.data(),
                          static_cast<DWORD>(extents.size()), &returned, nullptr))
      return true;
    error = get_last_error();
    if (error != ERROR_MORE_DATA) return false;
    std::uint32_t count = 0;
    std::memcpy(&count, extents.data(), 4);
    const std::size_t named = 8 + 24 * std::size_t{count};
    // A volume has at most a few thousand extents; a count beyond that is no
    // size to trust, and doubling still ends the loop.
    const std::size_t next = named > extents.size() && named <= (1u << 20) ? named : extents.size() * 2;
    extents.assign(next, 0);
  }
  return false;
}

// The disk numbers that carry a mounted volume; nullopt when the volumes
// cannot be listed, or a volume on a fixed disk cannot be opened or asked for
// its extents for no reason that says it holds no disk (it may be on any
// disk). Volumes of optical drives, empty drives and card readers are left
// out: they lie on no disk that could become a drive.
std::optional<std::vector<std::uint32_t>> mounted_disk_numbers() {
  std::vector<std::uint32_t> numbers;
  std::vector<char16_t> name(512, 0);  // 1024 bytes
  HANDLE find = find_first_volume_w(name.data(), static_cast<DWORD>(name.size()));
  if (find == INVALID_HANDLE_VALUE) {
    spdlog::error("FindFirstVolumeW failed. last error = 0x{:08X}", get_last_error());
    return std::nullopt;
  }
  bool complete = true;
  do {
    std::u16string volume(name.data());
    const unsigned drive_type = get_drive_type_w(volume.c_str());
    if (!volume.empty() && volume.back() == u'\\') volume.pop_back();
    const std::string text = utf16_to_utf8(volume.c_str());
    if (drive_type == DRIVE_CDROM || drive_type == DRIVE_REMOTE || drive_type == DRIVE_RAMDISK) {
      spdlog::debug("{} is not on a disk (drive type {}); skipped", text, drive_type);
      continue;
    }
    HANDLE h = create_file_w(volume, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD error = get_last_error();
      spdlog::error("open {} failed. last error = 0x{:08X}", text, error);
      if (!skip_unreadable_volume(text, drive_type, error)) complete = false;
      continue;
    }
    std::vector<std::uint8_t> extents;
    DWORD returned = 0, error = 0;
    const bool ok = volume_extents(h, extents, returned, error);
    close_handle(h);
    if (!ok) {
      spdlog::error("{} IOCTL failed. last error = 0x{:08X}", text, error);
      if (!skip_unreadable_volume(text, drive_type, error)) complete = false;
      continue;
    }
    std::uint32_t count = 0;
    if (returned >= 4) std::memcpy(&count, extents.data(), 4);
    // Each extent: disk number, padding, start and length (24 bytes from byte 8).
    for (std::uint32_t i = 0; i < count && 8 + 24 * (std::size_t{i} + 1) <= returned; ++i) {
      std::uint32_t disk = 0;
      std::memcpy(&disk, &extents[8 + 24 * i], 4);
      numbers.push_back(disk);
    }
  } while (find_next_volume_w(find, name.data(), static_cast<DWORD>(name.size())));
  find_volume_close(find);
  if (!complete) return std::nullopt;
  return numbers;
}

// A second disk of a subsystem already listed (a second namespace, or a
// second path to it) is kept as a further namespace of that subsystem, so
// that each WWID leads to its own disk; a WWID already listed keeps the disk
// it was first seen on.
void add_disk(DiskTable& table, DiskInfo info, const DiskController& controller, DiskNamespace ns) {
  auto [it, added] = table.disks.try_emplace(info.nqn, std::move(info));
  DiskInfo& disk = it->second;
  if (added) disk.controllers["ctrl"] = controller;
  if (!added) ns.nsid = disk.namespaces.rbegin()->first + 1;
  table.by_wwid.try_emplace(ns.wwid, WwidRef{disk.nqn, ns.nsid});
  disk.namespaces[ns.nsid] = std::move(ns);
}

}  // namespace

int list_disks(DiskTable& table) {
  std::set<std::string> paths;
  if (int rc = enum_disk_interfaces(paths, false, true); rc < 0) {
    spdlog::error("Failed to list disks");
    return rc;
  }
  for (const std::string& path : paths) {
    std::string nqn, model, serial, firmware, transport;
    std::uint64_t size = 0;
    if (kalvo_os_nvme_get_info(path, nqn, model, serial, firmware, size, transport) < 0) {
      spdlog::debug("Failed to identify nvme ctrl/ns: {}", path);
      continue;
    }
    std::uint64_t bdf = 0;
    if (get_pci_location_by_nqn(nqn, bdf, false) < 0) {
      spdlog::warn("Failed to get slot bdf: {}", nqn);
      continue;
    }
    std::int32_t numa = -1;
    get_numa_node_by_nqn(nqn, numa);
    DiskController controller{"ctrl", bdf_key_text(bdf), transport, path, numa};
    std::string wwid;
    bool kind = false;
    if (get_scsi_disk_info(path, wwid, model, size, kind) < 0) {
      spdlog::warn("Failed to get disk info: {}", path);
      continue;
    }
    add_disk(table, DiskInfo{"", nqn, model, serial, firmware, {}, {}}, controller,
             DiskNamespace{"ns", 1, wwid, size, path});
  }
  return 0;
}

int get_disk_identity(const std::string& path, std::string& identity, std::uint32_t& type) {
  int rc = 0;
  if (prefix_ignoring_case(path, u"\\\\?\\scsi#disk&ven_nvme")) {
    type = kDriveTypeNvmePci;
    std::string nqn, model, serial, firmware, transport;
    std::uint64_t size = 0;
    rc = kalvo_os_nvme_get_info(path, nqn, model, serial, firmware, size, transport);
    if (rc == 0) identity = nqn;
  } else if (prefix_ignoring_case(path, u"\\\\?\\scsi#disk&ven_kalvo")) {
    return -22;
  } else {
    type = kDriveTypeScsi;
    std::string wwid, model;
    std::uint64_t size = 0;
    bool kind = false;
    rc = get_scsi_disk_info(path, wwid, model, size, kind);
    if (rc == 0) identity = wwid;
  }
  return rc < 0 ? rc : 0;
}

std::set<std::string> get_system_disk() {
  std::set<std::string>& cache = system_disk_cache();
  if (!cache.empty()) return cache;
  std::vector<char16_t> windows(MAX_PATH + 1, 0);
  const DWORD n = get_windows_directory_w(windows.data(), MAX_PATH);
  if (n == 0 || n > MAX_PATH) {
    spdlog::error("Failed to get Windows directory");
    return cache;
  }
  spdlog::debug("win path: {}\n", utf16_to_utf8(windows.data()));
  std::vector<char16_t> mount(MAX_PATH + 1, 0);
  if (!get_volume_path_name_w(windows.data(), mount.data(), MAX_PATH)) {
    spdlog::error("Failed to get windows volume path: {}", get_last_error());
    return cache;
  }
  spdlog::debug("vol path: {}", utf16_to_utf8(mount.data()));
  std::vector<char16_t> volume(MAX_PATH + 1, 0);
  if (!get_volume_name_for_volume_mount_point_w(mount.data(), volume.data(), MAX_PATH)) {
    spdlog::error("Failed to get windows volume name: {}", get_last_error());
    return cache;
  }
  std::string name = utf16_to_utf8(volume.data());
  if (!name.empty()) name.pop_back();  // the trailing backslash
  spdlog::debug("vol name: {}", name);
  std::string nqn, model, serial, firmware, transport;
  std::uint64_t size = 0;
  if (kalvo_os_nvme_get_info(name, nqn, model, serial, firmware, size, transport) == 0) {
    spdlog::debug("got nqn {}", nqn);
    cache.insert(nqn);
  }
  std::string wwid;
  bool kind = false;
  if (get_scsi_disk_info(name, wwid, model, size, kind) == 0) {
    spdlog::debug("got wwid {}", wwid);
    cache.insert(wwid);
  }
  return cache;
}

void clear_system_disk_cache() { system_disk_cache().clear(); }

bool list_volume_disks(const std::string& path) {
  const std::optional<std::vector<std::uint32_t>> mounted = mounted_disk_numbers();
  if (!mounted) {
    spdlog::error("Cannot list the volumes: {} is taken as carrying one", path);
    return true;
  }
  HANDLE h = create_file_w(utf8_to_utf16(path.c_str()), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           OPEN_EXISTING, 0);
  if (h == INVALID_HANDLE_VALUE) {
    spdlog::error("open {} failed. last error = 0x{:08X}", path, get_last_error());
    spdlog::error("Cannot read the disk number of {}: it is taken as carrying a volume", path);
    return true;
  }
  std::uint32_t number = 0;
  const bool ok = device_number(h, number);
  const DWORD error = get_last_error();
  close_handle(h);
  if (!ok) {
    spdlog::error("{} IOCTL failed. last error = 0x{:08X}", path, error);
    spdlog::error("Cannot read the disk number of {}: it is taken as carrying a volume", path);
    return true;
  }
  for (std::uint32_t m : *mounted)
    if (m == number) return true;
  return false;
}

int get_numa_node(const std::string& path, std::int32_t& node) {
  HANDLE h = create_file_w(utf8_to_utf16(path.c_str()), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = get_last_error();
    spdlog::error("Failed to CreateFile {}: {}", path, error);
    node = -1;
    return negated_error(error);
  }
  std::uint16_t n = 0;
  int rc = 0;
  if (get_numa_node_number_from_handle(h, &n)) {
    node = n;
  } else {
    node = -1;
    rc = negated_error(get_last_error());
  }
  close_handle(h);
  return rc;
}

int get_numa_node_by_nqn(const std::string& nqn, std::int32_t& node) {
  std::string path;
  if (get_devpath_by_nqn(nqn, path, false) != 0 && get_devpath_by_nqn(nqn, path, true) != 0) {
    spdlog::error("Failed to get devpath of nqn {}", nqn);
    return -2;
  }
  return get_numa_node(path, node);
}

bool is_non_pcie_disk(const DiskInfo& disk) {
  for (const auto& [name, controller] : disk.controllers)
    if (controller.transport == "pcie") return false;
  return true;
}

std::string disk_ctrl_address(const DiskInfo& disk) {
  return disk.controllers.empty() ? std::string() : disk.controllers.begin()->second.address;
}

std::int32_t disk_ctrl_numa_node(const DiskInfo& disk) {
  return disk.controllers.empty() ? -1 : disk.controllers.begin()->second.numa_node;
}

}  // namespace kalvo

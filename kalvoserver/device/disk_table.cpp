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

// The disk numbers that carry a mounted volume; nullopt when the volumes
// cannot all be listed (a volume that cannot be opened or asked for its
// extents may be on any disk).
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
    if (!volume.empty() && volume.back() == u'\\') volume.pop_back();
    const std::string text = utf16_to_utf8(volume.c_str());
    HANDLE h = create_file_w(volume, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (h == INVALID_HANDLE_VALUE) {
      spdlog::error("open {} failed. last error = 0x{:08X}", text, get_last_error());
      complete = false;
      continue;
    }
    std::vector<std::uint8_t> extents(1024, 0);
    DWORD returned = 0;
    const BOOL ok = device_io_control(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, extents.data(),
                                      static_cast<DWORD>(extents.size()), &returned, nullptr);
    const DWORD error = get_last_error();
    close_handle(h);
    if (!ok) {
      spdlog::error("{} IOCTL failed. last error = 0x{:08X}", text, error);
      complete = false;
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

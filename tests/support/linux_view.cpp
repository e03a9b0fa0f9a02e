/*
 * Builds sysfs, /dev and /etc entries for tests through linuxfs. The device and array calls break
 * down into file() and link(), which make the parent folder first and hand each error code to
 * check(), where it becomes an exception. The object holds no state of its own, and an exception
 * midway leaves the entries already written in place.
 */
#include "linux_view.h"

#include <stdexcept>
#include <system_error>

#include "linuxfs/linuxfs.h"

namespace kalvo::testing {

namespace {

void check(std::error_code error, const std::string& what) {
  if (error) throw std::runtime_error("cannot write " + what + " in the Linux view: " + error.message());
}

// "/dev/md127" gives "/dev"; a path without a slash comes back whole.
std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

}  // namespace

LinuxView::LinuxView() { linuxfs::create_skeleton(); }

LinuxView& LinuxView::file(const std::string& path, const std::string& content) {
  check(linuxfs::make_dirs(folder_of(path), 0755), path);
  check(linuxfs::write_file(path, content, 0644), path);
  return *this;
}

LinuxView& LinuxView::link(const std::string& path, const std::string& target) {
  check(linuxfs::make_dirs(folder_of(path), 0755), path);
  if (linuxfs::kind_of(path, false) != linuxfs::Kind::missing) check(linuxfs::remove(path), path);
  check(linuxfs::make_symlink(target, path), path);
  return *this;
}

LinuxView& LinuxView::remove(const std::string& path) {
  check(linuxfs::remove(path), path);
  return *this;
}

LinuxView& LinuxView::nvme_namespace(const std::string& name, const std::string& nqn) {
  file("/sys/block/" + name + "/device/subsysnqn", nqn + "\n");
  return file("/dev/" + name, "");
}

LinuxView& LinuxView::md_array(const MdArray& a) {
  const std::string block = "/sys/devices/virtual/block/" + a.name;
  const std::string md = block + "/md";
  file(block + "/size", std::to_string(a.size_sectors) + "\n");
  file(md + "/level", a.level + "\n");
  file(md + "/metadata_version", a.metadata_version + "\n");
  // Members without a device count too: with raid_disks at -1, two members of which one has an
  // empty device still write 2, which shows an array with an empty slot.
  const int disks = a.raid_disks >= 0 ? a.raid_disks : static_cast<int>(a.members.size());
  file(md + "/raid_disks", std::to_string(disks) + "\n");
  file(md + "/array_state", a.array_state + "\n");
  file(md + "/degraded", a.degraded + "\n");
  file(md + "/sync_completed", a.sync_completed + "\n");
  for (const MdMember& m : a.members) {
    if (m.device.empty()) continue;
    const std::string dev = md + "/dev-" + m.device;
    file(dev + "/state", m.state + "\n");
    if (!m.recovery_start.empty()) file(dev + "/recovery_start", m.recovery_start + "\n");
    // The target is relative to the md folder, where the dev- folder lies beside the link.
    link(md + "/rd" + std::to_string(m.slot), "dev-" + m.device);
  }
  file("/dev/" + a.name, "");
  // Two levels up from /dev/disk/by-id is /dev, so "../../md127" leads to the node /dev/md127.
  if (!a.uuid.empty()) link("/dev/disk/by-id/md-uuid-" + a.uuid, "../../" + a.name);
  if (!a.md_name.empty()) link("/dev/disk/by-id/md-name-" + a.md_name, "../../" + a.name);
  return *this;
}

LinuxView& LinuxView::fstab(const std::string& text) { return file("/etc/fstab", text); }

}  // namespace kalvo::testing

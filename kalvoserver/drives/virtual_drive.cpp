/*
 * Drives the kernel side of a virtual drive's life: start builds a descriptor from the group's
 * present mode, members and state and asks the driver to create the disk, resume passes on the
 * group's condition, and stop destroys the disk. The `started` flag links them: it is set only
 * after a successful create and cleared only after a successful destroy, and resume and stop do
 * nothing without it. The group is read through its pointer at each call, so it must outlive the
 * drive.
 */
#include "drives/virtual_drive.h"

#include <spdlog/spdlog.h>

#include "common/enum_text.h"
#include "device/disk_interfaces.h"
#include "drives/drive_group.h"
#include "drives/vd_descriptor.h"

namespace kalvo {

namespace {

// Sets the descriptor's ready flag only. An active group in another state still gets its drive
// created, with ready 0.
bool ready_for_io(kvapi::DriveGroupState s) {
  return s == kvapi::DGS_OPTIMAL || s == kvapi::DGS_INIT || s == kvapi::DGS_RESYNC;
}

// While the flag is set, start and resume return 0 without a request, so a caller must look at
// `started` to learn whether the disk exists.
bool zero_initialising(const KalvoDriveGroup& dg) { return (dg.flags & kvapi::DGF_ZERO_INIT) != 0; }

}  // namespace

// The group must not be null, as its id is read here. The mask keeps a drive id from spilling into
// the group half of the key: group 2, drive 5 gives 0x00020005, and an id of -1 would give
// 0x0002FFFF.
VirtualDrive::VirtualDrive(KalvoDriveGroup* group, const kvapi::VirtualDriveConfig& record, KernelInterface k)
    : dg(group),
      dg_id(group->id),
      vd_id(record.vd_id()),
      vd_key(static_cast<std::uint32_t>(group->id) << 16 | (static_cast<std::uint32_t>(record.vd_id()) & 0xFFFF)),
      block_offset(record.block_offset()),
      block_count(record.block_num()),
      nqn(record.nqn()),
      model(record.model()),
      serial(record.serial()),
      fw_rev(record.fw_rev()),
      kernel(std::move(k)),
      uuid(record.uuid()) {}

int VirtualDrive::start() {
  spdlog::info("DG{}: Start VD{} start", dg_id, vd_id);
  if (started) {
    spdlog::warn("DG{}: VD{} already started", dg_id, vd_id);
    return 0;
  }
  if (!dg_state_is_active(dg->state)) {
    spdlog::warn("DG{}: Cannot start VD{} in state {}", dg_id, vd_id, dg_state_text(dg->state));
    return 0;
  }
  if (zero_initialising(*dg)) {
    spdlog::info("DG{}: Skip start VD{} in state {}(ZERO)", dg_id, vd_id, dg_state_text(dg->state));
    return 0;
  }
  // Parsed before anything is sent, since both NVMe identifiers are made from this number.
  const std::optional<std::uint64_t> serial_value = parse_vd_serial(serial);
  if (!serial_value) {
    spdlog::error("DG{}: Can not start VD{}: serial {} is not a hexadecimal number", dg_id, vd_id, serial);
    return -22;
  }
  VdDescriptorFields fields;
  fields.block_offset = block_offset;
  fields.block_count = block_count;
  fields.dg_id = dg_id;
  fields.vd_id = vd_id;
  fields.ready = ready_for_io(dg->state);
  const int n = static_cast<int>(dg->members.size());
  fields.limits = vd_transfer_limits(dg->mode, n, dg->parity_count);
  if (dg->mode == kvapi::DGM_RAID5 || dg->mode == kvapi::DGM_RAID6) {
    // One less than the number of data members, and not below 0: a RAID5 group of 5 with one
    // parity gives 3.
    fields.parity_data_disks = static_cast<std::uint32_t>(std::max(n - dg->parity_count - 1, 0));
  }
  // These are views of the drive's own strings, valid because the descriptor is built before start
  // returns.
  fields.nqn = nqn;
  fields.model = model;
  fields.serial = serial;
  fields.fw_rev = fw_rev;
  fields.serial_value = *serial_value;
  fields.redundant = dg->mode != kvapi::DGM_RAID0;
  fields.host_queues = !dg->any_force_kmem;
  VDDescriptor descriptor;
  int result = build_vd_descriptor(fields, descriptor);
  // Skipped when a text did not fit. Either failure leaves `started` false, so start can be called
  // again.
  if (result == 0) result = kernel.kernel_vd_create(descriptor);
  if (result != 0) {
    spdlog::error("DG{}: Can not start VD{}: {}", dg_id, vd_id, result);
    return result;
  }
  started = true;
  spdlog::info("DG{}: Start VD{} end, NQN {}", dg_id, vd_id, nqn);
  return 0;
}

int VirtualDrive::resume() {
  spdlog::debug("DG{}: Resume VD{} start", dg_id, vd_id);
  if (!started) {
    spdlog::debug("DG{}: VD{} has not started yet", dg_id, vd_id);
    return 0;
  }
  if (!dg_state_is_active(dg->state)) {
    spdlog::warn("DG{}: Cannot resume VD{} in state {}", dg_id, vd_id, dg_state_text(dg->state));
    return 0;
  }
  if (zero_initialising(*dg)) {
    spdlog::info("DG{}: Skip resume VD{} in state {}(ZERO)", dg_id, vd_id, dg_state_text(dg->state));
    return 0;
  }
  // Narrower than ready_for_io: a resyncing group is created as ready but resumed without the
  // flag.
  const bool whole = dg->state == kvapi::DGS_OPTIMAL || dg->state == kvapi::DGS_INIT;
  // Bit 32 sits just above the 32-bit key, hence the 64-bit operands: key 0x00020005 becomes
  // 0x100020005 for a whole group.
  const std::uint64_t value = std::uint64_t{vd_key} | (whole ? std::uint64_t{1} << 32 : 0);
  const int result = kernel.kernel_vd_resume(value);
  // Only a negative result is a failure here, unlike in start and stop; a positive one is reported
  // as 0.
  if (result < 0) {
    spdlog::error("DG{}: Failed to resume VD{}: {}", dg_id, vd_id, result);
    return result;
  }
  spdlog::debug("DG{}: Resume VD{} end", dg_id, vd_id);
  return 0;
}

int VirtualDrive::stop() {
  spdlog::info("DG{}: Stop VD{} start", dg_id, vd_id);
  if (!started) {
    spdlog::warn("DG{}: VD{} has not started yet", dg_id, vd_id);
    return 0;
  }
  // The group's state is not checked, so a drive can still be stopped after its group has left the
  // active states. On failure `started` stays true and stop can be repeated.
  const int result = kernel.kernel_vd_destroy(vd_key);
  if (result != 0) {
    spdlog::error("DG{}: Can not stop VD{}: {}", dg_id, vd_id, result);
    return result;
  }
  started = false;
  spdlog::info("DG{}: Stop VD{} end", dg_id, vd_id);
  return 0;
}

kvapi::DriveGroupState VirtualDrive::get_state() const {
  if (cache_vd != nullptr) {
    // A cache drive that is not optimal hides the group's state, even if the group itself is fine.
    const kvapi::DriveGroupState cache_state = cache_vd->get_state();
    if (cache_state != kvapi::DGS_OPTIMAL) return cache_state;
  }
  return dg->state;
}

std::string VirtualDrive::get_disk_path() const {
  std::string name;
  // The disk is looked up by the NQN given to the driver at start, not by the group or drive
  // number.
  find_physical_drive_by_wwid(nqn, name);
  return name;
}

std::string VirtualDrive::get_disk_path(const OwnDiskTable& disks) const { return own_disk_name(disks, nqn); }

void VirtualDrive::warn_if_running() const {
  if (started) spdlog::error("DG{}: Destroying running VD{}!!!!!!!!!!!!!!!!", dg_id, vd_id);
}

std::string VirtualDrive::dm_name() const { return "dg" + std::to_string(dg_id) + "vd" + std::to_string(vd_id); }

}  // namespace kalvo

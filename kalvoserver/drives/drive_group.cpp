/*
 * Builds a RAID group from its record, carves virtual drives out of its block range and passes
 * start, stop and reset on to the kernel driver. create_drive_group settles flags and progress,
 * may empty the members, resets those that are not NVMe and then constructs the object, whose
 * constructor stages the first state. Virtual drives are laid one behind another: `used` counts
 * the blocks given out and is also the offset the next drive must have, while `free` moves against
 * it. Work on several members is handed out as one job per member, with or without a time bound.
 */
#include "drives/drive_group.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/enum_text.h"
#include "common/task_group.h"
#include "drives/consistency_checks.h"
#include "drives/dg_geometry.h"
#include "drives/physical_drive.h"
#include "drives/vd_descriptor.h"
#include "gpu/device_tables.h"
#include "gpu/dma_space.h"
#include "gpu/ipc_page_access.h"

namespace kalvo {

namespace {

// Modes other than RAID5 and RAID6 give 0, the mirrored ones too: the number counts parity, not
// copies.
int parity_of(kvapi::DriveGroupMode mode) {
  return mode == kvapi::DGM_RAID6 ? 2 : mode == kvapi::DGM_RAID5 ? 1 : 0;
}

bool any_member_force_kmem(const PhysicalDriveList& members) {
  return std::any_of(members.begin(), members.end(), [](const auto& pd) { return pd->force_kmem(); });
}

bool any_member_type_flag(const PhysicalDriveList& members) {
  return std::any_of(members.begin(), members.end(), [](const auto& pd) { return pd->get_type_flag(); });
}

// Empties every member's data (deallocated blocks read back as zeros): 0
// when all succeeded. Each member keeps the metadata copies it had, so until
// the new group is stored it is still the free drive it was. With a bound, a
// member that has not answered by then fails it (kPdNoAnswer, its id in the
// bound); its deallocation goes on alone.
int deallocate_members(const PhysicalDriveList& members, MemberIoBound* bound) {
  // Each job holds its own shared pointer to the drive, so a deallocation that outlives the bound
  // still has a live object to work on. A member that is not online yields -2, which makes the
  // whole step count as failed.
  std::vector<TaskGroup::Job> jobs;
  for (const auto& pd : members) {
    jobs.push_back([pd]() -> std::int32_t {
      return pd->state() == kvapi::PDS_ONLINE ? pd->dealloc_keeping_metadata() : -2;
    });
  }
  if (!bound) {
    TaskGroup tasks;
    for (auto& job : jobs) tasks.add(std::move(job));
    return tasks.wait_all();
  }
  BoundedJobs run(std::move(jobs));
  const std::vector<std::optional<std::int32_t>> results = run.wait_within(bound->ms);
  int result = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // A missing answer replaces an error found earlier, since the caller treats it differently: it
    // gives up the group instead of initialising it. Of several silent members, the first in list
    // order is the one named in the bound.
    if (!results[i].has_value()) {
      const int pd_id = members[i]->pd_id();
      spdlog::error("PD{}: did not answer its deallocation within {} s", pd_id, bound->ms / 1000);
      run.when_ended(i, [pd_id] { spdlog::info("PD{}: its deallocation has ended", pd_id); });
      if (bound->unanswered_pd < 0) bound->unanswered_pd = pd_id;
      result = kPdNoAnswer;
    } else if (*results[i] != 0 && result == 0) {
      // Keeps the first error only: results of 0, -5 and -2 give -5.
      result = *results[i];
    }
  }
  return result;
}

void reset_non_nvme_members(const PhysicalDriveList& members) {
  TaskGroup tasks;
  for (const auto& pd : members) {
    if (pd->pd_type() == kvapi::PDT_NVME_PCI) continue;
    // The job reports 0 whatever the reset did, so a failed reset does not stop the group from
    // being made.
    tasks.add([pd]() -> std::int32_t {
      pd->reset();
      return 0;
    });
  }
  tasks.wait_all();
}

}  // namespace

// The parameters carry a dg_ prefix so that `members` in the initialiser list means the field.
// any_force_kmem reads it after dg_members was moved from, which works because `members` is
// declared earlier in the class and so is initialised first.
KalvoDriveGroup::KalvoDriveGroup(int dg_id, kvapi::DriveGroupMode dg_mode, std::uint64_t dg_size,
                                 PhysicalDriveList dg_members, IPCPage* page, KernelInterface dg_kernel,
                                 std::uint32_t dg_flags, std::uint64_t dg_uuid, std::uint64_t dg_progress,
                                 kvapi::RebuildSpeed speed)
    : id(dg_id),
      mode(dg_mode),
      parity_count(parity_of(dg_mode)),
      size(dg_size),
      free(dg_size),
      used(0),
      members(std::move(dg_members)),
      ipc_page(page),
      kernel(std::move(dg_kernel)),
      flags(dg_flags),
      rebuild_speed(speed),
      progress(dg_progress),
      any_force_kmem(any_member_force_kmem(members)),
      uuid(dg_uuid) {
  // Reserves one block per data disk at the front. Four RAID5 members of a 3000-block group have 3
  // data disks, so `used` becomes 3 and `free` 2997, and the first virtual drive must start at
  // block 3. The clamps keep a negative disk count or a tiny group from wrapping the unsigned
  // counters.
  if ((flags & kvapi::DGF_SKIP_HEAD_STRIPE) != 0) {
    const std::uint64_t head = static_cast<std::uint64_t>(std::max(get_data_disks(), 0));
    used += head;
    free -= std::min(head, free);
  }
  // Comes last because the state is derived from the fields set above.
  update_state();
}

KalvoDriveGroup::~KalvoDriveGroup() {
  for (const auto& [vd_id, vd] : vds) vd.warn_if_running();
}

std::shared_ptr<KalvoDriveGroup> create_drive_group(int id, kvapi::DriveGroupMode mode, std::uint64_t size,
                                                    PhysicalDriveList members, IPCPage* ipc_page,
                                                    KernelInterface kernel, std::uint32_t flags, std::uint64_t uuid,
                                                    std::uint64_t progress, kvapi::DriveGroupInitType init_type,
                                                    kvapi::RebuildSpeed rebuild_speed, bool new_group,
                                                    MemberIoBound* bound) {
  spdlog::info("DG{}: Create DG{} start", id, id);
  // An inconsistent group keeps its flags and progress untouched here. For the others the old
  // dirty flag must be read before it is set, since finding it already set is what triggers the
  // restart from 0.
  if ((flags & kvapi::DGF_INCONSISTENT) == 0) {
    const bool was_dirty = (flags & kvapi::DGF_DIRTY) != 0;
    flags |= kvapi::DGF_DIRTY;
    if (was_dirty) {
      // Not stopped cleanly: resynchronise from the start.
      progress = 0;
      // RAID0 has no redundancy to bring back in step, and a group still initialising starts that
      // over from 0 anyway, so neither gets the resync flag.
      if ((flags & kvapi::DGF_INIT) == 0 && mode != kvapi::DGM_RAID0) flags |= kvapi::DGF_RESYNC;
    }
  }
  const bool type_flag = any_member_type_flag(members);
  if ((flags & kvapi::DGF_INIT) != 0) {
    // Emptied members all read as zeros, so they already agree and initialisation can be dropped.
    // On an ordinary failure the init flag and progress 0 stay, and the group is initialised the
    // normal way.
    if (new_group && progress == 0 && init_type == kvapi::DGIT_DEFAULT && !type_flag) {
      const int emptied = deallocate_members(members, bound);
      // Leaves before any member is reset or a group object exists.
      if (emptied == kPdNoAnswer) return nullptr;
      if (emptied == 0) {
        progress = kNoProgress;
        flags &= ~static_cast<std::uint32_t>(kvapi::DGF_INIT | kvapi::DGF_ZERO_INIT);
      }
    }
    // The init flag is tested again because the deallocation above may have cleared it.
    if ((flags & kvapi::DGF_INIT) != 0 &&
        (init_type == kvapi::DGIT_FOREGROUND || (init_type == kvapi::DGIT_DEFAULT && type_flag))) {
      flags |= kvapi::DGF_ZERO_INIT;
    }
  }
  reset_non_nvme_members(members);
  spdlog::info("DG{}: Create DG{} end", id, id);
  return std::make_shared<KalvoDriveGroup>(id, mode, size, std::move(members), ipc_page, std::move(kernel), flags,
                                           uuid, progress, rebuild_speed);
}

int KalvoDriveGroup::start() {
  spdlog::info("DG{}: Start DG{} start", id, id);
  DgCreatePayload payload{};
  payload.block_count = size;
  payload.dg_id = static_cast<std::uint32_t>(id);
  const int result = kernel.kernel_dg_create(payload);
  if (result != 0) {
    spdlog::error("DG{}: Can not create DG in kernel module: {}", id, result);
    return result;
  }
  spdlog::info("DG{}: Start DG{} end (mode {} size {} bytes)", id, id, raid_mode_text(mode), size * kBlockBytes);
  return 0;
}

int KalvoDriveGroup::stop() {
  spdlog::info("DG{}: Stop DG{} start", id, id);
  const int result = kernel.kernel_dg_destroy(static_cast<std::uint32_t>(id));
  if (result != 0) {
    spdlog::error("DG{}: Can not destroy DG in kernel module", id);
    return result;
  }
  spdlog::info("DG{}: Stop DG{} end", id, id);
  return 0;
}

int KalvoDriveGroup::reset() {
  spdlog::info("DG{}: Reset DG{} start", id, id);
  const int result = kernel.kernel_dg_reset(static_cast<std::uint32_t>(id));
  if (result < 0) {
    spdlog::error("DG{}: Can not reset DG in kernel module", id);
    return result;
  }
  spdlog::info("DG{}: Reset DG{} end", id, id);
  return 0;
}

void setup_dg_queues(int dg_id, const DMASpace& dma, std::set<int>& changed) {
  // The doorbell page is shared by all queue pairs of the group, so it is cleared once, before the
  // loop hands it to each descriptor.
  const PageDesc doorbells = dma.get_dg_dbl_page(dg_id);
  std::fill_n(reinterpret_cast<std::uint8_t*>(doorbells.host_addr), 4096, std::uint8_t{0});
  auto qps = nvme_qps();
  for (int qid = 1; qid <= kDgQueuePairs; ++qid) {
    // Group 0 ends at index 2207 (qid 128) and group 1 begins at 2208 (qid 1), so the groups'
    // ranges do not overlap.
    const int index = dg_qp_index(dg_id, qid);
    init_nvme_qp(qps[index], static_cast<std::uint16_t>(qid), 4, doorbells, dma.get_dg_sq_page(dg_id, qid),
                 dma.get_dg_cq_page(dg_id, qid), 0);
    changed.insert(index);
  }
}

void KalvoDriveGroup::remove() {
  spdlog::info("DG{}: Delete DG{} start", id, id);
  if (!vds.empty()) {
    spdlog::error("DG{}: Deleting DG which contains VD", id);
    return;
  }
  // Members must leave before the list is cleared, as the list is how they are reached here.
  for (const auto& pd : members) pd->leave_dg();
  members.clear();
  ipc::stage_inactive_dg(*ipc_page, id, static_cast<std::uint16_t>(mode), size);
  if (auto checks = consistency_checks()) checks->clear_dg_cc_error(id);
  spdlog::info("DG{}: Delete DG{} end", id, id);
}

int KalvoDriveGroup::flush_vwc_pds(std::optional<std::uint64_t> bound_ms) {
  std::vector<TaskGroup::Job> flushes;
  // Runs parallel to `flushes`: entry i names the drive of job i, which differs from its place in
  // `members` once a drive has been skipped.
  std::vector<int> flushed;
  for (const auto& pd : members) {
    if (pd->state() != kvapi::PDS_ONLINE && pd->state() != kvapi::PDS_REBUILD) continue;
    bool enabled = false;
    // A drive whose cache setting cannot be read is skipped like one with the cache off; it does
    // not make the flush fail.
    if (pd->get_vwc(enabled) != 0 || !enabled) {
      spdlog::debug("DG{}: PD{} vwc not enabled; skip flush", id, pd->pd_id());
      continue;
    }
    spdlog::info("DG{}: flush vwc-on PD{}", id, pd->pd_id());
    flushes.push_back([pd]() -> std::int32_t { return pd->flush_cache(); });
    flushed.push_back(pd->pd_id());
  }
  if (!bound_ms) {
    TaskGroup tasks;
    for (auto& flush : flushes) tasks.add(std::move(flush));
    return tasks.wait_all() == 0 ? 0 : -1;
  }
  const std::vector<std::optional<std::int32_t>> results = run_within(std::move(flushes), *bound_ms);
  int result = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // An empty optional does not equal 0, so a missing answer falls through to the error branch
    // along with the real failures.
    if (results[i] == 0) continue;
    if (!results[i])
      spdlog::error("DG{}: PD{} did not answer its cache flush within {} s", id, flushed[i], *bound_ms / 1000);
    result = -1;
  }
  return result;
}

VirtualDrive* KalvoDriveGroup::create_vd(const kvapi::VirtualDriveConfig& record) {
  const int vd_id = record.vd_id();
  spdlog::info("DG{}: Create VD{} start, VD{} size: {} blocks, {} bytes", id, vd_id, vd_id, record.block_num(),
               record.block_num() * kBlockBytes);
  // An empty text is refused as well as one that is too long. These checks come before any field
  // is touched, so a refusal needs no undoing.
  auto fits = [](const std::string& text, std::size_t max) { return !text.empty() && text.size() <= max; };
  if (!fits(record.nqn(), kVdNqnMax) || !fits(record.model(), kVdModelMax) ||
      !fits(record.serial(), kVdSerialMax) || !fits(record.fw_rev(), kVdFwRevMax)) {
    spdlog::error("{}: Invalid nvme name size", "create_vd");
    return nullptr;
  }
  // Demanding exactly `used` keeps the drives free of gaps and overlaps: after a head of 3 and a
  // drive of 100 blocks, only offset 103 is accepted.
  if (record.block_offset() != used || vds.count(vd_id) != 0) {
    spdlog::error("DG{}: VD{} block offset {} != {}", id, vd_id, record.block_offset(), used);
    return nullptr;
  }
  // The drive is built in place in the map. Map nodes do not move, so the returned pointer stays
  // valid until this drive is erased.
  auto [it, inserted] = vds.try_emplace(vd_id, this, record, kernel);
  VirtualDrive& vd = it->second;
  spdlog::info("VD{}: offb {} lenb {}", vd_id, vd.block_offset, vd.block_count);
  free -= std::min(vd.block_count, free);
  used += vd.block_count;
  last_vd_id = std::max(last_vd_id, vd_id);
  spdlog::info("DG{}: Create VD{} end, DG{} free: {} blocks, {} bytes", id, vd_id, id, free, free * kBlockBytes);
  return &vd;
}

VirtualDrive* KalvoDriveGroup::find_vd(int vd_id) {
  auto it = vds.find(vd_id);
  return it == vds.end() ? nullptr : &it->second;
}

VirtualDrive* KalvoDriveGroup::find_vd_by_offset(std::uint64_t offset) {
  for (auto it = vds.rbegin(); it != vds.rend(); ++it) {
    VirtualDrive& vd = it->second;
    // Walking from the highest id down, an offset past this drive's end is past the lower ones
    // too, provided that offsets rise with ids. With drives at 3-102 and 103-202, 250 stops at the
    // first step, 50 goes on to the lower drive and 1 runs out of drives.
    if (offset >= vd.block_offset + vd.block_count) return nullptr;
    if (offset >= vd.block_offset) return &vd;
  }
  return nullptr;
}

int KalvoDriveGroup::check_vd(int vd_id) {
  VirtualDrive* vd = find_vd(vd_id);
  if (vd == nullptr) {
    spdlog::error("DG{}: Can not check nonexistent VD{}", id, vd_id);
    return -1;
  }
  return vd->check_busy();
}

int KalvoDriveGroup::stop_vd(int vd_id) {
  VirtualDrive* vd = find_vd(vd_id);
  if (vd == nullptr) {
    spdlog::error("DG{}: Can not stop nonexistent VD{}", id, vd_id);
    return -1;
  }
  return vd->stop();
}

int KalvoDriveGroup::remove_vd(int vd_id) {
  spdlog::info("DG{}: Delete VD{} start", id, vd_id);
  auto it = vds.find(vd_id);
  if (it == vds.end()) {
    spdlog::error("DG{}: Can not remove nonexistent VD{}", id, vd_id);
    return -1;
  }
  // Read before the erase destroys the drive. Removing a 100-block drive from `used` 203 brings it
  // back to 103, and `free` grows by the same 100.
  const std::uint64_t length = it->second.block_count;
  free += length;
  used -= std::min(length, used);
  last_vd_id -= 1;
  it->second.warn_if_running();
  vds.erase(it);
  spdlog::info("DG{}: Delete VD{} end, DG free = {} bytes", id, vd_id, free * kBlockBytes);
  return 0;
}

std::shared_ptr<KalvoPhysicalDrive> KalvoDriveGroup::get_pd(int instance) const {
  for (const auto& pd : members) {
    if (pd->instance() == instance) return pd;
  }
  return nullptr;
}

// This and the size helpers below use the current member count, so their answers change while a
// member is taken out of the list.
int KalvoDriveGroup::get_data_disks() const {
  return dg_data_disks(id, mode, static_cast<int>(members.size()));
}

std::uint64_t KalvoDriveGroup::align_vd_size(std::uint64_t bytes) const {
  return dg_align_vd_blocks(id, mode, static_cast<int>(members.size()), bytes);
}

std::uint64_t KalvoDriveGroup::get_required_pd_sects() const {
  return dg_required_pd_sects(id, mode, static_cast<int>(members.size()), size);
}

std::uint64_t KalvoDriveGroup::get_pd_used_sects() const {
  return dg_pd_used_sects(id, mode, static_cast<int>(members.size()), size);
}

std::string KalvoDriveGroup::make_vd_serial(int vd_id, std::uint64_t length) const {
  // The members' guids go in by list position, so a replaced or reordered member gives a different
  // serial for the same drive id and length.
  std::string text = std::to_string(static_cast<int>(mode));
  for (const auto& pd : members) text += pd->guid();
  text += std::to_string(vd_id);
  text += std::to_string(length);
  return fnv1a64_hex(text);
}

}  // namespace kalvo

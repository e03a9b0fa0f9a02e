// A drive group: one RAID set of physical drives out of which virtual drives
// are carved. The object is made from the group's stored record, exists in the
// kernel driver between start and stop, derives its state from its members and
// stages its IPCPage entry (dg_staging.cpp), owns its virtual drives and does
// the size arithmetic of its RAID mode.
//
// Every operation runs with the service mutex held; the group has no lock of
// its own. The fields are the group's state as the service, the store and the
// GPU thread read and change it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "device/kernel_interface.h"
#include "drives/virtual_drive.h"
#include "gpu/ipc_page.h"
#include "gpu/lost_block_table.h"
#include "kalvoapi/kalvoapi.pb.h"

namespace kalvo {

class DMASpace;
class KalvoPhysicalDrive;

constexpr int kMaxDriveGroups = 4;    // DG ids 0-3
constexpr int kMaxDgMembers = 32;
constexpr int kMaxVdsPerDg = 8;      // VD ids 0-7
constexpr std::uint64_t kNoProgress = ~std::uint64_t{0};

using PhysicalDriveList = std::vector<std::shared_ptr<KalvoPhysicalDrive>>;

class KalvoDriveGroup {
 public:
  // Use create_drive_group. `ipc_page` must outlive the group.
  KalvoDriveGroup(int id, kvapi::DriveGroupMode mode, std::uint64_t size, PhysicalDriveList members,
                  IPCPage* ipc_page, KernelInterface kernel, std::uint32_t flags, std::uint64_t uuid,
                  std::uint64_t progress, kvapi::RebuildSpeed rebuild_speed);
  // Its virtual drives must be stopped by then (each warns when it is not).
  ~KalvoDriveGroup();
  KalvoDriveGroup(const KalvoDriveGroup&) = delete;
  KalvoDriveGroup& operator=(const KalvoDriveGroup&) = delete;

  // ---- the group in the kernel driver ----
  // 0, or the request's result; the object does not change.
  int start();
  int stop();
  int reset();

  // Takes every member out of the group; refused (logged, nothing changed)
  // while the group holds a virtual drive.
  void remove();

  // ---- state and staging (dg_staging.cpp) ----
  // Derives the state from the mode, flags and members, adds the state event on
  // a change and clears restart_mark. Returns the state.
  kvapi::DriveGroupState derive_state();
  // Derives the state and writes the group's STAGED IPCPage entry.
  void update_state();

  // 0, or -1 when a member's cache flush failed or, with a bound (real
  // time), did not end within it: such a flush goes on alone.
  int flush_vwc_pds(std::optional<std::uint64_t> bound_ms = std::nullopt);

  // ---- virtual drives ----
  // The new drive, or null (logged; the group unchanged) on a text of a bad
  // length, an offset other than `used` or an id already present.
  VirtualDrive* create_vd(const kvapi::VirtualDriveConfig& record);
  VirtualDrive* find_vd(int vd_id);
  // The drive whose blocks contain block `offset` of the group, or null.
  VirtualDrive* find_vd_by_offset(std::uint64_t offset);
  // The drive's check_busy / stop; -1 when there is no such drive.
  int check_vd(int vd_id);
  int stop_vd(int vd_id);
  // 0, or -1 when there is no such drive. The drive must be stopped.
  int remove_vd(int vd_id);

  // ---- members ----
  // The member whose instance is `instance`, or null.
  std::shared_ptr<KalvoPhysicalDrive> get_pd(int instance) const;

  // ---- rebuild and replacement (dg_members.cpp) ----
  // Ends an initialisation, resynchronisation or rebuild.
  void finish_recovery();
  // Puts `pd` into the member list before `position` as a member to rebuild.
  void insert_pd(const std::shared_ptr<KalvoPhysicalDrive>& pd, int position);
  // The position of the member with the guid of `pd`, taken out of the list;
  // -2 when there is none.
  int remove_pd(const std::shared_ptr<KalvoPhysicalDrive>& pd);
  // Puts `replacement` at the position of the member with the guid of `old`:
  // 0; -2 when `old` is no member; the replacement's reset result when that is
  // not 0 (the member list is then unchanged).
  int replace_pd(const std::shared_ptr<KalvoPhysicalDrive>& old,
                 const std::shared_ptr<KalvoPhysicalDrive>& replacement);

  // ---- size arithmetic ----
  int get_data_disks() const;
  // The length in blocks of a virtual drive of `bytes` bytes (whole stripes).
  std::uint64_t align_vd_size(std::uint64_t bytes) const;
  std::uint64_t get_required_pd_sects() const;
  std::uint64_t get_pd_used_sects() const;
  // 16 upper-case hexadecimal digits identifying virtual drive `vd_id` of
  // `length` blocks of this group with its current members.
  std::string make_vd_serial(int vd_id, std::uint64_t length) const;

  int id;
  kvapi::DriveGroupMode mode;
  int parity_count;
  std::uint64_t size;  // blocks
  std::uint64_t free;  // blocks not yet given to a virtual drive
  std::uint64_t used;  // blocks given out plus the skipped head stripe
  int last_vd_id = -1;
  kvapi::DriveGroupState state = kvapi::DGS_UNKNOWN;
  PhysicalDriveList members;
  std::map<int, VirtualDrive> vds;
  IPCPage* ipc_page;
  KernelInterface kernel;
  std::uint32_t flags;
  kvapi::RebuildSpeed rebuild_speed;
  std::uint64_t progress;  // kNoProgress when nothing runs
  bool restart_mark = false;
  bool any_force_kmem = false;
  std::uint64_t uuid;
  // The group's lost blocks (lost_block_table.h), as stored with its record
  // and loaded into the engine before each launch; sorted and joined.
  std::vector<LostRun> lost_runs;

  // Takes the engine's runs of this group as its record, and reports every
  // block lost since the record was last taken: each member's blocks and
  // those it could not mark at error level, each range of the group's lost
  // blocks (with the virtual drive's blocks that hold them) at error level
  // and as one event. True when the record changed.
  bool take_lost_runs(std::vector<LostRun> runs);
};

// The service's drive groups by id; the caller holds the service mutex.
using DgMap = std::map<int, std::shared_ptr<KalvoDriveGroup>>;

// How long each member of a new group may take to be emptied (real time),
// and the first member that did not answer in that time (-1: none).
struct MemberIoBound {
  std::uint64_t ms;
  int unanswered_pd = -1;
};

// Makes the group of a stored or new record. `new_group` is set only by the
// create request: the shortcut that deallocates the members of an
// initialising group applies to a new group only, never to a stored group
// restored at start (that would wipe user data). Never fails, but with a
// `bound` a new group whose member did not answer its deallocation within
// it is not made (null; the member named in the bound).

std::shared_ptr<KalvoDriveGroup> create_drive_group(int id, kvapi::DriveGroupMode mode, std::uint64_t size,
                                                    PhysicalDriveList members, IPCPage* ipc_page,
                                                    KernelInterface kernel, std::uint32_t flags, std::uint64_t uuid,
                                                    std::uint64_t progress, kvapi::DriveGroupInitType init_type,
                                                    kvapi::RebuildSpeed rebuild_speed, bool new_group,
                                                    MemberIoBound* bound = nullptr);

// Zeroes group `dg_id`'s doorbell page and fills its 128 queue-pair
// descriptors (2080 + 128 dg + qid - 1), adding each index to `changed`.
void setup_dg_queues(int dg_id, const DMASpace& dma, std::set<int>& changed);

}  // namespace kalvo

/*
 * Gives host threads access to a page that the GPU maps and uses at the same time. Accessors reach
 * fields through the load and store helpers, and checked index helpers guard per-DG, per-PD and
 * per-heartbeat slots. Staging a DG uses relaxed stores; raising the requested version publishes
 * them, and a relaunch copies STAGED over ACTIVE before it publishes the applied version. GPU
 * reports flow the other way, with acquire loads on the fields that announce other data. Only the
 * start-up zeroing and the table copy use plain memory operations, so both need the kernels to be
 * idle.
 */
#include "gpu/ipc_page_access.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kalvo::ipc {

static_assert(std::endian::native == std::endian::little, "the page is little-endian, as the GPU reads it");
// An atomic_ref that is not lock-free would guard the field with a lock inside this process, which
// the GPU knows nothing about; a host store could then be seen half done.
static_assert(std::atomic_ref<std::uint8_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::int16_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint16_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::int32_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr auto acquire = std::memory_order_acquire;
constexpr auto release = std::memory_order_release;

template <typename T>
T load(const T& field, std::memory_order order = relaxed) {
  // atomic_ref needs a non-const object here, so the const is cast away. Only a load follows, so a
  // page passed as const is never modified.
  return std::atomic_ref<T>(const_cast<T&>(field)).load(order);
}

template <typename T>
void store(T& field, T value, std::memory_order order = relaxed) {
  std::atomic_ref<T>(field).store(value, order);
}

// Returns the index so that the check can sit inside a subscript and run before any reference is
// formed. Instance 32 gives the message "PD instance 32".
int checked(int index, int count, const char* what) {
  if (index < 0 || index >= count) throw std::out_of_range(std::string(what) + " " + std::to_string(index));
  return index;
}

int dg_index(int dg) { return checked(dg, kIpcDgCount, "DG id"); }
int pd_index(int inst) { return checked(inst, kIpcPdCount, "PD instance"); }

// Both indices are checked against the limits of the chosen grid: primary block 4 is valid,
// secondary block 4 throws.
std::int32_t& heartbeat_slot(IPCPage& page, Grid grid, int block, int warp) {
  if (grid == Grid::primary)
    return page.primary_heartbeat[checked(block, kPrimaryBlocksMax, "primary block")]
                                 [checked(warp, kPrimaryWarps, "primary warp")];
  return page.secondary_heartbeat[checked(block, kSecondaryBlocks, "secondary block")]
                                 [checked(warp, kSecondaryWarps, "secondary warp")];
}

// Each field is loaded whole, but the entry is not one snapshot: a writer running at the same time
// can leave old and new fields mixed. All member records are copied whatever member_count says, so
// those past the count may be left over from an earlier staging.
DGEntry copy_entry(const DGEntry& e) {
  DGEntry out{};
  out.mode = load(e.mode);
  out.state = load(e.state);
  out.member_count = load(e.member_count);
  out.cc_policy = load(e.cc_policy);
  out.zero_init = load(e.zero_init);
  out.rebuild_speed = load(e.rebuild_speed);
  out.size = load(e.size);
  out.progress = load(e.progress);
  for (int i = 0; i < kIpcDgMembers; ++i) {
    out.members[i].pd_inst = load(e.members[i].pd_inst);
    out.members[i].pd_state = load(e.members[i].pd_state);
    out.members[i].pd_type = load(e.members[i].pd_type);
    out.members[i].geometry = load(e.members[i].geometry);
    out.members[i].nsid = load(e.members[i].nsid);
  }
  return out;
}

}  // namespace

void reset_at_start(IPCPage& page) {
  // Nothing else uses the page yet: no kernel runs and no PD, DG or GPU
  // thread exists, so plain zeroing is safe; the launch that follows orders it
  // before the GPU's first access.
  char* bytes = reinterpret_cast<char*>(&page);
  // The two memsets go around bg_dg_id so that it never passes through 0, which
  // BackgroundOperation would take for an operation running on DG 0.
  std::memset(bytes, 0, offsetof(IPCPage, bg_dg_id));
  std::memset(bytes + offsetof(IPCPage, cc_events_pending), 0, sizeof(IPCPage) - offsetof(IPCPage, cc_events_pending));
  store(page.bg_dg_id, std::int16_t{-1}, release);
}

void clear_assert_flags(IPCPage& page) {
  store(page.gpu_assert, std::int32_t{0});
  store(page.gpu_assert_handled, std::uint8_t{0}, release);
}

bool stage_active_dg(IPCPage& page, int dg, const StagedDG& staged) {
  DGEntry& e = page.staged_dgs[dg_index(dg)];
  // Refusing before the first store leaves the old entry intact, and it also makes the narrowing
  // of the count to one byte lossless. A bad DG id has already thrown by now.
  if (staged.members.size() > static_cast<std::size_t>(kIpcDgMembers)) return false;
  store(e.mode, staged.mode);
  store(e.size, staged.size);
  // The count lands before the records it covers, and these stores are relaxed. A reader gets a
  // consistent entry by acquiring the requested version that is raised after staging, not by
  // looking at the count.
  store(e.member_count, static_cast<std::uint8_t>(staged.members.size()));
  store(e.state, staged.state);
  store(e.progress, staged.progress);
  store(e.zero_init, static_cast<std::uint8_t>(staged.zero_init ? 1 : 0));
  store(e.cc_policy, staged.cc_policy);
  // With zero_init set, a stored speed of 4 is staged as 16.
  store(e.rebuild_speed, staged.zero_init ? std::uint8_t{16} : staged.rebuild_speed);
  for (std::size_t i = 0; i < staged.members.size(); ++i) {
    const DGMember& m = staged.members[i];
    store(e.members[i].pd_inst, m.pd_inst);
    store(e.members[i].pd_state, m.pd_state);
    store(e.members[i].pd_type, m.pd_type);
    store(e.members[i].geometry, m.geometry);
    store(e.members[i].nsid, m.nsid);
  }
  return true;
}

void stage_inactive_dg(IPCPage& page, int dg, std::uint16_t mode, std::uint64_t size) {
  DGEntry& e = page.staged_dgs[dg_index(dg)];
  store(e.mode, mode);
  store(e.size, size);
  // A zero count is what takes the DG out of use; newly_active_dgs looks at nothing else to tell
  // an empty entry from a populated one.
  store(e.member_count, std::uint8_t{0});
}

std::uint8_t member_type(std::uint8_t drive_type, bool type_flag, bool force_kmem) {
  // The mask keeps the drive type out of the two flag bits. Type 1 with force_kmem gives 0x01 |
  // 0x40 = 0x41; type 3 with type_flag gives 0x83.
  std::uint8_t type = drive_type & 0x3F;
  if (type_flag) type |= 0x80;
  if (force_kmem) type |= 0x40;
  return type;
}

std::uint8_t member_geometry(unsigned queue_len, unsigned lba_shift) {
  // Each value keeps only its low four bits, so 16 would be stored as 0. Queue exponent 10 and
  // shift 12 give 0x0A | 0xC0 = 0xCA.
  return static_cast<std::uint8_t>((queue_len & 0x0F) | ((lba_shift & 0x0F) << 4));
}

DGEntry staged_entry(const IPCPage& page, int dg) { return copy_entry(page.staged_dgs[dg_index(dg)]); }
DGEntry active_entry(const IPCPage& page, int dg) { return copy_entry(page.active_dgs[dg_index(dg)]); }

std::uint64_t requested_version(const IPCPage& page) { return load(page.requested_version, acquire); }
std::uint64_t applied_version(const IPCPage& page) { return load(page.applied_version, acquire); }

std::uint64_t raise_requested_version(IPCPage& page) {
  // Only the kick writes this field, under the gpu lock: a load and a store
  // suffice, and the store publishes what the kick changed before it.
  const std::uint64_t next = load(page.requested_version) + 1;
  store(page.requested_version, next, release);
  return next;
}

// Call it after copy_staged_to_active: the release store lets a thread that acquires this version
// also see the ACTIVE table it stands for.
void set_applied_version(IPCPage& page, std::uint64_t version) { store(page.applied_version, version, release); }

// Call it before copy_staged_to_active, since afterwards the tables match and the mask is 0. A DG
// with members in both tables is not reported, even if its members changed. DGs 0 and 3 newly
// staged give 1 | 8 = 9.
unsigned newly_active_dgs(const IPCPage& page) {
  unsigned mask = 0;
  for (int d = 0; d < kIpcDgCount; ++d)
    if (load(page.active_dgs[d].member_count) == 0 && load(page.staged_dgs[d].member_count) != 0) mask |= 1u << d;
  return mask;
}

// Entries with no members are copied too, which is how a DG staged as inactive leaves the ACTIVE
// table.
void copy_staged_to_active(IPCPage& page) {
  // No kernel runs while the ACTIVE table changes; the next launch orders the
  // copy before the kernels read it.
  std::memcpy(page.active_dgs, page.staged_dgs, sizeof page.active_dgs);
}

int active_member_count(const IPCPage& page, int dg) { return load(page.active_dgs[dg_index(dg)].member_count); }

void write_pd_slot(IPCPage& page, int inst, std::int32_t state, std::uint64_t rebuild_pos) {
  // Checked once, ahead of both stores, so a bad instance changes neither field.
  const int i = pd_index(inst);
  store(page.rebuild_pos[i], rebuild_pos);
  // Stored last with release: a reader that gets this state from pd_state and then calls
  // rebuild_pos sees this position or a later one. Reading the position first loses that
  // guarantee.
  store(page.pd_state[i], state, release);
}

void write_pd_rebuild_pos(IPCPage& page, int inst, std::uint64_t rebuild_pos) {
  store(page.rebuild_pos[pd_index(inst)], rebuild_pos, release);
}

std::int32_t pd_state(const IPCPage& page, int inst) { return load(page.pd_state[pd_index(inst)], acquire); }
std::uint64_t rebuild_pos(const IPCPage& page, int inst) { return load(page.rebuild_pos[pd_index(inst)]); }

// The positions and instances are filled in even when dg_id is -1, so callers check running()
// before they use them.
BackgroundOperation read_background(const IPCPage& page) {
  BackgroundOperation bg;
  bg.dg_id = load(page.bg_dg_id, acquire);
  // Acquire: the check events posted before this position are seen after it.
  bg.cur_pos = load(page.bg_cur_pos, acquire);
  bg.end_pos = load(page.bg_end_pos);
  const std::int32_t count = load(page.bg_rebuild_count);
  // The count comes from the GPU and limits the loop over a fixed array, so it is clamped first:
  // 1000 becomes 32 and -5 becomes 0. Entries past the count stay 0.
  bg.rebuild_count = count < 0 ? 0 : count > kIpcPdCount ? kIpcPdCount : count;
  for (int i = 0; i < bg.rebuild_count; ++i) bg.rebuild_insts[i] = load(page.bg_rebuild_insts[i]);
  return bg;
}

void clear_background(IPCPage& page) { store(page.bg_dg_id, std::int16_t{-1}, release); }

bool cc_events_pending(const IPCPage& page) { return load(page.cc_events_pending, acquire) != 0; }
void clear_cc_events_pending(IPCPage& page) { store(page.cc_events_pending, std::uint16_t{0}, release); }

std::int32_t heartbeat(const IPCPage& page, Grid grid, int block, int warp) {
  return load(heartbeat_slot(const_cast<IPCPage&>(page), grid, block, warp));
}

void set_heartbeat(IPCPage& page, Grid grid, int block, int warp, std::int32_t value) {
  store(heartbeat_slot(page, grid, block, warp), value);
}

void clear_primary_block_flag(IPCPage& page, int block) {
  store(page.primary_block_flags[checked(block, kPrimaryBlocksMax, "primary block")], std::uint8_t{0});
}

void clear_secondary_warp_flags(IPCPage& page) {
  for (auto& block : page.secondary_warp_flags)
    for (std::uint8_t& flag : block) store(flag, std::uint8_t{0});
}

void set_primary_block_count(IPCPage& page, std::int32_t blocks) { store(page.primary_block_count, blocks); }

void clear_pd_dma_errors(IPCPage& page) {
  for (std::int32_t& count : page.pd_dma_errors) store(count, std::int32_t{0});
}

std::int32_t pd_dma_errors(const IPCPage& page, int inst) { return load(page.pd_dma_errors[pd_index(inst)]); }

void clear_pd_stopped(IPCPage& page) { store(page.pd_stopped, std::uint32_t{0}, release); }
void set_pd_stopped(IPCPage& page, int inst) {
  // A separate load and store stand in for an atomic OR, so only one thread at a time may change
  // this word, or a bit could be lost. The unsigned 1 keeps the shift valid for instance 31.
  store(page.pd_stopped, load(page.pd_stopped) | (std::uint32_t{1} << pd_index(inst)), release);
}
bool pd_stopped(const IPCPage& page, int inst) {
  // The shift binds tighter than the mask, so this tests bit inst of the word.
  return (load(page.pd_stopped, acquire) >> pd_index(inst) & 1u) != 0;
}

std::uint64_t lost_wanted(const IPCPage& page) { return load(page.lost_wanted, acquire); }
std::uint64_t lost_stored(const IPCPage& page) { return load(page.lost_stored, acquire); }
void set_lost_stored(IPCPage& page, std::uint64_t version) {
  // An older version is ignored: with 5 stored, setting 3 changes nothing. The test and the store
  // are separate steps, so this relies on one writer at a time.
  if (version > load(page.lost_stored)) store(page.lost_stored, version, release);
}
// Wanted 7 with stored 5 is true; equal versions, as on a freshly zeroed page, are false.
bool lost_record_wanted(const IPCPage& page) { return lost_wanted(page) > lost_stored(page); }

std::int32_t gpu_assert(const IPCPage& page) { return load(page.gpu_assert, acquire); }
bool gpu_assert_handled(const IPCPage& page) { return load(page.gpu_assert_handled, acquire) != 0; }
void set_gpu_assert_handled(IPCPage& page) { store(page.gpu_assert_handled, std::uint8_t{1}, release); }

}  // namespace kalvo::ipc

// nvme_engine: the queues of the data path. Takes NVMe I/O commands from the
// drive-group submission queues (checked as outside input: a bad command
// completes with its error status and touches nothing), hands the checked
// ones to raid_map, submits member commands on the member drives' queue
// pairs, reaps their completions, fails a member whose command errs or never
// completes, and posts each command's completion (status, SQ head, phase
// tag) on the drive group's completion queue.
#include <cstring>

#include "gpu/kernels/engine_state.h"
#include "gpu/kernels/nvme_engine.h"
#include "gpu/kernels/queue_state.h"

#if !defined(__CUDACC__)
#include "gpu/host_kernel.h"
#endif

namespace kalvo::kernels {

namespace {

// ---- what the two builds do differently -----------------------------------------

#if defined(__CUDACC__)

__device__ EngineState g_engine;

__device__ void ring(std::uint32_t* doorbell, std::uint32_t value) {
  flush_dma();
  store_shared(doorbell, value);
}
// The driver polls its completion queues on the GPU build.
__device__ void notify_host() {}

#else

EngineState g_engine;

// The host build walks only the member pairs that may have work: one thread
// stands for the whole grid, and a walk over every pair of the machine at
// every pass cost it more than the commands themselves. A pair is noted when
// a command is queued on it and dropped once it has nothing in flight and
// nothing left to ring; the walk keeps the order of the pairs.
std::uint64_t g_busy_pairs[(kPdQueueCount + 63) / 64];

void note_busy_pair(std::uint32_t q) { g_busy_pairs[q / 64] |= std::uint64_t{1} << (q % 64); }
void forget_busy_pairs() {
  for (std::uint64_t& word : g_busy_pairs) word = 0;
}
template <typename Visit>
void for_busy_pairs(Visit visit) {
  for (std::uint32_t w = 0; w < sizeof g_busy_pairs / sizeof g_busy_pairs[0]; ++w)
    for (std::uint64_t bits = g_busy_pairs[w]; bits != 0; bits &= bits - 1)
      visit(w * 64 + static_cast<std::uint32_t>(__builtin_ctzll(bits)));
}
void drop_idle_pairs(const EngineState& e) {
  for_busy_pairs([&](std::uint32_t q) {
    const QueueLink& link = e.pd_queues[q];
    if (link.desc == nullptr || (link.in_flight == 0 && link.rung_tail == link.desc->sq_state_a))
      g_busy_pairs[q / 64] &= ~(std::uint64_t{1} << (q % 64));
  });
}

void ring(std::uint32_t* doorbell, std::uint32_t value) {
  flush_dma();
  platform::gpu::store_doorbell(doorbell, value);
}
void notify_host() { platform::gpu::notify_host(); }

#endif

// ---- links ------------------------------------------------------------------------

KALVO_DEVICE QpView* descriptor(std::uint32_t index) {
  return reinterpret_cast<QpView*>(queue_vars().nvme_qps + std::uint64_t{index} * sizeof(QpView));
}

KALVO_DEVICE bool link_queue(QueueLink& link, std::uint32_t index, std::uint16_t qid, std::uint32_t entries) {
  link = QueueLink{};
  QpView* d = descriptor(index);
  if (d->qid != qid) return false;  // never set up (still the host's 0xFF fill)
  link.sq = static_cast<nvme::SubmissionEntry*>(device_view(d->sq_d, entries * sizeof(nvme::SubmissionEntry)));
  link.cq = static_cast<nvme::CompletionEntry*>(device_view(d->cq_d, entries * sizeof(nvme::CompletionEntry)));
  link.sq_doorbell = static_cast<std::uint32_t*>(device_view(d->sq_db_d, 4));
  link.cq_doorbell = static_cast<std::uint32_t*>(device_view(d->cq_db_d, 4));
  if (!link.sq || !link.cq || !link.sq_doorbell || !link.cq_doorbell) return false;
  if (d->sq_state_a >= entries || d->cq_state_a >= entries) d->sq_state_a = d->cq_state_a = 0;
  link.desc = d;
  link.entries = entries;
  link.rung_tail = d->sq_state_a;
  return true;
}

KALVO_DEVICE void link_group(EngineState& e, std::uint32_t g) {
  GroupLink& group = e.groups[g];
  group = GroupLink{};
  const DGEntry& dg = e.page->active_dgs[g];
  if (dg.member_count == 0 || dg.member_count > kIpcDgMembers) return;
  for (std::uint32_t q = 1; q <= kDgQueues; ++q)
    link_queue(e.dg_queues[g][q - 1], kDgQpBase + g * kDgQueues + (q - 1), static_cast<std::uint16_t>(q),
               kDgQueueEntries);
  const QueueLink& first = e.dg_queues[g][0];
  if (first.desc == nullptr) return;
  // Queue 1's SQ doorbell is byte 8 of the group's doorbell page.
  auto* doorbells = static_cast<std::uint8_t*>(device_view(first.desc->sq_db_d - 8, nvme::kPageBytes));
  if (doorbells == nullptr) return;
  group.vds = reinterpret_cast<const kdriver::VdTableEntry*>(doorbells + kdriver::kVdTableOffset);
  group.members = dg.member_count;
  group.geometry = layout::geometry(dg.mode, dg.member_count);
  // A parity group serves whole rows only: a partial last row would reach
  // past the members' data areas.
  group.size = group.geometry.parity != 0 ? layout::rows_of(group.geometry, dg.size) * group.geometry.sets : dg.size;
  group.active = true;
  for (std::uint32_t m = 0; m < group.members; ++m) {
    const std::uint32_t inst = dg.members[m].pd_inst;
    if (inst >= kIpcPdCount || e.pd_queue_count[inst] != 0) continue;
    std::uint32_t entries = 1u << (dg.members[m].geometry & 0x0F);
    if (entries > kPdQueueEntriesMax) entries = kPdQueueEntriesMax;
    if (entries < 2) continue;
    std::uint32_t count = 0;
    while (count < kPdQueues &&
           link_queue(e.pd_queues[inst * kPdQueues + count], inst * kPdQueues + count,
                      static_cast<std::uint16_t>(count + 1), entries))
      ++count;
    e.pd_queue_count[inst] = static_cast<std::uint8_t>(count);
  }
}

KALVO_DEVICE std::uint32_t member_queue(const EngineState& e, std::uint32_t inst, std::uint32_t dgq) {
  const std::uint32_t count = e.pd_queue_count[inst];
  return count == 0 ? kNoSlot : inst * kPdQueues + (dgq - 1) % count;
}

// ---- commands from the drive-group queues -----------------------------------------------

KALVO_DEVICE std::uint64_t slba_of(const nvme::SubmissionEntry& c) {
  return std::uint64_t{c.cdw10} | std::uint64_t{c.cdw11} << 32;
}

KALVO_DEVICE bool known_opcode(std::uint8_t op) {
  return op == nvme::kFlush || op == nvme::kWrite || op == nvme::kRead || op == nvme::kWriteZeroes ||
         op == nvme::kDatasetManagement;
}

KALVO_DEVICE std::uint16_t check_range(const kdriver::VdTableEntry& vd, std::uint64_t slba, std::uint64_t blocks) {
  return slba < vd.block_count && blocks <= vd.block_count - slba ? nvme::kSuccess : nvme::kLbaOutOfRange;
}

KALVO_DEVICE std::uint16_t check_ranges(const EngineState& e, const kdriver::VdTableEntry& vd,
                                        const nvme::SubmissionEntry& c) {
  const std::uint32_t ranges = (c.cdw10 & 0xFF) + 1;
  if ((c.prp1 & (nvme::kPageBytes - 1)) != 0) return nvme::kPrpOffsetInvalid;
  const auto* list = reinterpret_cast<const nvme::DsmRange*>(kern_view(e, c.prp1, nvme::kPageBytes));
  if (list == nullptr) return nvme::kDataTransferError;
  for (std::uint32_t i = 0; i < ranges; ++i) {
    const std::uint16_t s = check_range(vd, list[i].slba, list[i].length);
    if (s != nvme::kSuccess) return s;
  }
  return nvme::kSuccess;
}

// Checks a command and fills the raid command's target: success, or the
// status to complete it with.
KALVO_DEVICE std::uint16_t check_command(const EngineState& e, const GroupLink& g, const nvme::SubmissionEntry& c,
                                         RaidCmd& rc) {
  if (!known_opcode(c.opcode)) return nvme::kInvalidOpcode;
  if (c.flags != 0) return nvme::kInvalidField;  // fused commands and SGLs are not supported
  const bool all_namespaces = c.opcode == nvme::kFlush && c.nsid == 0xFFFFFFFFu;
  const std::uint32_t vd_id = c.nsid - 1;
  if (!all_namespaces && (c.nsid == 0 || vd_id >= kdriver::kVdTableEntries)) return nvme::kInvalidNamespace;
  if (!layout::served(g.geometry)) return nvme::kInternalError;  // a mode this group's member count cannot serve
  if (all_namespaces) return nvme::kSuccess;
  const kdriver::VdTableEntry& vd = g.vds[vd_id];
  if (load_shared(&vd.valid) != 1) return nvme::kInvalidNamespace;
  if (vd.block_offset > g.size || vd.block_count > g.size - vd.block_offset) return nvme::kInternalError;
  if (c.opcode == nvme::kFlush) return nvme::kSuccess;
  if (c.opcode == nvme::kDatasetManagement) {
    rc.prp1 = c.prp1;
    rc.blocks = (c.cdw10 & 0xFF) + 1;
    rc.dg_block = vd.block_offset;
    rc.vd_blocks = vd.block_count;
    return check_ranges(e, vd, c);
  }
  const std::uint64_t slba = slba_of(c);
  const std::uint32_t blocks = (c.cdw12 & 0xFFFF) + 1;
  std::uint16_t s = check_range(vd, slba, blocks);
  if (s != nvme::kSuccess) return s;
  rc.dg_block = vd.block_offset + slba;
  rc.blocks = blocks;
  if (c.opcode == nvme::kWriteZeroes) return nvme::kSuccess;
  // A member command carries at most one PRP list page.
  const std::uint32_t per_set = (blocks + g.geometry.sets - 1) / g.geometry.sets;
  if (blocks > vd.max_transfer || per_set > nvme::kPrpsPerPage) return nvme::kInvalidField;
  s = check_prps(e, c.prp1, c.prp2, blocks);
  if (s != nvme::kSuccess) return s;
  rc.prp1 = c.prp1;
  rc.prp2 = c.prp2;
  return nvme::kSuccess;
}

KALVO_DEVICE std::uint32_t take_raid(EngineState& e) {
  if (e.raid_free_count == 0) return kNoSlot;
  const std::uint32_t r = e.raid_free[--e.raid_free_count];
  *e.raid_used = kRaidSlots - e.raid_free_count;
  return r;
}

KALVO_DEVICE void give_raid(EngineState& e, std::uint32_t r) {
  e.raid[r].in_use = 0;
  e.raid_free[e.raid_free_count++] = r;
  *e.raid_used = kRaidSlots - e.raid_free_count;
}

// Completion-queue room: entries posted and not yet taken, plus commands
// that will post one, leave one entry free (a full queue is one short).
KALVO_DEVICE bool completion_room(const EngineState& e, std::uint32_t g, std::uint32_t q) {
  const QueueLink& link = e.dg_queues[g][q];
  std::uint32_t head = load_shared(link.cq_doorbell);
  if (head >= link.entries) head = link.desc->cq_state_a;  // a bad doorbell frees nothing
  const std::uint32_t posted = (link.desc->cq_state_a + link.entries - head) % link.entries;
  return posted + e.dg_outstanding[g][q] + 1 < link.entries;
}

// Takes the commands waiting in one drive-group queue.
KALVO_DEVICE bool take_commands(EngineState& e, std::uint32_t g, std::uint32_t q) {
  QueueLink& link = e.dg_queues[g][q];
  if (link.desc == nullptr) return false;
  const std::uint32_t tail = load_shared(link.sq_doorbell);
  if (tail >= link.entries) return false;  // not a queue position: ignored
  bool took = false;
  while (link.desc->sq_state_a != tail && completion_room(e, g, q)) {
    const std::uint32_t r = take_raid(e);
    if (r == kNoSlot) break;
    nvme::SubmissionEntry c;
    std::memcpy(&c, &link.sq[link.desc->sq_state_a], sizeof c);
    RaidCmd& rc = e.raid[r];
    rc = RaidCmd{};
    rc.in_use = 1;
    rc.dg = static_cast<std::uint8_t>(g);
    rc.dgq = static_cast<std::uint16_t>(q + 1);
    rc.cid = c.cid;
    rc.opcode = c.opcode;
    const std::uint16_t status = check_command(e, e.groups[g], c, rc);
    if (status == nvme::kSuccess && !member_room(e, g, q + 1, member_units(c))) {
      give_raid(e, r);
      break;  // the command waits in the queue for room
    }
    link.desc->sq_state_a = (link.desc->sq_state_a + 1) % link.entries;
    ++e.dg_outstanding[g][q];
    ++e.in_flight;
    took = true;
    if (status != nvme::kSuccess) {
      complete_raid(e, r, status);
    } else {
      start_raid(e, r, c);
    }
  }
  return took;
}

// ---- member completions ---------------------------------------------------------------

KALVO_DEVICE void release_member(EngineState& e, std::uint32_t slot) {
  MemberCmd& m = e.member[slot];
  give_aux_page(e, m.aux);
  m.raid = kNoSlot;
  m.aux = kNoSlot;
  m.job = kNoSlot;
  e.member_free[e.member_free_count++] = slot;
}

// Ends member command `slot` with `status`.
KALVO_DEVICE void end_member(EngineState& e, std::uint32_t slot, std::uint16_t status) {
  MemberCmd m = e.member[slot];
  QueueLink& link = e.pd_queues[m.pd_queue];
  if (link.in_flight > 0) --link.in_flight;
  release_member(e, slot);
  if (m.job != kNoSlot && (m.job & kRunJobFlag) != 0) {
    run_member_done(e, m.job & ~kRunJobFlag, m.position, status);
    return;
  }
  if (m.job != kNoSlot) {
    row_member_done(e, m.job, m.position, status);
    return;
  }
  RaidCmd& rc = e.raid[m.raid];
  if (rc.pending > 0) --rc.pending;
  member_done(e, m.raid, m.position, m.set, status);
}

KALVO_DEVICE bool reap(EngineState& e, std::uint32_t index) {
  QueueLink& link = e.pd_queues[index];
  if (link.desc == nullptr || link.in_flight == 0) return false;
  QpView& d = *link.desc;
  bool reaped = false;
  for (;;) {
    nvme::CompletionEntry* entry = &link.cq[d.cq_state_a];
    const std::uint16_t status = load_shared(&entry->status);
    if ((status & 1) != d.phase) break;
    const std::uint16_t cid = entry->cid;
    if (++d.cq_state_a == link.entries) {
      d.cq_state_a = 0;
      d.phase ^= 1;
    }
    reaped = true;
    if (entry->sq_head < link.entries) d.sq_state_b = entry->sq_head;
    // A completion for no command of ours on this queue is the controller's
    // fault and is dropped.
    if (cid >= kMemberSlots || e.member[cid].raid == kNoSlot || e.member[cid].pd_queue != index) continue;
    end_member(e, cid, nvme::status_of(status));
    if (link.in_flight == 0) break;
  }
  if (reaped) ring(link.cq_doorbell, d.cq_state_a);
  return reaped;
}

KALVO_DEVICE bool ring_member(EngineState& e, std::uint32_t i) {
  QueueLink& link = e.pd_queues[i];
  if (link.desc == nullptr || link.rung_tail == link.desc->sq_state_a) return false;
  link.rung_tail = link.desc->sq_state_a;
  ring(link.sq_doorbell, link.rung_tail);
  return true;
}

KALVO_DEVICE bool ring_members(EngineState& e) {
  bool rang = false;
#if defined(__CUDACC__)
  for (std::uint32_t i = 0; i < kPdQueueCount; ++i) rang |= ring_member(e, i);
#else
  for_busy_pairs([&](std::uint32_t i) { rang |= ring_member(e, i); });
  drop_idle_pairs(e);
#endif
  return rang;
}

}  // namespace

// ---- what the RAID mapping calls ------------------------------------------------------

KALVO_DEVICE EngineState& engine_state() { return g_engine; }

KALVO_DEVICE const DGMember& member_of(const EngineState& e, std::uint32_t dg, std::uint32_t position) {
  return e.page->active_dgs[dg].members[position];
}

KALVO_DEVICE void fail_member(EngineState& e, std::uint32_t inst) {
  if (inst >= kIpcPdCount) return;
  const std::int32_t state = load_shared(&e.page->pd_state[inst]);
  if (state == kPdFailedState || state == kPdMissingState) return;
  store_shared(&e.page->pd_state[inst], kPdFailedState);
  flush_dma();
}

KALVO_DEVICE bool media_error(std::uint16_t status) { return ((status >> 8) & 7) == 2; }

KALVO_DEVICE std::uint64_t row_lba(const EngineState& e, std::uint32_t dg, std::uint32_t position, std::uint64_t row) {
  return (member_of(e, dg, position).geometry >> 4) == 9 ? row << 3 : row;
}

KALVO_DEVICE void note_media_error(EngineState& e, std::uint32_t dg, std::uint32_t position, std::uint64_t lba,
                                   bool read) {
  const std::uint32_t inst = member_of(e, dg, position).pd_inst;
  if (inst >= kIpcPdCount) return;
  const char* texts[6] = {"DG", " member ", " (PD instance ", read ? "): media error on read at LBA " : "): media error on write at LBA ", ", ", " counted of "};
  const std::uint64_t values[6] = {dg, position, inst, lba, e.media_errors[inst], kMediaErrorLimit};
  device_print_fields(texts, values, 6);
}

KALVO_DEVICE void count_media_error(EngineState& e, std::uint32_t dg, std::uint32_t position) {
  const std::uint32_t inst = member_of(e, dg, position).pd_inst;
  if (inst >= kIpcPdCount) return;
  if (e.media_errors[inst] < kMediaErrorLimit) ++e.media_errors[inst];
  if (e.media_errors[inst] < kMediaErrorLimit) return;
  if (!member_expendable(e, dg, position)) {
    // Failing it would cost the group the blocks only it still holds: it
    // stays, and what it cannot read is lost block by block.
    const char* kept[2] = {"PD instance ", ": too many media errors, kept: the group has no other source of its blocks"};
    const std::uint64_t which[2] = {inst, ~std::uint64_t{0}};
    device_print_fields(kept, which, 2);
    return;
  }
  const char* failing[2] = {"PD instance ", ": too many media errors, drive failed"};
  const std::uint64_t which[2] = {inst, ~std::uint64_t{0}};
  device_print_fields(failing, which, 2);
  fail_member(e, inst);
}

namespace {
KALVO_DEVICE std::int32_t member_state(const EngineState& e, std::uint32_t dg, std::uint32_t position) {
  const std::uint32_t inst = member_of(e, dg, position).pd_inst;
  if (inst >= kIpcPdCount || e.pd_queue_count[inst] == 0) return kPdMissingState;
  return load_shared(&e.page->pd_state[inst]);
}
}  // namespace

KALVO_DEVICE bool member_readable(const EngineState& e, std::uint32_t dg, std::uint32_t position) {
  return member_state(e, dg, position) == kPdOnline;
}
KALVO_DEVICE bool member_in_sync(const EngineState& e, std::uint32_t dg, std::uint32_t position) {
  return member_state(e, dg, position) == kPdOnline;
}
KALVO_DEVICE bool member_writable(const EngineState& e, std::uint32_t dg, std::uint32_t position) {
  const std::int32_t s = member_state(e, dg, position);
  return s == kPdOnline || s == kPdRebuildState;
}

KALVO_DEVICE bool member_expendable(const EngineState& e, std::uint32_t dg, std::uint32_t position) {
  const layout::Geometry& g = e.groups[dg].geometry;
  if (g.parity != 0) {
    std::uint32_t out = 0;
    for (std::uint32_t p = 0; p < g.members; ++p)
      if (p != position && !member_in_sync(e, dg, p)) ++out;
    return out < g.parity;
  }
  const std::uint32_t set = layout::set_of_position(g, position);
  for (std::uint32_t copy = 0; copy < g.copies; ++copy) {
    const std::uint32_t other = layout::member_position(g, set, copy);
    if (other != position && member_in_sync(e, dg, other)) return true;
  }
  return false;
}

KALVO_DEVICE bool member_room(const EngineState& e, std::uint32_t dg, std::uint32_t dgq, std::uint32_t units) {
  const GroupLink& g = e.groups[dg];
  if (e.member_free_count < g.members * units + kIpcDgMembers || e.aux_free_count < g.members * units) return false;
  for (std::uint32_t p = 0; p < g.members; ++p) {
    const std::uint32_t inst = member_of(e, dg, p).pd_inst;
    if (inst >= kIpcPdCount) continue;
    const std::uint32_t q = member_queue(e, inst, dgq);
    if (q == kNoSlot) continue;
    const QueueLink& link = e.pd_queues[q];
    if (link.in_flight + units + 1 >= link.entries) return false;
  }
  return true;
}

namespace {

// Queues one command on the member pair of `position` that serves drive-group
// queue `dgq`; false when there is no room.
KALVO_DEVICE bool submit_to(EngineState& e, std::uint32_t dg, std::uint32_t dgq, std::uint32_t position,
                            nvme::SubmissionEntry& entry, std::uint32_t owner, std::uint32_t job, std::uint32_t set,
                            std::uint32_t aux) {
  const DGMember& member = member_of(e, dg, position);
  const std::uint32_t q = member.pd_inst < kIpcPdCount ? member_queue(e, member.pd_inst, dgq) : kNoSlot;
  if (q == kNoSlot || e.member_free_count == 0) return false;
  QueueLink& link = e.pd_queues[q];
  if (link.in_flight + 1 >= link.entries) return false;
  const std::uint32_t slot = e.member_free[--e.member_free_count];
  MemberCmd& m = e.member[slot];
  m.raid = owner;
  m.aux = aux;
  m.job = job;
  m.pd_queue = static_cast<std::uint16_t>(q);
  m.position = static_cast<std::uint8_t>(position);
  m.set = static_cast<std::uint8_t>(set);
  m.deadline_ns = deadline_now_ns() + kMemberDeadlineNs;
  entry.cid = static_cast<std::uint16_t>(slot);
  entry.nsid = static_cast<std::uint32_t>(member.nsid);
  std::uint32_t& tail = link.desc->sq_state_a;
  std::memcpy(&link.sq[tail], &entry, sizeof entry);
  tail = (tail + 1) % link.entries;
  ++link.in_flight;
#if !defined(__CUDACC__)
  note_busy_pair(q);
#endif
  return true;
}

}  // namespace

KALVO_DEVICE bool submit_member(EngineState& e, std::uint32_t raid, std::uint32_t position, std::uint32_t set,
                                nvme::SubmissionEntry& entry, std::uint32_t aux) {
  RaidCmd& rc = e.raid[raid];
  if (!submit_to(e, rc.dg, rc.dgq, position, entry, raid, kNoSlot, set, aux)) return false;
  ++rc.pending;
  return true;
}

KALVO_DEVICE bool submit_row_command(EngineState& e, std::uint32_t job, std::uint32_t position, std::uint8_t opcode,
                                     std::uint64_t row, std::uint64_t phys) {
  const RowJob& j = e.jobs[job];
  nvme::SubmissionEntry c{};
  c.opcode = opcode;
  if (opcode != nvme::kFlush) {
    // One 4096-byte block: 8 LBAs of 512 bytes or one of 4096.
    const int shift = (member_of(e, j.dg, position).geometry >> 4) == 9 ? 3 : 0;
    const std::uint64_t slba = row << shift;
    c.cdw10 = static_cast<std::uint32_t>(slba);
    c.cdw11 = static_cast<std::uint32_t>(slba >> 32);
    c.cdw12 = (1u << shift) - 1;
    c.prp1 = phys;
  }
  return submit_to(e, j.dg, j.dgq, position, c, j.owner, job, 0, kNoSlot);
}

KALVO_DEVICE bool submit_run_command(EngineState& e, std::uint32_t run, std::uint32_t position, std::uint8_t opcode,
                                     std::uint64_t row, std::uint32_t rows, std::uint64_t prp1, std::uint64_t prp2,
                                     std::uint32_t aux) {
  const RowRun& r = e.runs[run];
  nvme::SubmissionEntry c{};
  c.opcode = opcode;
  const int shift = (member_of(e, r.dg, position).geometry >> 4) == 9 ? 3 : 0;
  const std::uint64_t slba = row << shift;
  c.cdw10 = static_cast<std::uint32_t>(slba);
  c.cdw11 = static_cast<std::uint32_t>(slba >> 32);
  c.cdw12 = (rows << shift) - 1;
  c.prp1 = prp1;
  c.prp2 = prp2;
  return submit_to(e, r.dg, r.dgq, position, c, r.owner, run | kRunJobFlag, 0, aux);
}

KALVO_DEVICE void complete_raid(EngineState& e, std::uint32_t raid, std::uint16_t status) {
  RaidCmd& rc = e.raid[raid];
  const std::uint32_t g = rc.dg, q = rc.dgq - 1u;
  QueueLink& link = e.dg_queues[g][q];
  QpView& d = *link.desc;
  nvme::CompletionEntry* entry = &link.cq[d.cq_state_a];
  entry->dw0 = 0;
  entry->dw1 = 0;
  entry->sq_head = static_cast<std::uint16_t>(d.sq_state_a);
  entry->sq_id = rc.dgq;
  entry->cid = rc.cid;
  flush_dma();
  store_shared(&entry->status, nvme::completion_status(status, d.phase));
  if (++d.cq_state_a == link.entries) {
    d.cq_state_a = 0;
    d.phase ^= 1;
  }
  --e.dg_outstanding[g][q];
  --e.in_flight;
  give_raid(e, raid);
  flush_dma();
  notify_host();
}

// ---- the entry points ------------------------------------------------------------------

KALVO_DEVICE void engine_reset() {
  EngineState& e = g_engine;
  for (std::uint32_t i = 0; i < kIpcPdCount; ++i) e.media_errors[i] = 0;
  // A new engine starts with no lost block; the service loads the groups'
  // records before the first launch.
  LostBlockTable* lost = queue_vars().lost_blocks;
  store_shared(&lost->count, std::uint64_t{0});
  store_shared(&lost->version, (lost->version | 1) + 1);
}

KALVO_DEVICE void engine_launch(IPCPage* page) {
  EngineState& e = g_engine;
  e.page = page;
  const QueueVars v = queue_vars();
  e.raid = reinterpret_cast<RaidCmd*>(v.raid_cmd_pool);
  e.jobs = reinterpret_cast<RowJob*>(v.pjob_pool);
  e.lost = v.lost_blocks;
  e.raid_used = v.raid_pool_used;
  *e.raid_used = 0;
  e.in_flight = 0;
  e.held_members = 0;
  e.retry_count = 0;
  e.raid_free_count = kRaidSlots;
  for (std::uint32_t r = 0; r < kRaidSlots; ++r) {
    e.raid[r].in_use = 0;
    e.raid_free[r] = kRaidSlots - 1 - r;
  }
  e.member_free_count = kMemberSlots;
  for (std::uint32_t m = 0; m < kMemberSlots; ++m) {
    e.member[m].raid = kNoSlot;
    e.member[m].aux = kNoSlot;
    e.member[m].job = kNoSlot;
    e.member_free[m] = kMemberSlots - 1 - m;
  }
  for (std::uint32_t i = 0; i < kPdQueueCount; ++i) e.pd_queues[i] = QueueLink{};
#if !defined(__CUDACC__)
  forget_busy_pairs();
#endif
  for (std::uint32_t i = 0; i < kIpcPdCount; ++i) {
    e.pd_queue_count[i] = 0;
    // A count starts again for a drive that is not in use as a healthy member.
    const std::int32_t state = load_shared(&page->pd_state[i]);
    if (state != kPdOnline && state != kPdRebuildState) e.media_errors[i] = 0;
  }
  for (std::uint32_t g = 0; g < kIpcDgCount; ++g)
    for (std::uint32_t q = 0; q < kDgQueues; ++q) e.dg_outstanding[g][q] = 0;
  load_pools(e);
  rows_launch(e);
  runs_launch(e);
  for (std::uint32_t g = 0; g < kIpcDgCount; ++g) link_group(e, g);
  background_launch(e);
}

KALVO_DEVICE bool engine_serve(bool accept) {
  EngineState& e = g_engine;
  if (e.page == nullptr) return false;
  bool busy = false;
#if defined(__CUDACC__)
  for (std::uint32_t i = 0; i < kPdQueueCount; ++i)
    if (e.pd_queues[i].in_flight != 0) busy |= reap(e, i);
#else
  for_busy_pairs([&](std::uint32_t i) {
    if (e.pd_queues[i].in_flight != 0) busy |= reap(e, i);
  });
#endif
  retry_reads(e);
  retry_stalled(e);
  start_deferred(e);
  start_command_rows(e);
  if (accept) {
    busy |= background_step(e);
    for (std::uint32_t g = 0; g < kIpcDgCount; ++g)
      if (e.groups[g].active)
        for (std::uint32_t q = 0; q < kDgQueues; ++q) busy |= take_commands(e, g, q);
    start_command_rows(e);
  }
  retry_runs(e);
  busy |= ring_members(e);
  return busy;
}

KALVO_DEVICE void engine_check_deadlines(std::uint64_t now_ns) {
  EngineState& e = g_engine;
  // Member commands of background rows count too: they have no raid command
  // behind them, and a member that never answers them must fail as well, or
  // the grid's drain before it ends would wait for ever.
  if (e.page == nullptr || e.member_free_count == kMemberSlots) return;
  std::uint32_t late = 0;  // PD instances with a command past its deadline
  for (std::uint32_t s = 0; s < kMemberSlots; ++s) {
    const MemberCmd& m = e.member[s];
    if (m.raid != kNoSlot && m.deadline_ns < now_ns) late |= 1u << (m.pd_queue / kPdQueues);
  }
  if (late != 0) {
    for (std::uint32_t inst = 0; inst < kIpcPdCount; ++inst)
      if (late & (1u << inst)) fail_member(e, inst);
    // A drive that never answered may still carry its commands out (one that
    // hung and recovers): they keep their pages, the caller's and the
    // engine's, until the host has stopped its controller; whatever waits on
    // them waits that long.
    for (std::uint32_t s = 0; s < kMemberSlots; ++s) {
      MemberCmd& m = e.member[s];
      if (m.raid != kNoSlot && (late & (1u << (m.pd_queue / kPdQueues)))) m.deadline_ns = ~std::uint64_t{0};
    }
    e.held_members |= late;
  }
  const std::uint32_t stopped = e.held_members & load_shared(&e.page->pd_stopped);
  if (stopped == 0) return;
  e.held_members &= ~stopped;
  // Every command on a stopped member ends: the member is not used again in this launch.
  for (std::uint32_t s = 0; s < kMemberSlots; ++s) {
    const MemberCmd& m = e.member[s];
    if (m.raid != kNoSlot && (stopped & (1u << (m.pd_queue / kPdQueues)))) end_member(e, s, nvme::kInternalError);
  }
  ring_members(e);
}

KALVO_DEVICE bool engine_busy() { return g_engine.in_flight != 0 || rows_busy(g_engine); }

#if defined(__CUDACC__)
__device__ std::uint64_t device_now_ns() {
  std::uint64_t t;
  asm volatile("mov.u64 %0, %%globaltimer;" : "=l"(t));
  return t;
}
__device__ std::uint64_t deadline_now_ns() { return device_now_ns(); }
#else
std::uint64_t device_now_ns() { return platform::gpu::device_clock_ns(); }
std::uint64_t deadline_now_ns() { return platform::gpu::real_clock_ns(); }
#endif

}  // namespace kalvo::kernels

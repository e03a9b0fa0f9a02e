// A drive group's state: derived from its members by the rules of
// dg_state_rules.h, announced as an event when it changes, and staged in the
// group's IPCPage entry for the next launch of the GPU kernels.
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/enum_text.h"
#include "common/event_catalogue.h"
#include "common/event_db.h"
#include "drives/consistency_checks.h"
#include "drives/dg_state_rules.h"
#include "drives/drive_group.h"
#include "drives/physical_drive.h"
#include "gpu/ipc_page_access.h"

namespace kalvo {

namespace {

// A state without an event code is passed over silently, and so is every change while no event
// database exists.
void add_state_event(int dg_id, kvapi::DriveGroupState new_state, kvapi::DriveGroupState old_state) {
  const std::int64_t code = dg_state_event_code(new_state);
  if (code < 0) return;
  auto events = get_event_db();
  if (!events) return;
  events->add_event(static_cast<std::uint64_t>(code),
                    {{"dg_id", std::to_string(dg_id)}, {"st_old", dg_state_text(old_state)}});
}

// Packs a member into the byte-sized fields of the page entry. Instance and state are narrowed to
// eight bits, so they must fit. Fields not set here stay zero.
DGMember member_record(KalvoPhysicalDrive& pd) {
  DGMember m{};
  m.pd_inst = static_cast<std::uint8_t>(pd.instance());
  m.pd_state = static_cast<std::uint8_t>(pd.state());
  m.pd_type = ipc::member_type(static_cast<std::uint8_t>(pd.pd_type()), pd.get_type_flag(), pd.force_kmem());
  m.geometry = ipc::member_geometry(static_cast<unsigned>(pd.queue_len()), static_cast<unsigned>(pd.lba_shift()));
  m.nsid = pd.get_nsid();
  return m;
}

}  // namespace

// The rules may change the flags as well as the state, and both are kept. A failure thus marks the
// group inconsistent, and the next derivation fails too, even if the members have recovered.
kvapi::DriveGroupState KalvoDriveGroup::derive_state() {
  restart_mark = false;
  std::vector<MemberCondition> conditions;
  conditions.reserve(members.size());
  for (const auto& pd : members) {
    conditions.push_back({pd->state(), (pd->flags() & kvapi::PDF_DEGRADED) != 0});
  }
  const DerivedDgState derived = derive_dg_state(id, mode, flags, parity_count, conditions);
  flags = derived.flags;
  if (derived.state != state) {
    // Written before state is overwritten, since the event carries the old value.
    add_state_event(id, derived.state, state);
    state = derived.state;
  }
  return state;
}

void KalvoDriveGroup::update_state() {
  const kvapi::DriveGroupState s = derive_state();
  // An inactive group is staged with its mode and size only. Its members are not written, and the
  // usability check at the end is skipped.
  if (!dg_state_is_active(s)) {
    ipc::stage_inactive_dg(*ipc_page, id, static_cast<std::uint16_t>(mode), size);
    return;
  }
  ipc::StagedDG staged;
  staged.mode = static_cast<std::uint16_t>(mode);
  staged.state = static_cast<std::uint16_t>(s);
  staged.size = size;
  staged.progress = progress;
  staged.zero_init = (flags & kvapi::DGF_ZERO_INIT) != 0;
  staged.rebuild_speed = static_cast<std::uint8_t>(rebuild_speed);
  // Only in these two states can a running consistency check take over the entry. Its position
  // then replaces the group's own progress, so the kernels continue the check from there.
  if (s == kvapi::DGS_OPTIMAL || s == kvapi::DGS_PARTIALLY_DEGRADED) {
    if (auto checks = consistency_checks()) {
      if (const std::optional<RunningCheck> check = checks->running_check(id)) {
        staged.cc_policy = check->policy;
        staged.progress = check->position;
      }
    }
  }
  // One record per member in list order, so the index in the entry stays the member's place in the
  // group.
  std::vector<DGMember> records;
  records.reserve(members.size());
  for (const auto& pd : members) records.push_back(member_record(*pd));
  staged.members = records;
  if (!ipc::stage_active_dg(*ipc_page, id, staged)) {
    spdlog::error("DG{}: {} members do not fit the staged entry", id, members.size());
    return;
  }
  // A member that is out now must be rebuilt when it comes back.
  for (const auto& pd : members) pd->check_member_usable();
}

}  // namespace kalvo

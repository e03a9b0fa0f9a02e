// The end of a drive group's initialisation, resynchronisation or rebuild, and
// the member-list changes that replace a failed member. Members are matched by
// guid, never by object identity.
#include <algorithm>

#include "drives/consistency_checks.h"
#include "drives/drive_group.h"
#include "drives/physical_drive.h"

namespace kalvo {

namespace {

// Returns -1 when no member has this guid. Callers turn that into their own error before using it
// as an index.
int position_of(const PhysicalDriveList& members, const KalvoPhysicalDrive& pd) {
  auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m->guid() == pd.guid(); });
  return it == members.end() ? -1 : static_cast<int>(it - members.begin());
}

}  // namespace

// Progress is kept while restart_mark is set. derive_state() clears that mark, so calling it first
// would lose the position.
void KalvoDriveGroup::finish_recovery() {
  if (!restart_mark) progress = kNoProgress;
  flags &= ~static_cast<std::uint32_t>(kvapi::DGF_INIT | kvapi::DGF_RESYNC | kvapi::DGF_ZERO_INIT);
  for (const auto& pd : members) {
    if (pd->state() == kvapi::PDS_REBUILD) pd->finish_rebuild();
  }
  // The checks object may not exist, in which case there is no recorded error to clear.
  if (auto checks = consistency_checks()) checks->clear_dg_cc_error(id);
}

void KalvoDriveGroup::insert_pd(const std::shared_ptr<KalvoPhysicalDrive>& pd, int position) {
  pd->join_dg(id, true);
  pd->reset();
  // Out-of-range positions are clamped: 7 in a list of three appends at 3, and -1 inserts at the
  // front.
  const int at = std::clamp(position, 0, static_cast<int>(members.size()));
  members.insert(members.begin() + at, pd);
}

// Returns the place that became free, which insert_pd() accepts as its position. A drive that is
// no member gives -2 and changes nothing.
int KalvoDriveGroup::remove_pd(const std::shared_ptr<KalvoPhysicalDrive>& pd) {
  const int position = position_of(members, *pd);
  if (position < 0) return -2;
  pd->leave_dg();
  members.erase(members.begin() + position);
  return position;
}

int KalvoDriveGroup::replace_pd(const std::shared_ptr<KalvoPhysicalDrive>& old,
                                const std::shared_ptr<KalvoPhysicalDrive>& replacement) {
  const int position = position_of(members, *old);
  if (position < 0) return -2;
  replacement->join_dg(id, true);
  const int reset_result = replacement->reset();
  // The old member leaves only after the replacement has joined and reset. On failure the list is
  // therefore unchanged. The caller runs update_state() afterwards.
  if (reset_result != 0) {
    replacement->leave_dg();
    return reset_result;
  }
  old->leave_dg();
  members[static_cast<std::size_t>(position)] = replacement;
  return 0;
}

}  // namespace kalvo

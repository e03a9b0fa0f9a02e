/*
 * Derives a drive group's state and flags from the condition of its members, without touching the
 * group itself. A scan chosen by the mode walks the members and finds how much redundancy is left,
 * then the group's flags turn that into the final state: rescue, initialisation and
 * resynchronisation each have their own. The result carries flags too, because a failure is
 * recorded in them and decides later derivations. The caller must therefore store both. Member
 * order matters for RAID10, where position decides which drives mirror each other.
 */
#include "drives/dg_state_rules.h"

#include <spdlog/spdlog.h>

#include "gpu/kernels/raid_layout.h"

namespace kalvo {

using kvapi::DriveGroupState;

namespace {

// Work on the whole group that makes no sense after a failure. These flags are dropped when the
// group is marked inconsistent.
constexpr std::uint32_t kDropOnFailure = kvapi::DGF_INIT | kvapi::DGF_RESYNC | kvapi::DGF_ZERO_INIT;

bool online(const MemberCondition& m) { return m.state == kvapi::PDS_ONLINE; }
bool rebuilding(const MemberCondition& m) { return m.state == kvapi::PDS_REBUILD; }

// What one scan of the members found.
struct Scan {
  DriveGroupState state = kvapi::DGS_OPTIMAL;
  // Redundancy remains despite the loss. It is read only when the state is degraded, so a scan may
  // set it in other states without effect.
  bool partial = false;
  // Copies remain that can be brought into agreement. Only the mirror modes set it.
  bool resync_possible = false;
};

struct Rules {
  std::uint32_t flags;
  bool rescue;
  bool init() const { return (flags & kvapi::DGF_INIT) != 0; }
  bool resync() const { return (flags & kvapi::DGF_RESYNC) != 0; }
};

// Recovery is sticky: once one member is rebuilding, another member that is out does not turn the
// result back into degraded.
DriveGroupState recovery_or_degraded(bool rebuilding_now, DriveGroupState s) {
  return rebuilding_now || s == kvapi::DGS_RECOVERY ? kvapi::DGS_RECOVERY : kvapi::DGS_DEGRADED;
}

// No member can be spared. A stale one fails the group and ends the scan, while one that is merely
// out leaves it offline and scanning goes on. Members [out, stale] therefore give FAILED.
Scan scan_raid0(const Rules& r, std::span<const MemberCondition> members) {
  Scan scan;
  for (const MemberCondition& m : members) {
    if (online(m)) continue;
    if (r.rescue) {
      if (!rebuilding(m)) scan.state = kvapi::DGS_OFFLINE;
      continue;
    }
    if (m.stale) {
      scan.state = kvapi::DGS_FAILED;
      break;
    }
    scan.state = kvapi::DGS_OFFLINE;
  }
  return scan;
}

Scan scan_raid1(const Rules& r, std::span<const MemberCondition> members) {
  Scan scan;
  const int n = static_cast<int>(members.size());
  // o counts online members, c those online or rebuilding, d the stale ones, and e those that
  // cannot serve data now. Outside rescue a rebuilding member counts in e too.
  int o = 0, c = 0, d = 0, e = 0;
  for (const MemberCondition& m : members) {
    if (online(m)) {
      if (++c >= 2) scan.resync_possible = true;
      // Two online copies mean that redundancy is left. Three members with one out end as degraded
      // with partial set, while two members with one out leave partial unset.
      if (++o >= 2) scan.partial = scan.resync_possible = true;
      continue;
    }
    if (rebuilding(m) && ++c >= 2) scan.resync_possible = true;
    if (!r.rescue && m.stale) {
      ++d;
      if (r.init()) {
        scan.state = kvapi::DGS_FAILED;
        return scan;
      }
    }
    if (scan.state == kvapi::DGS_OFFLINE || !r.rescue || !rebuilding(m)) {
      ++e;
      if (r.init()) {
        scan.state = kvapi::DGS_OFFLINE;
        // Scanning goes on after OFFLINE during initialisation, because a stale member further on
        // must still turn the result into FAILED.
        continue;
      }
    }
    // Checked before e, so a group whose members are all stale is failed and not just offline.
    if (d == n) {
      scan.state = kvapi::DGS_FAILED;
      return scan;
    }
    if (e == n) {
      scan.state = kvapi::DGS_OFFLINE;
      return scan;
    }
    scan.state = recovery_or_degraded(rebuilding(m), scan.state);
  }
  return scan;
}

Scan scan_parity(const Rules& r, int parity, std::span<const MemberCondition> members) {
  Scan scan;
  scan.partial = true;
  const int n = static_cast<int>(members.size());
  // a counts down the members still online, d counts the stale ones, and e those that cannot serve
  // data now.
  int a = n, d = 0, e = 0;
  // Until parity has been written or checked it cannot replace a missing member, so during either
  // operation a single loss is already too much.
  const bool rebuilding_whole = r.init() || r.resync();
  for (const MemberCondition& m : members) {
    if (online(m)) continue;
    --a;
    if (!r.rescue && m.stale) {
      ++d;
      if (rebuilding_whole) {
        scan.state = kvapi::DGS_FAILED;
        return scan;
      }
    }
    if (scan.state == kvapi::DGS_OFFLINE || !r.rescue || !rebuilding(m)) {
      ++e;
      if (rebuilding_whole) {
        scan.state = kvapi::DGS_OFFLINE;
        continue;
      }
    }
    // True while more members are online than the data needs. RAID6 with five members stays
    // partial after one loss, as 4 > 3, but not after two. RAID5 with three loses it at the first,
    // as 2 > 2 is false.
    scan.partial = scan.partial && a > n - parity;
    // As many members as there are parity blocks may be lost. In RAID6 the third stale member
    // fails the group.
    if (d > parity) {
      scan.state = kvapi::DGS_FAILED;
      return scan;
    }
    if (e > parity) {
      scan.state = kvapi::DGS_OFFLINE;
      return scan;
    }
    scan.state = recovery_or_degraded(rebuilding(m), scan.state);
  }
  return scan;
}

// Both members of a mirror pair are out: the pair decides the group.
DriveGroupState pair_lost(const MemberCondition& a, const MemberCondition& b) {
  // If one of the two is not stale, its data is still good and the pair can return with it, so the
  // group is only offline.
  return a.stale && b.stale ? kvapi::DGS_FAILED : kvapi::DGS_OFFLINE;
}

Scan scan_raid10(const Rules& r, std::span<const MemberCondition> members) {
  Scan scan;
  // The pairs are the mirror sets of the on-drive layout: a pair with both
  // members out is a set with no copy left.
  const kernels::layout::Geometry g =
      kernels::layout::geometry(kernels::layout::kModeRaid10, static_cast<std::uint32_t>(members.size()));
  for (std::uint32_t set = 0; set < g.sets; ++set) {
    // Copy 0 and copy 1 of the same mirror set. Losses in different sets do not add up, so the
    // position of a loss counts and not the number.
    const MemberCondition& a = members[kernels::layout::member_position(g, set, 0)];
    const MemberCondition& b = members[kernels::layout::member_position(g, set, 1)];
    if (r.init()) {
      // Data was never fully mirrored during initialisation, so one stale member is enough to fail
      // the group even if its partner is online.
      if (a.stale || b.stale) {
        scan.state = kvapi::DGS_FAILED;
        return scan;
      }
      if (scan.state == kvapi::DGS_OFFLINE || !online(a) || !online(b)) {
        scan.state = kvapi::DGS_OFFLINE;
        continue;
      }
    }
    if (online(a) && online(b)) {
      // One intact pair is enough to set both. Four members with one out therefore end as
      // partially degraded, but with one out in each pair they end as degraded.
      scan.partial = scan.resync_possible = true;
    } else if (online(a)) {
      if (rebuilding(b) || scan.state == kvapi::DGS_RECOVERY) {
        scan.state = kvapi::DGS_RECOVERY;
        scan.resync_possible = true;
      } else {
        scan.state = kvapi::DGS_DEGRADED;
      }
    } else if (r.rescue && !rebuilding(a)) {
      if (online(b)) {
        if (scan.state == kvapi::DGS_RECOVERY) {
          scan.resync_possible = true;
        } else {
          scan.state = kvapi::DGS_DEGRADED;
        }
      } else if (rebuilding(b)) {
        scan.state = pair_lost(a, b);
        return scan;
      } else {
        scan.state = kvapi::DGS_OFFLINE;
      }
    } else if (online(b)) {
      if (rebuilding(a) || scan.state == kvapi::DGS_RECOVERY) {
        scan.state = kvapi::DGS_RECOVERY;
        scan.resync_possible = true;
      } else {
        scan.state = kvapi::DGS_DEGRADED;
      }
    } else {
      // Outside rescue no copy of this set can be read, so the remaining sets cannot improve the
      // result and the scan ends.
      scan.state = pair_lost(a, b);
      return scan;
    }
  }
  return scan;
}

Scan scan_members(const Rules& r, kvapi::DriveGroupMode mode, int parity, std::span<const MemberCondition> members) {
  // A group without members has nothing missing and counts as optimal. An unknown mode gives the
  // same result.
  if (members.empty()) return {};
  Scan scan;
  switch (mode) {
    case kvapi::DGM_RAID0:
      // Returned directly, since RAID0 has no redundancy and never becomes partially degraded.
      return scan_raid0(r, members);
    case kvapi::DGM_RAID1:
      scan = scan_raid1(r, members);
      break;
    case kvapi::DGM_RAID5:
    case kvapi::DGM_RAID6:
      scan = scan_parity(r, parity, members);
      break;
    case kvapi::DGM_RAID10:
      scan = scan_raid10(r, members);
      break;
    default:
      return {};
  }
  if (scan.state == kvapi::DGS_DEGRADED && scan.partial) scan.state = kvapi::DGS_PARTIALLY_DEGRADED;
  return scan;
}

}  // namespace

DerivedDgState derive_dg_state(int dg_id, kvapi::DriveGroupMode mode, std::uint32_t flags, int parity_count,
                               std::span<const MemberCondition> members) {
  const Rules rules{flags, (flags & kvapi::DGF_RESCUE) != 0};
  // An inconsistent group stays failed whatever its members look like now. Only the rescue flag
  // lets it get as far as the scan.
  if ((flags & kvapi::DGF_INCONSISTENT) != 0 && !rules.rescue) return {kvapi::DGS_FAILED, flags};

  const Scan scan = scan_members(rules, mode, parity_count, members);
  DriveGroupState s = scan.state;
  if (rules.rescue) s = s == kvapi::DGS_OFFLINE ? kvapi::DGS_FAILED : kvapi::DGS_RESCUE;
  // Initialisation shows only on an otherwise optimal group, so a lost member is never hidden
  // behind it.
  if (rules.init() && s == kvapi::DGS_OPTIMAL) s = kvapi::DGS_INIT;

  // Changes the flags that are returned. A group failing with DGF_INIT set comes back with
  // DGF_INCONSISTENT in its place.
  auto fail = [&] {
    s = kvapi::DGS_FAILED;
    flags = (flags & ~kDropOnFailure) | kvapi::DGF_INCONSISTENT;
  };
  if (s == kvapi::DGS_FAILED) {
    fail();
  } else if (rules.resync() && s != kvapi::DGS_OFFLINE && s != kvapi::DGS_RESCUE) {
    if (mode == kvapi::DGM_RAID5 || mode == kvapi::DGM_RAID6) {
      // For a parity group, optimal means that every member is online, which resynchronising its
      // parity needs.
      if (s == kvapi::DGS_OPTIMAL) {
        s = kvapi::DGS_RESYNC;
      } else {
        fail();
      }
    } else if (scan.resync_possible) {
      s = kvapi::DGS_RESYNC;
    } else if (s == kvapi::DGS_DEGRADED) {
      // The mirror has no second copy to compare with, so there is nothing to resynchronise. The
      // flag is dropped and the group stays degraded.
      flags &= ~static_cast<std::uint32_t>(kvapi::DGF_RESYNC);
    } else {
      spdlog::error("Unexpected DG{} state: {}", dg_id, static_cast<int>(s));
    }
  }
  return {s, flags};
}

}  // namespace kalvo

/*
 * Checks derive_dg_state against expected results held as data, with no drive objects. Members are
 * spelled as a string, one letter each, which members_of turns into the conditions the rules take,
 * and parity_of supplies the parity count for the mode. The table fixes state and flags for chosen
 * situations. The RAID10 test instead computes its expectation from the layout used by the
 * kernels, so that the two cannot drift apart unnoticed, and the last test also looks at the log.
 */
#include "drives/dg_state_rules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/kernels/raid_layout.h"
#include "log_capture.h"

namespace kalvo {
namespace {

using kvapi::DriveGroupMode;
using kvapi::DriveGroupState;

// One letter per member: O online; F failed; f failed and stale; M missing;
// m missing and stale; R rebuilding and stale (as a member being rebuilt is);
// r rebuilding, not stale.
std::vector<MemberCondition> members_of(const std::string& letters) {
  // The position of a letter is the member's position in the group, which matters for RAID10,
  // where it decides the mirror partner.
  std::vector<MemberCondition> out;
  for (char ch : letters) {
    switch (ch) {
      case 'O': out.push_back({kvapi::PDS_ONLINE, false}); break;
      case 'F': out.push_back({kvapi::PDS_FAILED, false}); break;
      case 'f': out.push_back({kvapi::PDS_FAILED, true}); break;
      case 'M': out.push_back({kvapi::PDS_MISSING, false}); break;
      case 'm': out.push_back({kvapi::PDS_MISSING, true}); break;
      case 'R': out.push_back({kvapi::PDS_REBUILD, true}); break;
      case 'r': out.push_back({kvapi::PDS_REBUILD, false}); break;
      // The failure is recorded but the loop goes on, so a mistyped letter also leaves the list
      // one member short and can make the row's own expectations fail.
      default: ADD_FAILURE() << "bad member letter " << ch;
    }
  }
  return out;
}

// The mirrored and striped modes get 0, the same value the two tests below pass directly for
// RAID10 and RAID0.
int parity_of(DriveGroupMode mode) {
  return mode == kvapi::DGM_RAID6 ? 2 : mode == kvapi::DGM_RAID5 ? 1 : 0;
}

// One row: the inputs of a derivation and what must come out. `flags_after` is the complete flag
// word and not just what changed, so a row also fails when an unrelated flag is lost.
struct Case {
  DriveGroupMode mode;
  std::uint32_t flags;
  const char* members;
  DriveGroupState state;
  std::uint32_t flags_after;
};

// Held as uint32_t because or-ing two plain enumerators gives an int; this way the combinations
// have the type of DerivedDgState::flags and compare with it without mixing signed and unsigned.
constexpr std::uint32_t kFlagInit = kvapi::DGF_INIT;
constexpr std::uint32_t kFlagResync = kvapi::DGF_RESYNC;
constexpr std::uint32_t kFlagRescue = kvapi::DGF_RESCUE;
constexpr std::uint32_t kFlagBad = kvapi::DGF_INCONSISTENT;
constexpr std::uint32_t kFlagZero = kvapi::DGF_ZERO_INIT;
constexpr std::uint32_t kFlagSkip = kvapi::DGF_SKIP_HEAD_STRIPE;

// Many rows are meant to be read in pairs that differ in one thing. RAID5 "OFFO" is offline with
// its flags untouched, while "OffO", the same two members but stale, is failed and gains kFlagBad.
// One lost member leaves RAID5 degraded, but offline while kFlagInit or kFlagResync is set. RAID1
// "OF" under kFlagResync differs again: it runs degraded and drops the flag. kFlagSkip survives
// even a failure.
TEST(DgStateRules, Table) {
  const Case cases[] = {
      // RAID5 of 4
      {kvapi::DGM_RAID5, 0, "OOOO", kvapi::DGS_OPTIMAL, 0},
      {kvapi::DGM_RAID5, 0, "OFOO", kvapi::DGS_DEGRADED, 0},
      {kvapi::DGM_RAID5, 0, "OROO", kvapi::DGS_RECOVERY, 0},
      {kvapi::DGM_RAID5, 0, "OFFO", kvapi::DGS_OFFLINE, 0},
      {kvapi::DGM_RAID5, kFlagSkip, "OffO", kvapi::DGS_FAILED, kFlagSkip | kFlagBad},
      {kvapi::DGM_RAID5, kFlagInit | kFlagSkip, "OFOO", kvapi::DGS_OFFLINE, kFlagInit | kFlagSkip},
      {kvapi::DGM_RAID5, kFlagInit | kFlagZero, "OOOO", kvapi::DGS_INIT, kFlagInit | kFlagZero},
      {kvapi::DGM_RAID5, kFlagInit | kFlagZero, "OfOO", kvapi::DGS_FAILED, kFlagBad},
      {kvapi::DGM_RAID5, kFlagResync, "OOOO", kvapi::DGS_RESYNC, kFlagResync},
      {kvapi::DGM_RAID5, kFlagResync, "OFOO", kvapi::DGS_OFFLINE, kFlagResync},
      // RAID6 of 5
      {kvapi::DGM_RAID6, 0, "OOMOO", kvapi::DGS_PARTIALLY_DEGRADED, 0},
      {kvapi::DGM_RAID6, 0, "OMOMO", kvapi::DGS_DEGRADED, 0},
      {kvapi::DGM_RAID6, 0, "OMOOR", kvapi::DGS_RECOVERY, 0},
      {kvapi::DGM_RAID6, 0, "MMOMO", kvapi::DGS_OFFLINE, 0},
      // RAID1
      {kvapi::DGM_RAID1, 0, "OFO", kvapi::DGS_PARTIALLY_DEGRADED, 0},
      {kvapi::DGM_RAID1, 0, "OF", kvapi::DGS_DEGRADED, 0},
      {kvapi::DGM_RAID1, 0, "OR", kvapi::DGS_RECOVERY, 0},
      {kvapi::DGM_RAID1, 0, "FF", kvapi::DGS_OFFLINE, 0},
      {kvapi::DGM_RAID1, 0, "ff", kvapi::DGS_FAILED, kFlagBad},
      {kvapi::DGM_RAID1, kFlagResync, "OO", kvapi::DGS_RESYNC, kFlagResync},
      {kvapi::DGM_RAID1, kFlagResync, "OF", kvapi::DGS_DEGRADED, 0},
      {kvapi::DGM_RAID1, kFlagResync, "Or", kvapi::DGS_RESYNC, kFlagResync},
      {kvapi::DGM_RAID1, kFlagInit, "OF", kvapi::DGS_OFFLINE, kFlagInit},
      {kvapi::DGM_RAID1, kFlagInit, "Of", kvapi::DGS_FAILED, kFlagBad},
      // RAID10 of 4: pairs 0-3 and 1-2
      {kvapi::DGM_RAID10, 0, "OOOO", kvapi::DGS_OPTIMAL, 0},
      {kvapi::DGM_RAID10, 0, "FFOO", kvapi::DGS_DEGRADED, 0},
      {kvapi::DGM_RAID10, 0, "FOOO", kvapi::DGS_PARTIALLY_DEGRADED, 0},
      {kvapi::DGM_RAID10, 0, "fOOf", kvapi::DGS_FAILED, kFlagBad},
      {kvapi::DGM_RAID10, 0, "FOOF", kvapi::DGS_OFFLINE, 0},
      {kvapi::DGM_RAID10, 0, "ROOO", kvapi::DGS_RECOVERY, 0},
      {kvapi::DGM_RAID10, kFlagInit, "OFOO", kvapi::DGS_OFFLINE, kFlagInit},
      {kvapi::DGM_RAID10, kFlagResync, "OOOO", kvapi::DGS_RESYNC, kFlagResync},
      // RAID0
      {kvapi::DGM_RAID0, 0, "OOOO", kvapi::DGS_OPTIMAL, 0},
      {kvapi::DGM_RAID0, 0, "OFOO", kvapi::DGS_OFFLINE, 0},
      {kvapi::DGM_RAID0, 0, "OfOO", kvapi::DGS_FAILED, kFlagBad},
      // rescue
      {kvapi::DGM_RAID5, kFlagRescue, "OOOO", kvapi::DGS_RESCUE, kFlagRescue},
      {kvapi::DGM_RAID5, kFlagRescue, "MMMM", kvapi::DGS_FAILED, kFlagRescue | kFlagBad},
      {kvapi::DGM_RAID0, kFlagRescue, "OOrO", kvapi::DGS_RESCUE, kFlagRescue},
      {kvapi::DGM_RAID1, kFlagRescue, "MM", kvapi::DGS_FAILED, kFlagRescue | kFlagBad},
      {kvapi::DGM_RAID10, kFlagRescue, "MMMM", kvapi::DGS_FAILED, kFlagRescue | kFlagBad},
      // an inconsistent group without rescue is failed whatever its members
      {kvapi::DGM_RAID5, kFlagBad | kFlagInit, "OOOO", kvapi::DGS_FAILED, kFlagBad | kFlagInit},
      {kvapi::DGM_RAID1, kFlagBad | kFlagRescue, "OO", kvapi::DGS_RESCUE, kFlagBad | kFlagRescue},
      // an empty member list stays optimal
      {kvapi::DGM_RAID5, 0, "", kvapi::DGS_OPTIMAL, 0},
      {kvapi::DGM_RAID5, kFlagInit, "", kvapi::DGS_INIT, kFlagInit},
  };
  // The expectations do not stop the loop, so one run reports all the wrong rows; mode, flags and
  // letters in the message identify the row, as the table has no names.
  for (const Case& c : cases) {
    const auto members = members_of(c.members);
    const DerivedDgState got = derive_dg_state(0, c.mode, c.flags, parity_of(c.mode), members);
    EXPECT_EQ(got.state, c.state) << "mode " << c.mode << " flags " << c.flags << " members " << c.members;
    EXPECT_EQ(got.flags, c.flags_after) << "mode " << c.mode << " flags " << c.flags << " members " << c.members;
  }
}

// The pairs the state judges are the layout's mirror sets: two members out
// take the group offline exactly when they hold both copies of one set, and
// leave it partially degraded while a set keeps both its copies.
TEST(DgStateRules, Raid10PairsAreTheLayoutsMirrorSets) {
  namespace layout = kernels::layout;
  // Tries each choice of two lost members. With 4 members, losing 0 and 1 touches both sets and
  // leaves none whole, hence degraded; a partially degraded result needs a third set, so it first
  // appears with 6 members.
  for (std::uint32_t n : {2u, 4u, 6u, 8u}) {
    const layout::Geometry g = layout::geometry(layout::kModeRaid10, n);
    for (std::uint32_t a = 0; a < n; ++a)
      for (std::uint32_t b = a + 1; b < n; ++b) {
        std::string letters(n, 'O');
        // Failed but not stale, so a lost set must give offline; stale members would give failed
        // instead.
        letters[a] = letters[b] = 'F';
        bool set_gone = false, set_whole = false;
        for (std::uint32_t set = 0; set < g.sets; ++set) {
          const std::uint32_t first = layout::member_position(g, set, 0);
          const std::uint32_t second = layout::member_position(g, set, 1);
          set_gone = set_gone || (letters[first] == 'F' && letters[second] == 'F');
          set_whole = set_whole || (letters[first] == 'O' && letters[second] == 'O');
        }
        const DerivedDgState got = derive_dg_state(0, kvapi::DGM_RAID10, 0, 0, members_of(letters));
        // The lost set has to be asked about first: with 6 members, losing both copies of one set
        // still leaves two others whole, and the group is offline all the same.
        EXPECT_EQ(got.state, set_gone    ? kvapi::DGS_OFFLINE
                             : set_whole ? kvapi::DGS_PARTIALLY_DEGRADED
                                         : kvapi::DGS_DEGRADED)
            << letters;
      }
  }
}

// RAID0 has nothing to resynchronise from, so the flag does not change the state. It is neither
// cleared nor ignored silently: it comes back as given and an error is logged under the group
// number passed in, here 3.
TEST(DgStateRules, ResyncWithoutACopyIsUnexpected) {
  // Must exist before the derivation runs, or the error line would not be captured.
  testing::LogCapture log;
  const auto members = members_of("OO");
  const DerivedDgState got = derive_dg_state(3, kvapi::DGM_RAID0, kFlagResync, 0, members);
  EXPECT_EQ(got.state, kvapi::DGS_OPTIMAL);
  EXPECT_EQ(got.flags, kFlagResync);
  EXPECT_TRUE(log.contains(spdlog::level::err, "Unexpected DG3 state: 2")) << log.dump();
}

}  // namespace
}  // namespace kalvo

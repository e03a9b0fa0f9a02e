#include "drives/dg_state_rules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"

namespace kalvo {
namespace {

using kvapi::DriveGroupMode;
using kvapi::DriveGroupState;

// One letter per member: O online; F failed; f failed and stale; M missing;
// m missing and stale; R rebuilding and stale (as a member being rebuilt is);
// r rebuilding, not stale.
std::vector<MemberCondition> members_of(const std::string& letters) {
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
      default: ADD_FAILURE() << "bad member letter " << ch;
    }
  }
  return out;
}

int parity_of(DriveGroupMode mode) {
  return mode == kvapi::DGM_RAID6 ? 2 : mode == kvapi::DGM_RAID5 ? 1 : 0;
}

struct Case {
  DriveGroupMode mode;
  std::uint32_t flags;
  const char* members;
  DriveGroupState state;
  std::uint32_t flags_after;
};

constexpr std::uint32_t kInit = kvapi::DGF_INIT;
constexpr std::uint32_t kResync = kvapi::DGF_RESYNC;
constexpr std::uint32_t kRescue = kvapi::DGF_RESCUE;
constexpr std::uint32_t kBad = kvapi::DGF_INCONSISTENT;
constexpr std::uint32_t kZero = kvapi::DGF_ZERO_INIT;
constexpr std::uint32_t kSkip = kvapi::DGF_SKIP_HEAD_STRIPE;

TEST(DgStateRules, Table) {
  const Case cases[] = {
      // RAID5 of 4
      {kvapi::DGM_RAID5, 0, "OOOO", kvapi::DGS_OPTIMAL, 0},
      {kvapi::DGM_RAID5, 0, "OFOO", kvapi::DGS_DEGRADED, 0},
      {kvapi::DGM_RAID5, 0, "OROO", kvapi::DGS_RECOVERY, 0},
      {kvapi::DGM_RAID5, 0, "OFFO", kvapi::DGS_OFFLINE, 0},
      {kvapi::DGM_RAID5, kSkip, "OffO", kvapi::DGS_FAILED, kSkip | kBad},
      {kvapi::DGM_RAID5, kInit | kSkip, "OFOO", kvapi::DGS_OFFLINE, kInit | kSkip},
      {kvapi::DGM_RAID5, kInit | kZero, "OOOO", kvapi::DGS_INIT, kInit | kZero},
      {kvapi::DGM_RAID5, kInit | kZero, "OfOO", kvapi::DGS_FAILED, kBad},
      {kvapi::DGM_RAID5, kResync, "OOOO", kvapi::DGS_RESYNC, kResync},
      {kvapi::DGM_RAID5, kResync, "OFOO", kvapi::DGS_OFFLINE, kResync},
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
      {kvapi::DGM_RAID1, 0, "ff", kvapi::DGS_FAILED, kBad},
      {kvapi::DGM_RAID1, kResync, "OO", kvapi::DGS_RESYNC, kResync},
      {kvapi::DGM_RAID1, kResync, "OF", kvapi::DGS_DEGRADED, 0},
      {kvapi::DGM_RAID1, kResync, "Or", kvapi::DGS_RESYNC, kResync},
      {kvapi::DGM_RAID1, kInit, "OF", kvapi::DGS_OFFLINE, kInit},
      {kvapi::DGM_RAID1, kInit, "Of", kvapi::DGS_FAILED, kBad},
      // RAID10 of 4: pairs 0-3 and 1-2
      {kvapi::DGM_RAID10, 0, "OOOO", kvapi::DGS_OPTIMAL, 0},
      {kvapi::DGM_RAID10, 0, "FFOO", kvapi::DGS_DEGRADED, 0},
      {kvapi::DGM_RAID10, 0, "FOOO", kvapi::DGS_PARTIALLY_DEGRADED, 0},
      {kvapi::DGM_RAID10, 0, "fOOf", kvapi::DGS_FAILED, kBad},
      {kvapi::DGM_RAID10, 0, "FOOF", kvapi::DGS_OFFLINE, 0},
      {kvapi::DGM_RAID10, 0, "ROOO", kvapi::DGS_RECOVERY, 0},
      {kvapi::DGM_RAID10, kInit, "OFOO", kvapi::DGS_OFFLINE, kInit},
      {kvapi::DGM_RAID10, kResync, "OOOO", kvapi::DGS_RESYNC, kResync},
      // RAID0
      {kvapi::DGM_RAID0, 0, "OOOO", kvapi::DGS_OPTIMAL, 0},
      {kvapi::DGM_RAID0, 0, "OFOO", kvapi::DGS_OFFLINE, 0},
      {kvapi::DGM_RAID0, 0, "OfOO", kvapi::DGS_FAILED, kBad},
      // rescue
      {kvapi::DGM_RAID5, kRescue, "OOOO", kvapi::DGS_RESCUE, kRescue},
      {kvapi::DGM_RAID5, kRescue, "MMMM", kvapi::DGS_FAILED, kRescue | kBad},
      {kvapi::DGM_RAID0, kRescue, "OOrO", kvapi::DGS_RESCUE, kRescue},
      {kvapi::DGM_RAID1, kRescue, "MM", kvapi::DGS_FAILED, kRescue | kBad},
      {kvapi::DGM_RAID10, kRescue, "MMMM", kvapi::DGS_FAILED, kRescue | kBad},
      // an inconsistent group without rescue is failed whatever its members
      {kvapi::DGM_RAID5, kBad | kInit, "OOOO", kvapi::DGS_FAILED, kBad | kInit},
      {kvapi::DGM_RAID1, kBad | kRescue, "OO", kvapi::DGS_RESCUE, kBad | kRescue},
      // an empty member list stays optimal
      {kvapi::DGM_RAID5, 0, "", kvapi::DGS_OPTIMAL, 0},
      {kvapi::DGM_RAID5, kInit, "", kvapi::DGS_INIT, kInit},
  };
  for (const Case& c : cases) {
    const auto members = members_of(c.members);
    const DerivedDgState got = derive_dg_state(0, c.mode, c.flags, parity_of(c.mode), members);
    EXPECT_EQ(got.state, c.state) << "mode " << c.mode << " flags " << c.flags << " members " << c.members;
    EXPECT_EQ(got.flags, c.flags_after) << "mode " << c.mode << " flags " << c.flags << " members " << c.members;
  }
}

TEST(DgStateRules, ResyncWithoutACopyIsUnexpected) {
  testing::LogCapture log;
  const auto members = members_of("OO");
  const DerivedDgState got = derive_dg_state(3, kvapi::DGM_RAID0, kResync, 0, members);
  EXPECT_EQ(got.state, kvapi::DGS_OPTIMAL);
  EXPECT_EQ(got.flags, kResync);
  EXPECT_TRUE(log.contains(spdlog::level::err, "Unexpected DG3 state: 2")) << log.dump();
}

}  // namespace
}  // namespace kalvo

/*
 * Checks how a drive turns its flags into a state and how markers, group membership, rebuild
 * progress, GPU reports and resets move it between states. The fixture supplies an event store and
 * an IPCPage, and the tests read the effects back from the drive's page slot, the stored events,
 * the LED counter and the log. A new drive starts in the unknown state, so tests usually call
 * update_state once before the step they examine. The returned result says whether the drive
 * entered or left the online set, which is a different question from whether its state changed.
 */
#include "drives/physical_drive.h"

#include <optional>

#include <gtest/gtest.h>

#include "drives/testing/drive_services.h"
#include "drives/testing/test_drive.h"
#include "gpu/ipc_page_access.h"
#include "log_capture.h"
#include "sysroot.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;
using kalvo::testing::test_drive_config;
using kalvo::testing::TestDrive;
using namespace kvapi;

// A drive on a fresh system root with an event store and an IPCPage.
class PhysicalDriveTest : public kalvo::testing::SysrootTest, protected kalvo::testing::DriveServices {
 protected:
  void SetUp() override { start_drive_services(sysroot_); }
  void TearDown() override { stop_drive_services(); }

  // Id 7 and slot 2 differ, so code that mixes them up writes to the wrong slot and fails. The
  // drive keeps a plain pointer to the fixture's page and therefore has to be gone before
  // TearDown; a local in the test body is.
  std::unique_ptr<TestDrive> drive(std::uint32_t flags = 0, std::int32_t instance = 2) {
    auto d = std::make_unique<TestDrive>(test_drive_config(7, "kalvo.fake:7", PDT_FAKE, flags), page_.get());
    d->set_instance(instance);
    return d;
  }

  std::vector<EventRow> events() { return kalvo::testing::stored_events(); }

  LogCapture log_;
};

// Rows combine the deciding flag with weaker ones to fix the order: disabled beats error, error
// beats degraded. PDF_USED picks the family, so an error means PDS_FAILED on a member but
// PDS_UNCONFIGURED_BAD on a free drive.
TEST_F(PhysicalDriveTest, StateFollowsTheFirstMatchingFlagRule) {
  struct Case {
    std::uint32_t flags;
    PhysicalDriveState state;
  } cases[] = {
      {PDF_DISABLED | PDF_USED | PDF_ERROR, PDS_OFFLINE},
      {PDF_USED | PDF_ERROR | PDF_DEGRADED, PDS_FAILED},
      {PDF_USED | PDF_DEGRADED, PDS_REBUILD},
      {PDF_USED | PDF_HOTSPARE, PDS_ONLINE},
      {PDF_ERROR | PDF_HOTSPARE, PDS_UNCONFIGURED_BAD},
      {PDF_HOTSPARE, PDS_HOTSPARE},
      {PDF_DEGRADED | PDF_VWC_OFF, PDS_UNCONFIGURED_GOOD},
      {0, PDS_UNCONFIGURED_GOOD},
  };
  for (const Case& c : cases) {
    auto d = drive(c.flags);
    d->update_state(kPdDerive);
    EXPECT_EQ(d->state(), c.state) << "flags " << c.flags;
  }
}

// A rebuilding member still belongs to the online set. Going from online to degraded is therefore
// a plain change, while an error leaves the set.
TEST_F(PhysicalDriveTest, ResultTellsEntryIntoAndExitFromTheOnlineSet) {
  struct Case {
    std::uint32_t from, to;
    int result;
  } cases[] = {
      {PDF_USED, PDF_USED | PDF_DEGRADED, kPdStateChanged},
      {PDF_USED, PDF_USED | PDF_ERROR, kPdStateLeftOnline},
      {0, PDF_USED, kPdStateEnteredOnline},
      {0, PDF_HOTSPARE, kPdStateChanged},
      {PDF_USED, PDF_USED | PDF_HOTSPARE, kPdStateUnchanged},
  };
  for (const Case& c : cases) {
    auto d = drive(c.from);
    // Brings the drive into the starting state first; otherwise the result below would describe
    // the step from unknown.
    d->update_state(kPdDerive);
    d->set_flags(c.to);
    EXPECT_EQ(d->update_state(kPdDerive), c.result) << c.from << " -> " << c.to;
  }
}

TEST_F(PhysicalDriveTest, ChangesWriteTheSlotsLightTheLedAndAddTheEvent) {
  auto d = drive();
  // Even a drive without flags reports a change here, because it comes from PDS_UNKNOWN, as the
  // event's st_old confirms.
  ASSERT_EQ(d->update_state(kPdDerive), kPdStateChanged);
  EXPECT_EQ(ipc::pd_state(*page_, 2), PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(ipc::rebuild_pos(*page_, 2), kNoRebuild);
  EXPECT_EQ(d->led_updates, 1);
  auto rows = events();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].event_type, 10006);
  EXPECT_EQ(rows[0].keys["pd_id"], "7");
  EXPECT_EQ(rows[0].keys["st_old"], pd_state_text(PDS_UNKNOWN));

  // Unchanged: the slots are written again, nothing else happens.
  ipc::write_pd_slot(*page_, 2, 0, 0);
  // The slot was zeroed just before, so finding the state there again proves that it was
  // rewritten.
  EXPECT_EQ(d->update_state(kPdDerive), kPdStateUnchanged);
  EXPECT_EQ(ipc::pd_state(*page_, 2), PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(d->led_updates, 1);
  EXPECT_EQ(events().size(), 1u);

  // The hot spare state has no event: nothing is stored.
  d->set_flags(PDF_HOTSPARE);
  // A state without an event still counts as a change; the gap only shows in the log.
  EXPECT_EQ(d->update_state(kPdDerive), kPdStateChanged);
  EXPECT_EQ(events().size(), 1u);
  EXPECT_TRUE(log_.contains("not found"));
}

TEST_F(PhysicalDriveTest, DriveWithoutInstanceLeavesTheIpcPageAlone) {
  auto d = drive(0, -1);
  // 42 marks slot 0, so treating the instance -1 as 0 would be noticed; the loop below checks that
  // the other slots stay 0.
  ipc::write_pd_slot(*page_, 0, 42, 42);
  EXPECT_EQ(d->update_state(kPdDerive), kPdStateChanged);
  for (int i = 0; i < kIpcPdCount; ++i) EXPECT_EQ(ipc::pd_state(*page_, i), i == 0 ? 42 : 0);
}

TEST_F(PhysicalDriveTest, MissingIsStickyUntilRederived) {
  auto d = drive();
  d->update_state(kPdForceMissing);
  EXPECT_EQ(d->set_marker(PDM_OFFLINE), kPdStateUnchanged);
  EXPECT_EQ(d->join_dg(1, false), kPdStateUnchanged);
  EXPECT_EQ(d->leave_dg(), kPdStateUnchanged);
  EXPECT_EQ(d->finish_rebuild(), kPdStateUnchanged);
  EXPECT_EQ(d->state(), PDS_MISSING);
  // The flags were still updated while the drive was missing. The offline marker set above takes
  // effect only now, which is why the state becomes offline and not unconfigured good.
  EXPECT_EQ(d->update_state(kPdRederive), kPdStateChanged);
  EXPECT_EQ(d->state(), PDS_OFFLINE);
}

TEST_F(PhysicalDriveTest, MarkersRefuseWhatIsInEffectAndUnknownOnes) {
  auto d = drive(PDF_USED);
  d->update_state(kPdDerive);
  // An online member counts as both online and good already, so either marker is refused with -1;
  // -2 is kept for values that are no marker.
  EXPECT_EQ(d->set_marker(PDM_ONLINE), -1);
  EXPECT_EQ(d->set_marker(PDM_GOOD), -1);
  EXPECT_EQ(d->set_marker(static_cast<PhysicalDriveMarker>(5)), -2);
  EXPECT_EQ(d->set_marker(PDM_OFFLINE), kPdStateLeftOnline);
  EXPECT_EQ(d->set_marker(PDM_OFFLINE), -1);
  EXPECT_EQ(d->set_marker(PDM_ONLINE), kPdStateEnteredOnline);

  // Marked bad while online, a member comes back rebuilding from 0.
  EXPECT_EQ(d->set_marker(PDM_BAD), kPdStateLeftOnline);
  EXPECT_EQ(d->state(), PDS_FAILED);
  EXPECT_EQ(d->set_marker(PDM_GOOD), kPdStateEnteredOnline);
  EXPECT_EQ(d->state(), PDS_REBUILD);
  EXPECT_EQ(d->rebuild_pos(), 0u);
}

TEST_F(PhysicalDriveTest, MembershipAndRebuildBookkeeping) {
  auto d = drive();
  d->update_state(kPdDerive);
  // The second argument asks for a rebuild, so the new member starts at position 0 instead of
  // going straight to online.
  EXPECT_EQ(d->join_dg(2, true), kPdStateEnteredOnline);
  EXPECT_EQ(d->state(), PDS_REBUILD);
  EXPECT_EQ(d->dg_id(), 2);
  EXPECT_EQ(d->rebuild_pos(), 0u);

  d->update_rebuild_progress(4096);
  EXPECT_EQ(d->rebuild_pos(), 4096u);
  EXPECT_EQ(ipc::rebuild_pos(*page_, 2), 4096u);
  // A walk restarted lower for a second member joining the rebuild leaves
  // this one's position where it was.
  d->update_rebuild_progress(0);
  EXPECT_EQ(d->rebuild_pos(), 4096u);
  EXPECT_EQ(ipc::rebuild_pos(*page_, 2), 4096u);
  // Rebuild and online both lie in the online set, so finishing is a change and not an entry.
  EXPECT_EQ(d->finish_rebuild(), kPdStateChanged);
  EXPECT_EQ(d->state(), PDS_ONLINE);
  EXPECT_EQ(ipc::rebuild_pos(*page_, 2), kNoRebuild);

  // Progress arriving after the end is refused and logged; accepting it would give an online
  // member a rebuild position again.
  d->update_rebuild_progress(8);
  EXPECT_EQ(d->rebuild_pos(), kNoRebuild);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Update rebuild progress on PD state: "));

  EXPECT_EQ(d->leave_dg(), kPdStateLeftOnline);
  EXPECT_EQ(d->dg_id(), -1);
  EXPECT_EQ(d->state(), PDS_UNCONFIGURED_GOOD);
}

TEST_F(PhysicalDriveTest, UnusableMemberIsMarkedDegradedWithoutRecomputing) {
  auto d = drive(PDF_USED | PDF_ERROR);
  d->update_state(kPdDerive);
  // The query has side effects: it sets PDF_DEGRADED and moves the position to 0. Once the error
  // flag is cleared, used plus degraded derives PDS_REBUILD, so the member cannot return as fully
  // online.
  EXPECT_FALSE(d->check_member_usable());
  EXPECT_TRUE(d->flags() & PDF_DEGRADED);
  EXPECT_EQ(d->rebuild_pos(), 0u);
  EXPECT_EQ(d->state(), PDS_FAILED);
  auto ok = drive(PDF_USED);
  ok->update_state(kPdDerive);
  EXPECT_TRUE(ok->check_member_usable());
}

TEST_F(PhysicalDriveTest, GpuReportOfAnOnlineMemberSurvivesUntilTakenOver) {
  auto d = drive(PDF_USED);
  d->update_state(kPdDerive);
  // The GPU reports by writing the slot itself. While the drive still believes it is online,
  // update_state must not overwrite that, or the report would be lost before anyone acts on it.
  for (std::int32_t report : {PDS_FAILED, PDS_MISSING}) {
    ipc::write_pd_slot(*page_, 2, report, kNoRebuild);
    EXPECT_EQ(d->update_state(kPdDerive), kPdStateUnchanged);
    EXPECT_EQ(ipc::pd_state(*page_, 2), report) << "the GPU's report waits for the worker step";
    // Puts the slot back to online so that the next round starts without a pending report.
    ipc::write_pd_slot(*page_, 2, PDS_ONLINE, kNoRebuild);
  }
  ipc::write_pd_slot(*page_, 2, PDS_FAILED, kNoRebuild);
  EXPECT_EQ(d->set_marker(PDM_BAD), kPdStateLeftOnline);
  EXPECT_EQ(ipc::pd_state(*page_, 2), PDS_FAILED);
  // The report carried kNoRebuild, so the 0 shows that the drive has since written the slot
  // itself.
  EXPECT_EQ(ipc::rebuild_pos(*page_, 2), 0u);
  // A failed state this drive wrote itself is no report: it is rewritten.
  EXPECT_EQ(d->set_marker(PDM_GOOD), kPdStateEnteredOnline);
  EXPECT_EQ(ipc::pd_state(*page_, 2), PDS_REBUILD);
}

TEST_F(PhysicalDriveTest, ResetRetriesBusyTwiceThenDeclaresTheDriveRemoved) {
  struct Case {
    // Scripted return codes, one for each attempt. Only -16 is tried again, for at most three
    // calls; -5 ends the reset after the first.
    std::deque<int> results;
    int rc, calls;
    PhysicalDriveState state;
  } cases[] = {
      {{-16, -16, 0}, 0, 3, PDS_UNCONFIGURED_GOOD},
      {{-16, -16, -16}, -16, 3, PDS_MISSING},
      {{-5}, -5, 1, PDS_MISSING},
  };
  for (Case& c : cases) {
    // With the write cache flagged off, a successful reset has to switch it off again; a failed
    // one makes no such call.
    auto d = drive(PDF_VWC_OFF);
    d->update_state(kPdDerive);
    d->reset_results = c.results;
    EXPECT_EQ(d->reset(), c.rc);
    EXPECT_EQ(d->reset_calls, c.calls);
    EXPECT_EQ(d->state(), c.state);
    EXPECT_EQ(d->set_vwc_calls, c.rc == 0 ? 1 : 0) << "the cache goes off again after a reset";
    d->disable_results = c.results;
    // Running the first row's script again yields 0 only if disable retries a busy drive too. In
    // the other rows the drive is already missing, so 0 comes back without an attempt.
    EXPECT_EQ(d->disable(), c.state == PDS_MISSING ? 0 : c.rc) << "a missing drive is not disabled";
  }
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to reset PD7: -16"));
  EXPECT_TRUE(log_.contains("Cannot disable missing PD"));
}

TEST_F(PhysicalDriveTest, NumaNodeOnlyForHealthyNvmeDrives) {
  auto d = drive();
  // Derives a healthy state first, which leaves the drive type as the reason for -1.
  d->update_state(kPdDerive);
  EXPECT_EQ(d->get_numa_node(), -1) << "not an NVMe PCIe drive";
}

TEST_F(PhysicalDriveTest, DoorbellForwardingFlagStaysOnlyOnNvmePcieDrives) {
  // The flags are read right after construction, without update_state, so the constructor must
  // drop PDF_DBLFWD itself and leave the others, here PDF_USED, in place.
  TestDrive fake(test_drive_config(1, "kalvo.fake:1", PDT_FAKE, PDF_DBLFWD | PDF_USED));
  EXPECT_EQ(fake.flags(), static_cast<std::uint32_t>(PDF_USED));
  TestDrive nvme(test_drive_config(1, "nqn.x", PDT_NVME_PCI, PDF_DBLFWD));
  EXPECT_EQ(nvme.flags(), static_cast<std::uint32_t>(PDF_DBLFWD));
}

}  // namespace
}  // namespace kalvo

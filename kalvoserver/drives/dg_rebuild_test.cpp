// A rebuild run by the GPU kernels on real member drives, followed the way the
// service's worker follows it, from recovery back to optimal.
#include <gtest/gtest.h>

#include "clock/clock.h"
#include "common/event_catalogue.h"
#include "common/process_globals.h"
#include "drives/drive_group.h"
#include "drives/testing/dg_test_support.h"
#include "gpu/ipc_page_access.h"
#include "gpu/testing/data_path_rig.h"
#include "eventually.h"
#include "gpu_fixture.h"
#include "machine/machine.h"

namespace kalvo {
namespace {

using testing::eventually;

// The group's members are NVMe controllers of a simulated machine, prepared
// the way the PD code prepares them, so the kernels really rebuild.
class DgRebuildTest : public testing::EmulatedGpuTest {
 protected:
  void SetUp() override {
    EmulatedGpuTest::SetUp();
    // The configuration directory is made before the process globals are set up.
    std::filesystem::create_directories(sysroot_.c("Program Files/Morvane/conf"));
    globals_.emplace();
    // Four drives of 256 MiB each: three form the group and the fourth is the replacement.
    machine::Machine m = machine::default_machine(4, 256ull << 20);
    for (auto& c : m.nvme) c.driver = "kalvo";
    use_machine(m);
    rig_ = std::make_unique<testing::DataPathRig>();
    for (const auto& c : m.nvme) rig_members_.push_back(rig_->add_member(c, false));
  }
  // Torn down in reverse. The group and the drives hold a pointer to the rig's page, so they must
  // go before the rig does.
  void TearDown() override {
    dg_.reset();
    drives_.clear();
    rig_.reset();
    globals_.reset();
    EmulatedGpuTest::TearDown();
  }

  // Test drives standing for the rig's members.
  void make_drives(IPCPage* page) {
    drives_ = testing::make_test_drives(4, page);
    for (std::size_t i = 0; i < drives_.size(); ++i) {
      drives_[i]->set_instance(rig_members_[i].instance);
      drives_[i]->set_queue_geometry(9, rig_members_[i].lba_shift);
    }
  }

  // The worker's progress step for a group in recovery.
  void follow_rebuild(const ipc::BackgroundOperation& op) {
    for (int i = 0; i < op.rebuild_count; ++i) {
      auto pd = dg_->get_pd(op.rebuild_insts[static_cast<std::size_t>(i)]);
      ASSERT_TRUE(pd);
      if (op.cur_pos == op.end_pos) {
        pd->finish_rebuild();
      } else {
        pd->update_rebuild_progress(op.cur_pos);
      }
    }
    if (op.cur_pos == op.end_pos) dg_->update_state();
  }

  std::optional<ProcessGlobals> globals_;
  std::unique_ptr<testing::DataPathRig> rig_;
  std::vector<testing::RigMember> rig_members_;
  std::vector<std::shared_ptr<testing::TestDrive>> drives_;
  std::shared_ptr<KalvoDriveGroup> dg_;
};

TEST_F(DgRebuildTest, FromRecoveryToOptimal) {
  constexpr std::uint64_t kSize = 6000;  // 3000 rows of two data blocks
  IPCPage& page = rig_->page();
  make_drives(&page);
  rig_->create_group(0, kvapi::DGM_RAID5, kSize, {rig_members_[0], rig_members_[1], rig_members_[2]});
  PhysicalDriveList members = testing::join_all({drives_[0], drives_[1], drives_[2]}, 0);
  dg_ = create_drive_group(0, kvapi::DGM_RAID5, kSize, members, &page, KernelInterface(), kvapi::DGF_SKIP_HEAD_STRIPE,
                           1, kNoProgress, kvapi::DGIT_DEFAULT, kvapi::RBS_HIGH, false);
  // Member 1 failed and is replaced in place by drive 3, to be rebuilt.
  drives_[1]->set_marker(kvapi::PDM_BAD);
  // With one of three members out, two remain. That is not more than 3 - 1, so the group is
  // degraded and not partially degraded.
  dg_->update_state();
  ASSERT_EQ(dg_->state, kvapi::DGS_DEGRADED);
  ASSERT_EQ(dg_->replace_pd(drives_[1], drives_[3]), 0);
  dg_->update_state();
  ASSERT_EQ(dg_->state, kvapi::DGS_RECOVERY);
  const int rebuilt = rig_members_[3].instance;
  // The replacement holds nothing useful yet, so its rebuild starts at row 0.
  EXPECT_EQ(ipc::rebuild_pos(page, rebuilt), 0u);

  // The kernels take up the staged entry when they are launched, so the changes above have no
  // effect on them before this.
  rig_->relaunch();
  ipc::BackgroundOperation op;
  // Each poll that finds the rebuild unfinished passes its position on. The snapshot that reports
  // completion stays in op and is handled once, after the loop.
  ASSERT_TRUE(eventually([&] {
    op = ipc::read_background(page);
    if (!op.running()) return false;
    if (!op.complete() && op.rebuild_count == 1) follow_rebuild(op);
    return op.complete();
  }));
  EXPECT_EQ(op.dg_id, 0);
  ASSERT_EQ(op.rebuild_count, 1);
  EXPECT_EQ(op.rebuild_insts[0], rebuilt);
  EXPECT_EQ(op.end_pos, kSize / 2) << "positions are rows";
  follow_rebuild(op);

  EXPECT_EQ(dg_->state, kvapi::DGS_OPTIMAL);
  EXPECT_EQ(drives_[3]->state(), kvapi::PDS_ONLINE);
  EXPECT_EQ(drives_[3]->flags() & kvapi::PDF_DEGRADED, 0u);
  // All bits set means that no rebuild position applies, as opposed to 0, which means start from
  // the beginning.
  EXPECT_EQ(ipc::rebuild_pos(page, rebuilt), ~0ull);
  EXPECT_EQ(ipc::staged_entry(page, 0).state, kvapi::DGS_OPTIMAL);
  EXPECT_EQ(ipc::staged_entry(page, 0).members[1].pd_inst, rebuilt) << "the replacement keeps the failed member's place";

  const auto events = testing::stored_events();
  std::vector<std::int32_t> dg_codes;
  for (const auto& e : events) {
    // Both keys together pick out the group's state changes, as other events may be stored as
    // well.
    if (e.keys.count("dg_id") != 0 && e.keys.count("st_old") != 0) dg_codes.push_back(e.event_type);
  }
  // The first entry comes from the group's creation. Repeated update_state() calls add nothing,
  // because an event is written only when the state differs.
  const std::vector<std::int32_t> expected{
      static_cast<std::int32_t>(dg_state_event_code(kvapi::DGS_OPTIMAL)),
      static_cast<std::int32_t>(dg_state_event_code(kvapi::DGS_DEGRADED)),
      static_cast<std::int32_t>(dg_state_event_code(kvapi::DGS_RECOVERY)),
      static_cast<std::int32_t>(dg_state_event_code(kvapi::DGS_OPTIMAL))};
  EXPECT_EQ(dg_codes, expected);
  EXPECT_EQ(events.back().keys.at("st_old"), "recovery");
  rig_->relaunch();
  EXPECT_FALSE(ipc::read_background(page).running()) << "an optimal group runs nothing";
}

}  // namespace
}  // namespace kalvo

// A consistency check run by the device code on real member drives and
// followed the way the service's worker follows it: a block corrupted on one
// member's image is found at its row, and repaired when the policy says so.
#include <cstring>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "common/process_globals.h"
#include "drives/cc_manager.h"
#include "drives/kalvo_config.h"
#include "drives/testing/dg_test_support.h"
#include "gpu/ipc_page_access.h"
#include "gpu/testing/data_path_fixture.h"
#include "gpu_fixture.h"
#include "machine/machine.h"

namespace kalvo {
namespace {

using testing::kBlock;
using testing::layout::Geometry;
namespace layout = testing::layout;

constexpr std::uint64_t kR5Blocks = 4096;  // 1024 rows of four data blocks
constexpr std::uint64_t kR1Blocks = 1024;
constexpr std::uint64_t kCorruptRow = 100;

using Keys = std::map<std::string, std::string>;

// Group 0 is a RAID 5 of five NVMe members with a virtual drive, group 1 a
// RAID 1 of two that is never checked; both staged by their KalvoDriveGroup
// over the queues the rig set up.
class CcGpuTest : public testing::EmulatedGpuTest {
 protected:
  void SetUp() override {
    EmulatedGpuTest::SetUp();
    std::filesystem::create_directories(sysroot_.c("Program Files/Morvane/conf"));
    globals_.emplace();
    machine::Machine m = machine::default_machine(7, 256ull << 20);
    for (auto& c : m.nvme) c.driver = "kalvo";
    use_machine(m);
    rig_ = std::make_unique<testing::DataPathRig>();
    for (const auto& c : m.nvme) members_.push_back(rig_->add_member(c, false));
    IPCPage& page = rig_->page();
    drives_ = testing::make_test_drives(7, &page);
    for (std::size_t i = 0; i < drives_.size(); ++i) {
      drives_[i]->set_instance(members_[i].instance);
      drives_[i]->set_queue_geometry(9, members_[i].lba_shift);
    }
    add_group(0, kvapi::DGM_RAID5, kR5Blocks, 0, 5);
    add_group(1, kvapi::DGM_RAID1, kR1Blocks, 5, 2);
    kvapi::VirtualDriveConfig vd;
    vd.set_dg_id(0);
    vd.set_vd_id(0);
    vd.set_block_offset(dgs_[0]->used);
    vd.set_block_num(1000);
    vd.set_nqn("nqn.2024-01.com.kalvotech:SER00010000000000000000");
    vd.set_model("SER0001");
    vd.set_serial("00000000000000A0");
    vd.set_fw_rev("0.01");
    ASSERT_NE(dgs_[0]->create_vd(vd), nullptr);
  }
  void TearDown() override {
    dgs_.clear();
    drives_.clear();
    rig_.reset();
    globals_.reset();
    EmulatedGpuTest::TearDown();
  }

  void add_group(int id, kvapi::DriveGroupMode mode, std::uint64_t blocks, std::size_t first, std::size_t count) {
    std::vector<testing::RigMember> rig_members(members_.begin() + first, members_.begin() + first + count);
    rig_->create_group(id, static_cast<std::uint16_t>(mode), blocks, rig_members);
    std::vector<std::shared_ptr<testing::TestDrive>> drives(drives_.begin() + first, drives_.begin() + first + count);
    dgs_[id] = create_drive_group(id, mode, blocks, testing::join_all(drives, id), &rig_->page(), KernelInterface(),
                                  kvapi::DGF_SKIP_HEAD_STRIPE, 1, kNoProgress, kvapi::DGIT_DEFAULT, kvapi::RBS_HIGH,
                                  false);
  }
  // The groups stage their entries and the kernels are relaunched on them, as
  // the service does when the manager's step reports a change.
  void relaunch() {
    for (auto& [id, group] : dgs_) group->update_state();
    rig_->relaunch();
  }
  // Worker ticks until the step reports a change.
  bool tick_until_change(CCManager& m) {
    return testing::eventually([&] { return m.schedule(dgs_, rig_->page(), rig_->device()); });
  }
  // The check's own events since `from` (the groups' state events left out).
  std::vector<EventRow> check_events(std::size_t from) {
    std::vector<EventRow> out;
    for (auto& e : testing::stored_events())
      if (e.event_type >= 20011 && e.event_type != 20031 && e.keys.count("st_old") == 0) out.push_back(e);
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(from, out.size())));
    return out;
  }
  // Row `row` of group 0 as its five members hold it.
  std::vector<std::vector<std::uint8_t>> row_blocks(std::uint64_t row) {
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t i = 0; i < 5; ++i) out.push_back(testing::read_image(members_[i].image, row * kBlock, kBlock));
    return out;
  }
  static bool parity_holds(const std::vector<std::vector<std::uint8_t>>& row) {
    for (std::uint32_t b = 0; b < kBlock; ++b) {
      std::uint8_t x = 0;
      for (const auto& block : row) x ^= block[b];
      if (x != 0) return false;
    }
    return true;
  }

  std::optional<ProcessGlobals> globals_;
  std::unique_ptr<testing::DataPathRig> rig_;
  std::vector<testing::RigMember> members_;
  std::vector<std::shared_ptr<testing::TestDrive>> drives_;
  DgMap dgs_;
};

TEST_F(CcGpuTest, ARaid5GroupOfFiveIsCheckedOnTheGpu) {
  IPCPage& page = rig_->page();
  const Geometry g = layout::geometry(static_cast<std::uint16_t>(kvapi::DGM_RAID5), 5);
  const std::uint64_t rows = layout::rows_of(g, kR5Blocks);
  ASSERT_EQ(rows, 1024u);
  // Data written through the members, parity made to match it, then one data
  // block of row 100 overwritten on its member: the row no longer adds up.
  std::mt19937_64 rng(29);
  std::vector<std::vector<std::uint8_t>> data(5, std::vector<std::uint8_t>(rows * kBlock, 0));
  for (std::uint64_t r = 0; r < rows; ++r) {
    const std::uint32_t p = layout::p_position(g, r);
    for (std::uint32_t c = 0; c < g.sets; ++c) {
      const auto block = testing::random_bytes(rng, kBlock);
      std::memcpy(data[layout::data_position(g, r, c)].data() + r * kBlock, block.data(), kBlock);
      for (std::uint32_t b = 0; b < kBlock; ++b) data[p][r * kBlock + b] ^= block[b];
    }
  }
  for (std::size_t i = 0; i < 5; ++i) testing::write_image(members_[i].image, 0, data[i]);
  const std::uint32_t corrupt_member = layout::data_position(g, kCorruptRow, 2);
  testing::write_image(members_[corrupt_member].image, kCorruptRow * kBlock, testing::random_bytes(rng, kBlock));
  const auto corrupt_row = row_blocks(kCorruptRow);
  ASSERT_FALSE(parity_holds(corrupt_row));

  auto m = get_cc_manager();
  ASSERT_TRUE(m);
  const Keys row_keys{{"dg_id", "0"}, {"dg_offset", "400~403"}, {"vd_id", "0"}, {"vd_offset", "396~399"}};
  ASSERT_EQ(dgs_[0]->find_vd(0)->block_offset, 4u) << "the virtual drive starts after the skipped head stripe";

  // Stopping on the error: the finding at its row ends the task, the row stays
  // as it is on the members and the group is marked.
  ASSERT_EQ(m->start_manual_task({0}, kvapi::CCP_STOP_ON_ERROR, dgs_), 0);
  relaunch();
  EXPECT_EQ(ipc::staged_entry(page, 0).cc_policy, kvapi::CCP_STOP_ON_ERROR);
  EXPECT_EQ(ipc::staged_entry(page, 0).progress, 0u);
  EXPECT_EQ(ipc::staged_entry(page, 1).cc_policy, 0) << "only the checked group";
  ASSERT_TRUE(tick_until_change(*m));
  auto events = check_events(0);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event_type, 20027);
  EXPECT_EQ(events[1].event_type, 30007) << "found inconsistent in the virtual drive";
  EXPECT_EQ(events[1].keys, row_keys);
  EXPECT_EQ(events[2].event_type, 20021);
  EXPECT_EQ(events[2].keys, (Keys{{"dg_id", "0"}}));
  EXPECT_FALSE(m->task().running());
  EXPECT_TRUE(m->get_dg_cc_error(0));
  EXPECT_EQ(m->task().sub_tasks(0).nr_cc_errors(), 1u);
  EXPECT_TRUE(m->task().sub_tasks(0).aborted());
  EXPECT_EQ(ipc::read_background(page).cur_pos, kCorruptRow) << "the walk stops at the finding";
  EXPECT_FALSE(ipc::cc_events_pending(page));
  EXPECT_EQ(row_blocks(kCorruptRow), corrupt_row) << "nothing written";

  // Fixing: the same row is repaired (its parity rewritten from the data as
  // the members hold it), the walk goes on to the end and the mark is cleared.
  ASSERT_EQ(m->start_manual_task({0}, kvapi::CCP_AUTO_FIX, dgs_), 0);
  relaunch();
  EXPECT_EQ(ipc::staged_entry(page, 0).cc_policy, kvapi::CCP_AUTO_FIX);
  EXPECT_EQ(ipc::staged_entry(page, 0).progress, 0u);
  EXPECT_EQ(ipc::staged_entry(page, 1).cc_policy, 0);
  ASSERT_TRUE(tick_until_change(*m));
  events = check_events(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event_type, 20027);
  EXPECT_EQ(events[1].event_type, 30006) << "fixed in the virtual drive";
  EXPECT_EQ(events[1].keys, row_keys);
  EXPECT_EQ(events[2].event_type, 20030);
  EXPECT_EQ(events[2].keys, (Keys{{"dg_id", "0"}}));
  EXPECT_FALSE(m->task().running());
  EXPECT_FALSE(m->task().sub_tasks(0).aborted());
  // The GPU's end (rows of one 4096-byte block per member) in the sub-task's
  // sectors of a member: 100% of the group's used sectors.
  EXPECT_EQ(m->task().sub_tasks(0).cur_pos(), rows * 8) << "the GPU's end position";
  EXPECT_EQ(m->task().sub_tasks(0).cur_pos(), m->task().sub_tasks(0).end_pos());
  EXPECT_EQ(m->task().sub_tasks(0).nr_cc_errors(), 1u);
  EXPECT_FALSE(m->get_dg_cc_error(0));
  const auto repaired = row_blocks(kCorruptRow);
  EXPECT_TRUE(parity_holds(repaired));
  const std::uint32_t p = layout::p_position(g, kCorruptRow);
  for (std::uint32_t i = 0; i < 5; ++i) {
    if (i == p) continue;
    EXPECT_EQ(repaired[i], corrupt_row[i]) << "member " << i << ": only the parity is written";
  }
  for (std::uint64_t r : {std::uint64_t{0}, kCorruptRow - 1, kCorruptRow + 1, rows - 1}) {
    const auto blocks = row_blocks(r);
    for (std::uint32_t i = 0; i < 5; ++i)
      EXPECT_EQ(0, std::memcmp(blocks[i].data(), data[i].data() + r * kBlock, kBlock)) << "row " << r << " member " << i;
  }

  // The next launch stages no check on either group.
  relaunch();
  EXPECT_EQ(ipc::staged_entry(page, 0).cc_policy, 0);
  EXPECT_EQ(ipc::staged_entry(page, 1).cc_policy, 0);
}

}  // namespace
}  // namespace kalvo

/*
 * Tests the page accessors against fixed byte offsets, so that a change of layout shows up even
 * when host code still agrees with itself. One direction writes through an accessor and inspects
 * raw bytes with at(); the other plants bytes with put(), as the GPU would, and reads them back
 * through an accessor. The remaining tests follow the staging and relaunch sequence, start-up
 * zeroing and index checks. Everything runs on one thread, so values, layout and bounds are tested
 * here, not memory ordering.
 */
#include "gpu/ipc_page_access.h"

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace kalvo {
namespace {

// The page's bytes, read and written at fixed offsets as the GPU sees them.
template <typename T>
T at(const IPCPage& page, std::size_t offset) {
  T value;
  // Copying bytes allows any offset and type without alignment or aliasing trouble, and it goes
  // round the accessors under test.
  std::memcpy(&value, reinterpret_cast<const char*>(&page) + offset, sizeof value);
  return value;
}

template <typename T>
void put(IPCPage& page, std::size_t offset, T value) {
  std::memcpy(reinterpret_cast<char*>(&page) + offset, &value, sizeof value);
}

class IpcPageTest : public ::testing::Test {
 protected:
  std::unique_ptr<IPCPage> owned_ = std::make_unique<IPCPage>();
  // Must stay below owned_: members are initialised in declaration order, and this reference is
  // bound to the page that owned_ allocates.
  IPCPage& page_ = *owned_;
};

TEST_F(IpcPageTest, HostWritesLandAtTheirOffsets) {
  // The expected bytes are listed lowest address first, so a little-endian 0x01020304 appears as
  // 4, 3, 2, 1.
  struct Case {
    const char* what;
    std::function<void(IPCPage&)> write;
    std::size_t offset;
    std::vector<std::uint8_t> bytes;
  };
  // Heartbeat offsets are row-major with four bytes a slot. Primary block 2, warp 5 is slot 6 * 2
  // + 5 = 17, at 2696 + 68 = 2764; secondary block 3, warp 31 is slot 127, the last one, at 3128 +
  // 508 = 3636.
  const Case cases[] = {
      {"pd_state of instance 3", [](IPCPage& p) { ipc::write_pd_slot(p, 3, 5, 0x1122334455667788); }, 2256 + 12,
       {5, 0, 0, 0}},
      {"rebuild_pos of instance 3", [](IPCPage& p) { ipc::write_pd_slot(p, 3, 5, 0x1122334455667788); },
       2384 + 24, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
      {"rebuild_pos alone of instance 31", [](IPCPage& p) { ipc::write_pd_rebuild_pos(p, 31, 0x0807060504030201); },
       2384 + 8 * 31, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"requested_version", [](IPCPage& p) { ipc::raise_requested_version(p); }, 2240, {1, 0, 0, 0, 0, 0, 0, 0}},
      {"applied_version", [](IPCPage& p) { ipc::set_applied_version(p, 0x0102); }, 2248, {2, 1, 0, 0, 0, 0, 0, 0}},
      {"primary heartbeat block 2 warp 5",
       [](IPCPage& p) { ipc::set_heartbeat(p, ipc::Grid::primary, 2, 5, 0x01020304); }, 2696 + 4 * (6 * 2 + 5),
       {4, 3, 2, 1}},
      {"secondary heartbeat block 3 warp 31",
       [](IPCPage& p) { ipc::set_heartbeat(p, ipc::Grid::secondary, 3, 31, 0x0A0B0C0D); },
       3128 + 4 * (32 * 3 + 31), {0x0D, 0x0C, 0x0B, 0x0A}},
      {"primary_block_count", [](IPCPage& p) { ipc::set_primary_block_count(p, 18); }, 3788, {18, 0, 0, 0}},
      {"gpu_assert_handled", [](IPCPage& p) { ipc::set_gpu_assert_handled(p); }, 3924, {1}},
      {"bg_dg_id", [](IPCPage& p) { ipc::clear_background(p); }, 2688, {0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing for each case keeps an earlier write from satisfying a later check, and makes the
    // version raised from 0 come out as 1.
    std::memset(&page_, 0, sizeof page_);
    c.write(page_);
    for (std::size_t i = 0; i < c.bytes.size(); ++i)
      EXPECT_EQ(at<std::uint8_t>(page_, c.offset + i), c.bytes[i]) << "byte " << c.offset + i;
  }
}

TEST_F(IpcPageTest, StagedEntryLayoutAndEncodings) {
  std::memset(&page_, 0, sizeof page_);
  DGMember members[3] = {};
  for (int i = 0; i < 3; ++i) {
    // Instances 10 to 12 and namespaces 1 to 3 differ per record, so a wrong record stride would
    // show up in the third one.
    members[i].pd_inst = static_cast<std::uint8_t>(10 + i);
    members[i].pd_state = 1;
    members[i].pd_type = ipc::member_type(1, false, true);
    members[i].geometry = ipc::member_geometry(10, 12);
    members[i].nsid = 1 + i;
  }
  ipc::StagedDG dg;
  dg.mode = 5;
  dg.state = 1;
  dg.size = 0x0102030405060708;
  dg.progress = 4096;
  dg.cc_policy = 2;
  dg.rebuild_speed = 4;
  // The span only refers to the local array, which has to outlive the staging calls.
  dg.members = members;
  ASSERT_TRUE(ipc::stage_active_dg(page_, 1, dg));

  // An entry takes 280 bytes: a 24-byte head and 32 member records of 8 bytes. DG 1 therefore
  // starts at 1400, and four entries end at 2240, where requested_version begins.
  const std::size_t entry = 1120 + 280;  // STAGED entry of DG 1
  EXPECT_EQ(at<std::uint16_t>(page_, entry + 0), 5);
  EXPECT_EQ(at<std::uint16_t>(page_, entry + 2), 1);
  EXPECT_EQ(at<std::uint8_t>(page_, entry + 4), 3);
  EXPECT_EQ(at<std::uint8_t>(page_, entry + 5), 2);
  EXPECT_EQ(at<std::uint8_t>(page_, entry + 6), 0);
  EXPECT_EQ(at<std::uint8_t>(page_, entry + 7), 4);
  EXPECT_EQ(at<std::uint64_t>(page_, entry + 8), 0x0102030405060708u);
  EXPECT_EQ(at<std::uint64_t>(page_, entry + 16), 4096u);
  // Skips the head and two records: 1400 + 24 + 16 = 1440.
  const std::size_t third = entry + 24 + 2 * 8;
  EXPECT_EQ(at<std::uint8_t>(page_, third + 0), 12);
  EXPECT_EQ(at<std::uint8_t>(page_, third + 2), 0x41) << "NVMe PCIe drive with its queues in kernel memory";
  EXPECT_EQ(at<std::uint8_t>(page_, third + 3), 0xCA) << "queue length exponent 10, LBA shift 12";
  EXPECT_EQ(at<std::int32_t>(page_, third + 4), 3);
  EXPECT_EQ(ipc::member_type(3, true, false), 0x83);

  // Zero-initialised DGs rebuild at 16 whatever their stored speed.
  dg.zero_init = true;
  // rebuild_speed in the request is still 4, so the 16 read below can only come from the zero_init
  // rule.
  ASSERT_TRUE(ipc::stage_active_dg(page_, 1, dg));
  EXPECT_EQ(at<std::uint8_t>(page_, entry + 6), 1);
  EXPECT_EQ(at<std::uint8_t>(page_, entry + 7), 16);
}

TEST_F(IpcPageTest, InactiveDgKeepsItsOldStateAndMembers) {
  std::memset(&page_, 0, sizeof page_);
  DGMember member{7, 1, 1, 0xCA, 1};
  ipc::StagedDG dg;
  dg.mode = 1;
  dg.state = 2;
  dg.size = 1000;
  dg.progress = 500;
  dg.members = std::span<const DGMember>(&member, 1);
  ASSERT_TRUE(ipc::stage_active_dg(page_, 2, dg));
  // Works on the entry just staged as active, so the old state, progress and member are there to
  // be kept.
  ipc::stage_inactive_dg(page_, 2, 6, 2000);
  // The copy includes records past member_count, which is why members[0] can still be inspected
  // although the count is 0.
  const DGEntry e = ipc::staged_entry(page_, 2);
  EXPECT_EQ(e.member_count, 0);
  EXPECT_EQ(e.mode, 6);
  EXPECT_EQ(e.size, 2000u);
  EXPECT_EQ(e.state, 2) << "state is written only while the DG is active";
  EXPECT_EQ(e.progress, 500u);
  EXPECT_EQ(e.members[0].pd_inst, 7);

  // More members than an entry holds are refused whole.
  std::vector<DGMember> many(33, member);
  dg.members = many;
  EXPECT_FALSE(ipc::stage_active_dg(page_, 2, dg));
  // The count is still the 0 left by stage_inactive_dg, which shows that the refused call did not
  // store its own.
  EXPECT_EQ(ipc::staged_entry(page_, 2).member_count, 0);
}

TEST_F(IpcPageTest, StartUpZeroesAllButTheProgressDgWord) {
  // A non-zero fill makes any byte that the reset skips visible.
  std::memset(&page_, 0xEE, sizeof page_);
  ipc::reset_at_start(page_);
  for (std::size_t i = 0; i < sizeof page_; ++i) {
    // bg_dg_id is a 16-bit -1, so both of its bytes read 0xFF.
    const std::uint8_t expected = (i == 2688 || i == 2689) ? 0xFF : 0;
    // ASSERT stops at the first wrong byte instead of reporting thousands of them.
    ASSERT_EQ(at<std::uint8_t>(page_, i), expected) << "byte " << i;
  }
  EXPECT_EQ(ipc::read_background(page_).dg_id, -1);
  EXPECT_FALSE(ipc::read_background(page_).running());
  // Start-up leaves position 0, not the all-ones value that means not rebuilding; that value has
  // to be written to the slot later.
  for (int i = 0; i < kIpcPdCount; ++i) EXPECT_EQ(ipc::rebuild_pos(page_, i), 0u) << i;

  // The reset has already zeroed both flags, so they are set again to give clear_assert_flags
  // something to clear.
  put<std::int32_t>(page_, 3920, 1);
  put<std::uint8_t>(page_, 3924, 1);
  ipc::clear_assert_flags(page_);
  EXPECT_EQ(ipc::gpu_assert(page_), 0);
  EXPECT_FALSE(ipc::gpu_assert_handled(page_));
}

TEST_F(IpcPageTest, RelaunchAppliesTheCurrentRequestedVersion) {
  std::memset(&page_, 0, sizeof page_);
  DGMember member{0, 1, 1, 0xCA, 1};
  ipc::StagedDG dg;
  dg.members = std::span<const DGMember>(&member, 1);
  ASSERT_TRUE(ipc::stage_active_dg(page_, 0, dg));
  ASSERT_TRUE(ipc::stage_active_dg(page_, 3, dg));
  for (int i = 0; i < 3; ++i) ipc::raise_requested_version(page_);
  // DGs 0 and 3 have staged members and no active ones: bits 1 and 8. This has to be read before
  // the copy, which makes the tables equal.
  EXPECT_EQ(ipc::newly_active_dgs(page_), 0b1001u);

  ipc::copy_staged_to_active(page_);
  // Taking the version from the page, not counting relaunches, is what lets one copy cover three
  // raises: 0 goes to 3 in a single step.
  ipc::set_applied_version(page_, ipc::requested_version(page_));
  EXPECT_EQ(ipc::applied_version(page_), 3u) << "one relaunch applies every raise since the last";
  EXPECT_EQ(ipc::newly_active_dgs(page_), 0u);
  EXPECT_EQ(ipc::active_member_count(page_, 3), 1);
  EXPECT_EQ(ipc::active_entry(page_, 3).members[0].geometry, 0xCA);
  // DG 1 was never staged, so the whole-table copy leaves it empty.
  EXPECT_EQ(ipc::active_member_count(page_, 1), 0);
}

TEST_F(IpcPageTest, GpuWrittenFieldsAreReadAndBounded) {
  std::memset(&page_, 0, sizeof page_);
  // Current and end position are both 700, which together with a DG id of 0 or more makes
  // complete() true.
  put<std::uint64_t>(page_, 2672, 700);
  put<std::uint64_t>(page_, 2680, 700);
  put<std::uint8_t>(page_, 2640, 4);
  put<std::uint8_t>(page_, 2641, 9);
  put<std::int32_t>(page_, 2692, 2);
  // Written last, in the order the GPU uses, since this field announces the rest.
  put<std::int16_t>(page_, 2688, 1);
  ipc::BackgroundOperation bg = ipc::read_background(page_);
  EXPECT_EQ(bg.dg_id, 1);
  EXPECT_TRUE(bg.complete());
  ASSERT_EQ(bg.rebuild_count, 2);
  EXPECT_EQ(bg.rebuild_insts[0], 4);
  EXPECT_EQ(bg.rebuild_insts[1], 9);

  // Counts outside 0 to 32 are pulled to the nearest limit, so the instance loop stays inside its
  // array.
  put<std::int32_t>(page_, 2692, 1000);
  EXPECT_EQ(ipc::read_background(page_).rebuild_count, 32);
  put<std::int32_t>(page_, 2692, -5);
  EXPECT_EQ(ipc::read_background(page_).rebuild_count, 0);

  put<std::int32_t>(page_, 2256 + 4 * 7, 3);  // the GPU reports instance 7 failed
  EXPECT_EQ(ipc::pd_state(page_, 7), 3);
  // Instance 31 is the last counter, at 3792 + 124 = 3916, just below gpu_assert at 3920, so this
  // checks the far end of the array.
  put<std::int32_t>(page_, 3792 + 4 * 31, 12);
  EXPECT_EQ(ipc::pd_dma_errors(page_, 31), 12);
  ipc::clear_pd_dma_errors(page_);
  EXPECT_EQ(ipc::pd_dma_errors(page_, 31), 0);
  put<std::uint16_t>(page_, 2690, 1);
  EXPECT_TRUE(ipc::cc_events_pending(page_));
  ipc::clear_cc_events_pending(page_);
  EXPECT_FALSE(ipc::cc_events_pending(page_));
  put<std::int32_t>(page_, 3920, 0x10);
  EXPECT_EQ(ipc::gpu_assert(page_), 0x10);

  // Both flag arrays start as all ones, so a cleared byte can be told from one left alone.
  std::memset(page_.primary_block_flags, 1, sizeof page_.primary_block_flags);
  std::memset(page_.secondary_warp_flags, 1, sizeof page_.secondary_warp_flags);
  // Block 17 is the last of 18. Its neighbour 16 has to stay 1, while the secondary call is
  // expected to clear the first and last of its 4 * 32 = 128 flags.
  ipc::clear_primary_block_flag(page_, 17);
  ipc::clear_secondary_warp_flags(page_);
  EXPECT_EQ(at<std::uint8_t>(page_, 3640 + 17), 0);
  EXPECT_EQ(at<std::uint8_t>(page_, 3640 + 16), 1);
  EXPECT_EQ(at<std::uint8_t>(page_, 3658), 0);
  EXPECT_EQ(at<std::uint8_t>(page_, 3658 + 127), 0);
}

// Uses the first index past each limit, and -1 for the PD slots. Each heartbeat call pairs one bad
// index with a valid one, so block and warp are shown to be checked separately.
TEST_F(IpcPageTest, IndicesOutsideThePageAreRefused) {
  EXPECT_THROW(ipc::write_pd_slot(page_, 32, 1, 0), std::out_of_range);
  EXPECT_THROW(ipc::write_pd_rebuild_pos(page_, -1, 0), std::out_of_range);
  EXPECT_THROW(ipc::pd_state(page_, -1), std::out_of_range);
  EXPECT_THROW(ipc::stage_inactive_dg(page_, 4, 0, 0), std::out_of_range);
  EXPECT_THROW(ipc::set_heartbeat(page_, ipc::Grid::primary, 18, 0, 1), std::out_of_range);
  EXPECT_THROW(ipc::set_heartbeat(page_, ipc::Grid::primary, 0, 6, 1), std::out_of_range);
  EXPECT_THROW(ipc::heartbeat(page_, ipc::Grid::secondary, 4, 0), std::out_of_range);
  EXPECT_THROW(ipc::heartbeat(page_, ipc::Grid::secondary, 0, 32), std::out_of_range);
}

}  // namespace
}  // namespace kalvo

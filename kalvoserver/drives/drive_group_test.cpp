/*
 * Checks drive groups against fake drives and an IPCPage held by the fixture, without real
 * hardware. Most cases join fake drives to a group id, build the group with make_group and then
 * compare its fields, the staged page entry, the captured log lines or the requests the drives
 * recorded. The block numbers recur: a 3000-block RAID5 group of four drives skips 3 blocks, so
 * its first virtual drive starts at 3 and, with 100 blocks, the next one at 103. Since
 * constructing a group already stages an entry and stores an event, whatever should influence
 * these is set up before make_group.
 */
#include "drives/drive_group.h"

#include <gtest/gtest.h>

#include "common/event_catalogue.h"
#include "drives/testing/dg_test_support.h"
#include "drives/testing/fake_consistency_checks.h"
#include "drives/testing/memory_drive.h"
#include "gpu/ipc_page_access.h"
#include "kalvoapi/meta_header.h"
#include "log_capture.h"

namespace kalvo {
namespace {

using testing::DriveGroupTest;
using testing::join_all;
using testing::LogCapture;
using testing::make_test_drives;
using testing::MemoryDrive;
using testing::TestDrive;

constexpr std::uint32_t kInit = kvapi::DGF_INIT;
constexpr std::uint32_t kDirty = kvapi::DGF_DIRTY;
constexpr std::uint32_t kResync = kvapi::DGF_RESYNC;
constexpr std::uint32_t kZero = kvapi::DGF_ZERO_INIT;
constexpr std::uint32_t kBad = kvapi::DGF_INCONSISTENT;
constexpr std::uint32_t kSkip = kvapi::DGF_SKIP_HEAD_STRIPE;

// Gives a record whose texts all pass the length checks of create_vd, so that a case can spoil one
// field and know which check refused it. The offset is the caller's business: it must equal the
// group's `used` at that moment.
kvapi::VirtualDriveConfig vd_record(int dg_id, int vd_id, std::uint64_t offset, std::uint64_t blocks) {
  kvapi::VirtualDriveConfig r;
  r.set_dg_id(dg_id);
  r.set_vd_id(vd_id);
  r.set_block_offset(offset);
  r.set_block_num(blocks);
  r.set_nqn("nqn.2024-01.com.kalvotech:SER0001000000000000000" + std::to_string(vd_id));
  r.set_model("SER0001");
  r.set_serial("00000000000000A" + std::to_string(vd_id));
  r.set_fw_rev("0.01");
  return r;
}

TEST_F(DriveGroupTest, ConstructionSkipsTheHeadStripe) {
  auto drives = make_test_drives(4, page_.get());
  auto dg = make_group(0, kvapi::DGM_RAID5, 3000, join_all(drives, 0), kSkip);
  // Three data disks out of four RAID5 members make a head of 3 blocks, taken from `free` at the
  // same time.
  EXPECT_EQ(dg->used, 3u);
  EXPECT_EQ(dg->free, 2997u);
  EXPECT_EQ(dg->parity_count, 1);
  EXPECT_EQ(dg->last_vd_id, -1);
  EXPECT_EQ(dg->state, kvapi::DGS_OPTIMAL);
  // The dirty flag was not passed in; creation adds it to a group that is not inconsistent.
  EXPECT_EQ(dg->flags, kSkip | kDirty);
  // Offset 3 is the first one allowed behind the head; 3 + 100 gives the 103 below and 2997 - 100
  // the 2897.
  ASSERT_NE(dg->create_vd(vd_record(0, 0, 3, 100)), nullptr);
  EXPECT_EQ(dg->used, 103u);
  EXPECT_EQ(dg->free, 2897u);
}

// Flag and progress rules of create_drive_group.
TEST_F(DriveGroupTest, CachesAreFlushedOnTheMembersThatHaveOneOn) {
  std::vector<std::shared_ptr<MemoryDrive>> drives;
  std::vector<std::shared_ptr<TestDrive>> members;
  for (int i = 0; i < 4; ++i) {
    drives.push_back(std::make_shared<MemoryDrive>(
        testing::test_drive_config(i, "kalvo.fake:" + std::to_string(i), kvapi::PDT_NVME_PCI), 1 << 20));
    members.push_back(drives.back());
  }
  // Drive 1 stays an online member and differs only in its cache setting, so its empty request
  // list shows that the setting alone is enough to skip it.
  drives[1]->vwc_enabled = false;
  auto dg = make_group(0, kvapi::DGM_RAID5, 3000, join_all(members, 0), kSkip);
  ASSERT_NE(dg, nullptr);
  // Done after the group exists, so the drive is still in the member list and has to be skipped
  // for its state.
  ASSERT_EQ(drives[3]->hot_removed(), 0);  // missing: not flushed
  // Drops what creation may have sent, so the counts below see flush requests only.
  for (auto& d : drives) d->requests.clear();

  EXPECT_EQ(dg->flush_vwc_pds(), 0);
  for (int i : {0, 2}) {
    ASSERT_EQ(drives[i]->requests.size(), 1u) << i;
    EXPECT_EQ(drives[i]->requests[0].type, kInternalFlush);
    EXPECT_EQ(drives[i]->requests[0].length, 4096u) << "the drive's own flush request";
  }
  EXPECT_TRUE(drives[1]->requests.empty()) << "no volatile cache on";
  EXPECT_TRUE(drives[3]->requests.empty()) << "not online";

  // Makes the next request of drive 2 fail. One failed member turns the whole result into -1, yet
  // the others are still asked.
  drives[2]->io_results.push_back(-5);
  EXPECT_EQ(dg->flush_vwc_pds(), -1);
  EXPECT_EQ(drives[0]->requests.size(), 2u) << "the other flushes still happen";
}

TEST_F(DriveGroupTest, CreateDriveGroupFlagRules) {
  // One row is a call of create_drive_group and the flags and progress it must leave.
  // `one_offline` makes a member refuse deallocation, and `type_flag` is set on a single drive
  // because one such member is enough.
  struct Case {
    const char* name;
    kvapi::DriveGroupMode mode;
    std::uint32_t flags;
    std::uint64_t progress;
    kvapi::DriveGroupInitType init;
    bool new_group;
    bool one_offline;
    bool type_flag;
    std::uint32_t flags_after;
    std::uint64_t progress_after;
  };
  // Two traces: a dirty RAID1 group loses its old progress for 0 and gains the resync flag; a new
  // RAID6 group with default init has its members emptied, so the init flag goes and progress
  // becomes kNoProgress. The row that differs from the latter only in new_group keeps the init
  // flag, which guards the data of a restored group.
  const Case cases[] = {
      {"dirty raid1 resyncs", kvapi::DGM_RAID1, kDirty, kNoProgress, kvapi::DGIT_DEFAULT, false, false, false,
       kDirty | kResync, 0},
      {"dirty raid0 restarts only", kvapi::DGM_RAID0, kDirty, 500, kvapi::DGIT_DEFAULT, false, false, false, kDirty, 0},
      {"clean stored group gets dirty", kvapi::DGM_RAID5, 0, kNoProgress, kvapi::DGIT_DEFAULT, false, false, false,
       kDirty, kNoProgress},
      {"inconsistent stays", kvapi::DGM_RAID5, kBad | kDirty, 123, kvapi::DGIT_DEFAULT, false, false, false,
       kBad | kDirty, 123},
      {"dirty initialising keeps init", kvapi::DGM_RAID5, kInit | kDirty, 900, kvapi::DGIT_DEFAULT, false, false,
       false, kInit | kDirty, 0},
      {"new default deallocates", kvapi::DGM_RAID6, kInit, 0, kvapi::DGIT_DEFAULT, true, false, false, kDirty,
       kNoProgress},
      {"new default, one offline", kvapi::DGM_RAID6, kInit, 0, kvapi::DGIT_DEFAULT, true, true, false,
       kInit | kDirty, 0},
      {"stored default never deallocates", kvapi::DGM_RAID6, kInit, 0, kvapi::DGIT_DEFAULT, false, false, false,
       kInit | kDirty, 0},
      {"new background", kvapi::DGM_RAID6, kInit, 0, kvapi::DGIT_BACKGROUND, true, false, false, kInit | kDirty, 0},
      {"new foreground zeroes", kvapi::DGM_RAID6, kInit, 0, kvapi::DGIT_FOREGROUND, true, false, false,
       kInit | kDirty | kZero, 0},
      {"type flag zeroes", kvapi::DGM_RAID6, kInit, 0, kvapi::DGIT_DEFAULT, true, false, true, kInit | kDirty | kZero,
       0},
  };
  // Every row gets new drives, because joining a group, markers and type flags stay on the drive
  // object.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto drives = make_test_drives(5, page_.get());
    PhysicalDriveList members = join_all(drives, 1);
    // Must precede make_group, which looks at the member's state while it decides whether the
    // drives can be emptied.
    if (c.one_offline) drives[2]->set_marker(kvapi::PDM_OFFLINE);
    drives[0]->type_flag = c.type_flag;
    auto dg = make_group(1, c.mode, 3000, members, c.flags, c.progress, c.init, c.new_group);
    // The head-stripe flag is masked out, as the table says nothing about it.
    EXPECT_EQ(dg->flags & ~kSkip, c.flags_after);
    EXPECT_EQ(dg->progress, c.progress_after);
  }
}

// The deallocation that spares a new group its initialisation empties the
// members' data but not their metadata copies: until the group is stored, each
// member must still be the free drive its copies describe. A drive whose
// copies cannot be read first is not deallocated, and the group initialises.
TEST_F(DriveGroupTest, NewGroupDeallocationKeepsTheMembersMetadataCopies) {
  constexpr std::uint64_t kSectors = 1 << 16;
  const std::uint64_t meta = meta_area_offset(kSectors);
  const std::string config = "a stored configuration";
  // The header is made from the same config text that is written to the config areas, so the
  // copies on the drive belong together.
  const MetaHeaderBytes header_bytes = encode_meta_header(make_meta_header(1, 2, 3, config));
  const std::string header(header_bytes.begin(), header_bytes.end());
  auto make_members = [&] {
    std::vector<std::shared_ptr<MemoryDrive>> drives;
    for (int i = 0; i < 2; ++i) {
      drives.push_back(std::make_shared<MemoryDrive>(
          testing::test_drive_config(i, "kalvo.nvme:" + std::to_string(i), kvapi::PDT_NVME_PCI), kSectors));
      drives.back()->set_instance(i);
      // Lets a deallocation really blank the fake's contents; without it the surviving copies
      // would prove nothing.
      drives.back()->dealloc_empties = true;
      for (int area : {kMetaHeaderArea, kMetaSpareHeaderArea})
        drives.back()->write_bytes(meta + kMetadataAreas[area].offset, header);
      for (int area : {kMetaConfigArea, kMetaSpareConfigArea})
        drives.back()->write_bytes(meta + kMetadataAreas[area].offset, config);
      // Lies outside the metadata copies and stands for the content that must vanish.
      drives.back()->write_bytes(8192, "user data");
    }
    return drives;
  };
  auto join = [](const std::vector<std::shared_ptr<MemoryDrive>>& drives) {
    PhysicalDriveList members;
    for (const auto& d : drives) {
      d->join_dg(1, false);
      members.push_back(d);
    }
    return members;
  };

  // The good case: both drives can save their copies, so both are emptied, and the main and spare
  // copies must read back byte for byte.
  auto drives = make_members();
  auto dg = make_group(1, kvapi::DGM_RAID1, 1000, join(drives), kInit, 0, kvapi::DGIT_DEFAULT, true);
  EXPECT_EQ(dg->progress, kNoProgress) << "deallocated: nothing to initialise";
  for (const auto& d : drives) {
    EXPECT_EQ(d->dealloc_calls, 1);
    EXPECT_EQ(d->read_bytes(8192, 9), std::string(9, '\0')) << "the data is gone";
    for (int area : {kMetaHeaderArea, kMetaSpareHeaderArea})
      EXPECT_EQ(d->read_bytes(meta + kMetadataAreas[area].offset, header.size()), header) << area;
    for (int area : {kMetaConfigArea, kMetaSpareConfigArea})
      EXPECT_EQ(d->read_bytes(meta + kMetadataAreas[area].offset, config.size()), config) << area;
  }

  auto unreadable = make_members();
  // The first request of this drive fails, and that is the read of its metadata copies. The drive
  // must then refuse before it deallocates, which the zero call count and the surviving user data
  // show.
  unreadable[1]->io_results.push_back(-5);
  dg = make_group(1, kvapi::DGM_RAID1, 1000, join(unreadable), kInit, 0, kvapi::DGIT_DEFAULT, true);
  // One refusing member is enough to send the whole group back to normal initialisation from 0.
  EXPECT_EQ(dg->flags & kInit, kInit) << "initialised instead";
  EXPECT_EQ(dg->progress, 0u);
  EXPECT_EQ(unreadable[1]->dealloc_calls, 0);
  EXPECT_EQ(unreadable[1]->read_bytes(8192, 9), "user data");
}

TEST_F(DriveGroupTest, OnlyMembersThatAreNotNvmeDrivesAreReset) {
  auto fakes = make_test_drives(2, page_.get());
  auto nvme = make_test_drives(1, page_.get(), kvapi::PDT_NVME_PCI);
  PhysicalDriveList members = join_all(fakes, 0);
  // The NVMe drive comes from a second set and is joined by hand, giving one group with both kinds
  // of member.
  nvme[0]->join_dg(0, false);
  members.push_back(nvme[0]);
  make_group(0, kvapi::DGM_RAID5, 3000, members);
  EXPECT_EQ(fakes[0]->reset_calls, 1);
  EXPECT_EQ(fakes[1]->reset_calls, 1);
  EXPECT_EQ(nvme[0]->reset_calls, 0);
}

TEST_F(DriveGroupTest, VirtualDriveBookkeeping) {
  auto drives = make_test_drives(4, page_.get());
  auto dg = make_group(0, kvapi::DGM_RAID5, 3000, join_all(drives, 0), kSkip);
  ASSERT_NE(dg->create_vd(vd_record(0, 0, 3, 100)), nullptr);
  ASSERT_NE(dg->create_vd(vd_record(0, 1, 103, 100)), nullptr);
  EXPECT_EQ(dg->last_vd_id, 1);
  struct Probe {
    std::uint64_t offset;
    int vd;  // -1: none
  };
  // The drives cover 3-102 and 103-202. The probes take the first and last block of each, a block
  // in the skipped head (1), the first block behind the last drive (203) and some from the middle.
  for (const Probe& p : {Probe{150, 1}, Probe{50, 0}, Probe{250, -1}, Probe{1, -1}, Probe{3, 0}, Probe{102, 0},
                         Probe{103, 1}, Probe{202, 1}, Probe{203, -1}}) {
    VirtualDrive* vd = dg->find_vd_by_offset(p.offset);
    EXPECT_EQ(vd == nullptr ? -1 : vd->vd_id, p.vd) << p.offset;
  }

  LogCapture log;
  // Kept so that the three refused calls on a missing id can be shown to leave the counters alone.
  const std::uint64_t free = dg->free, used = dg->used;
  EXPECT_EQ(dg->remove_vd(5), -1);
  EXPECT_TRUE(log.contains(spdlog::level::err, "DG0: Can not remove nonexistent VD5"));
  EXPECT_EQ(dg->check_vd(5), -1);
  EXPECT_TRUE(log.contains(spdlog::level::err, "DG0: Can not check nonexistent VD5"));
  EXPECT_EQ(dg->stop_vd(5), -1);
  EXPECT_TRUE(log.contains(spdlog::level::err, "DG0: Can not stop nonexistent VD5"));
  EXPECT_EQ(dg->free, free);
  EXPECT_EQ(dg->used, used);

  EXPECT_EQ(dg->check_vd(1), 0) << "not started: nothing is open";
  EXPECT_EQ(dg->remove_vd(1), 0);
  // After the removal 3000 - 3 - 100 = 2897 blocks are free, and the log gives them in bytes of
  // 4096 per block.
  EXPECT_TRUE(log.contains(spdlog::level::info, "DG0: Delete VD1 end, DG free = " + std::to_string(2897 * 4096) +
                                                    " bytes"));
  EXPECT_EQ(dg->used, 103u);
  EXPECT_EQ(dg->last_vd_id, 0);
  EXPECT_EQ(dg->find_vd(1), nullptr);
}

TEST_F(DriveGroupTest, CreateVdRefusesBadRecordsAndLeavesTheGroup) {
  auto drives = make_test_drives(4, page_.get());
  auto dg = make_group(0, kvapi::DGM_RAID5, 3000, join_all(drives, 0), kSkip);
  ASSERT_NE(dg->create_vd(vd_record(0, 0, 3, 100)), nullptr);
  struct Case {
    const char* name;
    // Spoils one field of an otherwise valid record for VD1 at offset 103.
    std::function<void(kvapi::VirtualDriveConfig&)> edit;
    const char* line;
  };
  // The text rows are one character over the longest accepted length (222, 40, 20 and 8) or empty.
  // The last row has the right offset but an id in use; both refusals share one message, hence the
  // equal numbers in it.
  const Case cases[] = {
      {"nqn 223", [](auto& r) { r.set_nqn(std::string(223, 'n')); }, "create_vd: Invalid nvme name size"},
      {"empty nqn", [](auto& r) { r.set_nqn(""); }, "create_vd: Invalid nvme name size"},
      {"model 41", [](auto& r) { r.set_model(std::string(41, 'm')); }, "create_vd: Invalid nvme name size"},
      {"serial 21", [](auto& r) { r.set_serial(std::string(21, '1')); }, "create_vd: Invalid nvme name size"},
      {"fw_rev 9", [](auto& r) { r.set_fw_rev(std::string(9, 'f')); }, "create_vd: Invalid nvme name size"},
      {"offset one behind", [](auto& r) { r.set_block_offset(104); }, "DG0: VD1 block offset 104 != 103"},
      {"taken id", [](auto& r) { r.set_vd_id(0); }, "DG0: VD0 block offset 103 != 103"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvapi::VirtualDriveConfig r = vd_record(0, 1, 103, 100);
    c.edit(r);
    // A new capture for each row keeps a line logged by an earlier row from satisfying this one.
    LogCapture log;
    EXPECT_EQ(dg->create_vd(r), nullptr);
    EXPECT_TRUE(log.contains(spdlog::level::err, c.line)) << log.dump();
    EXPECT_EQ(dg->used, 103u);
    EXPECT_EQ(dg->free, 2897u);
    EXPECT_EQ(dg->vds.size(), 1u);
    EXPECT_EQ(dg->last_vd_id, 0);
  }
  // The longest nqn still allowed is accepted, which also shows that the refusals before it left
  // offset 103 and id 1 available.
  kvapi::VirtualDriveConfig longest = vd_record(0, 1, 103, 100);
  longest.set_nqn(std::string(222, 'n'));
  EXPECT_NE(dg->create_vd(longest), nullptr);
}

TEST_F(DriveGroupTest, VdSerialHashesModeGuidsIdAndLength) {
  auto a = std::make_shared<TestDrive>(testing::test_drive_config(0, "A"), page_.get());
  auto b = std::make_shared<TestDrive>(testing::test_drive_config(1, "B"), page_.get());
  auto dg = make_group(0, kvapi::DGM_RAID1, 1000, {a, b});
  // Pins the exact text that is hashed: the mode number, then A, B, 0 and 10. Any change to the
  // order or format would give existing drives a different serial.
  EXPECT_EQ(dg->make_vd_serial(0, 10), "B02749CC857B8177");
  EXPECT_NE(dg->make_vd_serial(0, 11), "B02749CC857B8177");
}

TEST_F(DriveGroupTest, SizeHelpersFollowTheMembers) {
  auto drives = make_test_drives(4, page_.get());
  auto dg = make_group(0, kvapi::DGM_RAID10, 1000, join_all(drives, 0));
  // The size helpers are given the mode and the four current members; the zero-init flag set
  // further down must not alter the used size.
  EXPECT_EQ(dg->get_data_disks(), 4);
  EXPECT_EQ(dg->get_required_pd_sects(), 4000u);
  EXPECT_EQ(dg->get_pd_used_sects(), 4000u);
  dg->flags |= kZero;
  EXPECT_EQ(dg->get_pd_used_sects(), 4000u);
  // 16384 bytes are 4 blocks of 4096, one for each of the 4 data disks, so nothing has to be
  // rounded.
  EXPECT_EQ(dg->align_vd_size(16384), 4u);
}

// The STAGED entry of an active group, byte for byte.
TEST_F(DriveGroupTest, StagesAnActiveGroup) {
  auto drives = make_test_drives(4, page_.get());
  auto dg = make_group(2, kvapi::DGM_RAID5, 3000, join_all(drives, 2), kSkip, 4242);
  const DGEntry e = ipc::staged_entry(*page_, 2);
  std::uint8_t bytes[sizeof(DGEntry)];
  std::memcpy(bytes, &e, sizeof e);
  // Starts as zeros, so every byte not set below is required to be 0, including the member slots
  // behind the fourth.
  std::uint8_t expected[sizeof(DGEntry)] = {};
  expected[0] = kvapi::DGM_RAID5;
  expected[2] = kvapi::DGS_OPTIMAL;
  expected[4] = 4;   // members
  expected[5] = 0;   // no check
  expected[6] = 0;   // no zero init
  expected[7] = 16;  // RBS_HIGH
  // The progress of 4242 survives creation because the group was not passed in as dirty.
  const std::uint64_t size = 3000, progress = 4242;
  std::memcpy(expected + 8, &size, 8);
  std::memcpy(expected + 16, &progress, 8);
  for (int i = 0; i < 4; ++i) {
    // Each member takes 8 bytes from offset 24 on, so member 2 begins at byte 40.
    std::uint8_t* m = expected + 24 + 8 * i;
    m[0] = static_cast<std::uint8_t>(i);  // instance
    m[1] = kvapi::PDS_ONLINE;
    m[2] = kvapi::PDT_FAKE;
    m[3] = 0;  // queue length 0, LBA shift 0
    const std::int32_t nsid = 1;
    std::memcpy(m + 4, &nsid, 4);
  }
  EXPECT_EQ(std::memcmp(bytes, expected, sizeof bytes), 0);
}

TEST_F(DriveGroupTest, StagingFollowsChecksZeroInitAndMissingMembers) {
  testing::ScopedConsistencyChecks checks;
  // Keyed by group id: group 1 has a check with policy 2 at position 555. The staged progress is
  // then the check's position and not the group's own kNoProgress.
  checks->running[1] = RunningCheck{2, 555};
  auto drives = make_test_drives(3, page_.get());
  auto dg = make_group(1, kvapi::DGM_RAID5, 3000, join_all(drives, 1), kSkip, kNoProgress);
  DGEntry e = ipc::staged_entry(*page_, 1);
  EXPECT_EQ(e.cc_policy, 2);
  EXPECT_EQ(e.progress, 555u);

  // A zero-initialising group runs at full speed; the check waits for it.
  dg->flags |= kvapi::DGF_INIT | kZero;
  dg->update_state();
  e = ipc::staged_entry(*page_, 1);
  EXPECT_EQ(e.state, kvapi::DGS_INIT);
  EXPECT_EQ(e.zero_init, 1);
  EXPECT_EQ(e.rebuild_speed, 16);
  EXPECT_EQ(e.cc_policy, 0);
  // Removes the init flags so that the degraded state below comes from the missing member alone,
  // and lowers the speed so that the group's own setting can be told from the full speed seen
  // above.
  dg->flags &= ~(kvapi::DGF_INIT | kZero);
  dg->rebuild_speed = kvapi::RBS_LOW;

  // A member that goes missing is marked stale so it is rebuilt when it returns.
  drives[1]->hot_removed();
  dg->update_state();
  e = ipc::staged_entry(*page_, 1);
  EXPECT_EQ(e.state, kvapi::DGS_DEGRADED);
  EXPECT_EQ(e.member_count, 3);
  EXPECT_EQ(e.members[1].pd_state, kvapi::PDS_MISSING);
  EXPECT_EQ(e.rebuild_speed, 1);
  EXPECT_EQ(e.cc_policy, 0) << "a degraded group runs no check";
  // update_state writes to the drive as well: it sets the degraded flag and puts the rebuild
  // position at 0.
  EXPECT_NE(drives[1]->flags() & kvapi::PDF_DEGRADED, 0u);
  EXPECT_EQ(drives[1]->rebuild_pos(), 0u);

  // Offline: member_count 0, the rest as it was.
  drives[2]->hot_removed();
  dg->update_state();
  e = ipc::staged_entry(*page_, 1);
  EXPECT_EQ(dg->state, kvapi::DGS_OFFLINE);
  EXPECT_EQ(e.member_count, 0);
  // The entry still says degraded while the object says offline, so a reader of the page has to
  // recognise an offline group by the member count of 0.
  EXPECT_EQ(e.state, kvapi::DGS_DEGRADED);
}

// The drive-group state events stored so far.
std::vector<EventRow> dg_events() {
  std::vector<EventRow> out;
  for (const EventRow& e : testing::stored_events()) {
    // A row with a pd_id is about a drive and not the group, so it is left out even when it also
    // names a group.
    if (e.keys.count("st_old") != 0 && e.keys.count("dg_id") != 0 && e.keys.count("pd_id") == 0) out.push_back(e);
  }
  return out;
}

TEST_F(DriveGroupTest, StateEventsOnChangesOnly) {
  auto drives = make_test_drives(2, page_.get());
  // Counted relative to what is stored already, as making and joining the drives may have added
  // rows.
  auto before = dg_events().size();
  auto dg = make_group(0, kvapi::DGM_RAID1, 1000, join_all(drives, 0));
  auto events = dg_events();
  ASSERT_EQ(events.size(), before + 1) << "the first derivation always adds one";
  EXPECT_EQ(events.back().event_type, dg_state_event_code(kvapi::DGS_OPTIMAL));
  EXPECT_EQ(events.back().keys.at("dg_id"), "0");
  EXPECT_EQ(events.back().keys.at("st_old"), "unknown");
  // The state is derived again with nothing changed, so no second event may appear.
  dg->update_state();
  EXPECT_EQ(dg_events().size(), before + 1);
  drives[1]->set_marker(kvapi::PDM_BAD);
  // Set by hand to show that deriving the state clears it.
  dg->restart_mark = true;
  dg->update_state();
  EXPECT_FALSE(dg->restart_mark);
  events = dg_events();
  EXPECT_EQ(events.back().event_type, dg_state_event_code(kvapi::DGS_DEGRADED));
  EXPECT_EQ(events.back().keys.at("st_old"), "optimal");
}

TEST_F(DriveGroupTest, RemoveTakesEveryMemberOutUnlessVdsRemain) {
  testing::ScopedConsistencyChecks checks;
  auto drives = make_test_drives(3, page_.get());
  auto dg = make_group(3, kvapi::DGM_RAID5, 3000, join_all(drives, 3), kSkip);
  // Three RAID5 members have 2 data disks, so here the head is 2 blocks and the first drive starts
  // at 2.
  ASSERT_NE(dg->create_vd(vd_record(3, 0, 2, 100)), nullptr);
  LogCapture log;
  // Refused because of the virtual drive. The same call succeeds further down once that drive is
  // gone.
  dg->remove();
  EXPECT_TRUE(log.contains(spdlog::level::err, "DG3: Deleting DG which contains VD"));
  EXPECT_EQ(dg->members.size(), 3u);
  ASSERT_EQ(dg->remove_vd(0), 0);
  dg->remove();
  EXPECT_TRUE(dg->members.empty());
  for (const auto& pd : drives) {
    EXPECT_EQ(pd->dg_id(), -1);
    EXPECT_EQ(pd->flags() & kvapi::PDF_USED, 0u);
  }
  EXPECT_EQ(ipc::staged_entry(*page_, 3).member_count, 0);
  // Holds the id once: the refused call returned before it cleared the check error.
  EXPECT_EQ(checks->cleared, std::vector<int>{3});
}

TEST_F(DriveGroupTest, MemberListOperationsKeepPositions) {
  auto drives = make_test_drives(4, page_.get());
  auto dg = make_group(0, kvapi::DGM_RAID10, 1000, join_all(drives, 0));
  auto guids = [&] {
    std::vector<std::string> out;
    for (const auto& pd : dg->members) out.push_back(pd->guid());
    return out;
  };
  // The returned position is what insert_pd needs later to put the drive back in its old place.
  EXPECT_EQ(dg->remove_pd(drives[1]), 1);
  EXPECT_EQ(guids(), (std::vector<std::string>{"kalvo.fake:0", "kalvo.fake:2", "kalvo.fake:3"}));
  EXPECT_EQ(drives[1]->dg_id(), -1);
  // The drive is out of the list by now, so its guid finds nothing.
  EXPECT_EQ(dg->remove_pd(drives[1]), -2);
  dg->insert_pd(drives[1], 1);
  EXPECT_EQ(guids(), (std::vector<std::string>{"kalvo.fake:0", "kalvo.fake:1", "kalvo.fake:2", "kalvo.fake:3"}));
  EXPECT_EQ(drives[1]->state(), kvapi::PDS_REBUILD);
  EXPECT_EQ(drives[1]->reset_calls, 2) << "once at creation, once when inserted";

  // Matched by guid: a new object of a member's guid finds that member.
  auto spare = make_test_drives(5, page_.get())[4];
  auto twin = std::make_shared<TestDrive>(testing::test_drive_config(9, "kalvo.fake:3"), page_.get());
  // The first argument is the drive to be replaced, so it is the spare that is looked up and not
  // found, although drives[0] is a member.
  EXPECT_EQ(dg->replace_pd(spare, drives[0]), -2) << "the spare is no member";
  ASSERT_EQ(dg->replace_pd(twin, spare), 0);
  // The spare takes the position of the drive it replaces, so the other members keep theirs.
  EXPECT_EQ(guids(), (std::vector<std::string>{"kalvo.fake:0", "kalvo.fake:1", "kalvo.fake:2", "kalvo.fake:4"}));
  EXPECT_EQ(spare->dg_id(), 0);
  EXPECT_EQ(spare->state(), kvapi::PDS_REBUILD);

  // A replacement whose reset fails leaves again; the list stays.
  auto broken = std::make_shared<TestDrive>(testing::test_drive_config(10, "kalvo.fake:10"), page_.get());
  broken->set_instance(10);
  // Several failures are queued so that a repeated reset would fail as well.
  broken->reset_results = {-5, -5, -5};
  EXPECT_NE(dg->replace_pd(drives[0], broken), 0);
  EXPECT_EQ(guids(), (std::vector<std::string>{"kalvo.fake:0", "kalvo.fake:1", "kalvo.fake:2", "kalvo.fake:4"}));
  // The failed replacement belongs to no group again, while the drive it was meant to replace is
  // still a member.
  EXPECT_EQ(broken->dg_id(), -1);
  EXPECT_EQ(drives[0]->dg_id(), 0);
}

TEST_F(DriveGroupTest, FinishRecoveryEndsTheOperation) {
  testing::ScopedConsistencyChecks checks;
  auto drives = make_test_drives(3, page_.get());
  auto dg = make_group(0, kvapi::DGM_RAID5, 3000, join_all(drives, 0), kInit | kZero, 0, kvapi::DGIT_FOREGROUND);
  ASSERT_EQ(dg->state, kvapi::DGS_INIT);
  // Set after construction, since the constructor's state derivation would have cleared it.
  dg->restart_mark = true;
  dg->progress = 0;
  dg->finish_recovery();
  // With the mark set, the position stays at 0 and the work is still due, yet the operation flags
  // are dropped and the check error is cleared all the same.
  EXPECT_EQ(dg->progress, 0u) << "a restarted resynchronisation is not done";
  EXPECT_EQ(dg->flags & (kInit | kResync | kZero), 0u);
  EXPECT_EQ(checks->cleared, std::vector<int>{0});
  // Without the mark the same call ends the operation for good and sets kNoProgress.
  dg->restart_mark = false;
  dg->finish_recovery();
  EXPECT_EQ(dg->progress, kNoProgress);
  // The state is derived anew here; with the init flag gone and all three members online it comes
  // out optimal.
  dg->update_state();
  EXPECT_EQ(dg->state, kvapi::DGS_OPTIMAL);
}

}  // namespace
}  // namespace kalvo

// Drive groups and virtual drives on the simulated machine: the kernel
// driver's groups and KALVO disks, the DMA space's queue pages, NVMe drives'
// images, the dmsetup program absent and scripted.
#include <fstream>

#include <gtest/gtest.h>

#include "device/kernel_records.h"
#include "drives/drive_group.h"
#include "drives/testing/dg_test_support.h"
#include "drives/testing/drive_machine_test.h"
#include "gpu/device_tables.h"
#include "gpu/dma_space.h"
#include "gpu/ipc_page_access.h"
#include "machine/machine.h"
#include "machine/state.h"
#include "win/process.h"

namespace kalvo {
namespace {

using testing::join_all;
using testing::make_test_drives;
using testing::vd_record;

// Reads the machine's state anew on each call, so a result kept in a variable is a snapshot.
// Checks made after another driver call must call this again.
nlohmann::json driver_section(const char* name) { return machine::read_state()["kdriver"][name]; }

class DgMachineTest : public testing::DriveMachineTest {
 protected:
  // The DMA space is built from the kernel interface and the GPU, so make_gpu() has to come first.
  // A failed assertion here keeps the test body from running.
  void SetUp() override {
    DriveMachineTest::SetUp();
    make_gpu();
    dma_ = create_dma_space(kernel_, gpu_);
    ASSERT_TRUE(dma_) << log_.dump();
    // Puts the queue pair table in a known state. The life test relies on an entry no group has
    // claimed reading qid 0xFFFF.
    fill_nvme_qps();
  }
  // The last argument, false, marks the group as one that existed before, so creating it takes no
  // deallocation shortcut. kNoProgress means that no background work is under way.
  std::shared_ptr<KalvoDriveGroup> group(int id, kvapi::DriveGroupMode mode, std::uint64_t size,
                                         PhysicalDriveList members, std::uint32_t flags = kvapi::DGF_SKIP_HEAD_STRIPE) {
    return create_drive_group(id, mode, size, std::move(members), page_.get(), kernel_, flags, 1, kNoProgress,
                              kvapi::DGIT_DEFAULT, kvapi::RBS_HIGH, false);
  }
};

// The group id varies between cases so that the queue index and drive key arithmetic is also
// checked away from 0.
struct ModeCase {
  kvapi::DriveGroupMode mode;
  int members;
  int dg_id;
};

class DgLifeTest : public DgMachineTest, public ::testing::WithParamInterface<ModeCase> {};

// A group of each mode through its whole life in the kernel driver.
TEST_P(DgLifeTest, StartResetQueuesVirtualDrivesAndStop) {
  const ModeCase c = GetParam();
  auto drives = make_test_drives(c.members, page_.get());
  auto dg = group(c.dg_id, c.mode, 1 << 20, join_all(drives, c.dg_id));
  ASSERT_EQ(dg->start(), 0) << log_.dump();
  const std::string key = std::to_string(c.dg_id);
  // The size is handed over in blocks, and the driver must hold exactly the number given at
  // creation.
  EXPECT_EQ(driver_section("drive_groups")[key]["blocks"], 1 << 20);
  EXPECT_TRUE(log_.contains(spdlog::level::info, "DG" + key + ": Start DG" + key + " end (mode "));
  EXPECT_NE(dg->start(), 0) << "the driver holds the group already";
  ASSERT_EQ(dg->reset(), 0);
  EXPECT_EQ(driver_section("drive_groups")[key]["resets"], 1);

  // The queues, behind a zeroed doorbell page.
  const PageDesc doorbells = dma_->get_dg_dbl_page(c.dg_id);
  // Filled with a non-zero pattern first. Otherwise a page that happened to be zero already would
  // pass the check below without any clearing.
  std::memset(reinterpret_cast<void*>(doorbells.host_addr), 0xAB, 4096);
  std::set<int> changed;
  setup_dg_queues(c.dg_id, *dma_, changed);
  const auto* db = reinterpret_cast<const std::uint8_t*>(doorbells.host_addr);
  EXPECT_TRUE(std::all_of(db, db + 4096, [](std::uint8_t b) { return b == 0; }));
  // A group owns 128 consecutive entries starting at 2080 + 128 * id. Group 3, for example, has
  // 2464 to 2591, and the set must hold exactly these indices.
  ASSERT_EQ(changed.size(), 128u);
  EXPECT_EQ(*changed.begin(), 2080 + 128 * c.dg_id);
  EXPECT_EQ(*changed.rbegin(), 2080 + 128 * c.dg_id + 127);
  // Queue ids start at 1 while table entries start at 0, hence the - 1. Queue 64 of group 1 is
  // entry 2080 + 128 + 63 = 2271. The first, a middle and the last queue are sampled.
  for (int qid : {1, 64, 128}) {
    const NVMeQPDesc& qp = nvme_qps()[2080 + 128 * c.dg_id + qid - 1];
    EXPECT_EQ(qp.qid, qid);
    EXPECT_EQ(qp.sq_addr_p, dma_->get_dg_sq_page(c.dg_id, qid).phys_addr);
    EXPECT_EQ(qp.cq_addr_p, dma_->get_dg_cq_page(c.dg_id, qid).phys_addr);
    // Doorbells are four bytes wide and come in pairs, submission before completion. Queue 1 has
    // bytes 8 and 12 of the page, and queue 128 has bytes 1024 and 1028, so the group's doorbells
    // fit in one page.
    EXPECT_EQ(qp.sq_db_h, doorbells.host_addr + 2 * qid * 4);
    EXPECT_EQ(qp.cq_db_h, doorbells.host_addr + (2 * qid + 1) * 4);
  }
  EXPECT_EQ(nvme_qps()[2080 + 128 * c.dg_id - 1].qid, 0xFFFF) << "the entry before is another group's";

  // The staged entry names every member in order.
  const DGEntry staged = ipc::staged_entry(*page_, c.dg_id);
  // No update_state() call precedes this check, so the entry must have been staged by the group's
  // own creation or start-up calls.
  EXPECT_EQ(staged.mode, c.mode);
  EXPECT_EQ(staged.state, kvapi::DGS_OPTIMAL);
  ASSERT_EQ(staged.member_count, c.members);
  // Order matters as much as presence: the position in the entry is the member's place in the
  // stripe layout.
  for (int i = 0; i < c.members; ++i) EXPECT_EQ(staged.members[i].pd_inst, drives[i]->instance());

  // Two virtual drives back to back, started as KALVO disks.
  const std::uint64_t len0 = dg->align_vd_size(10 << 20), len1 = dg->align_vd_size(5 << 20);
  VirtualDrive* vd0 = dg->create_vd(vd_record(*dg, 0, len0));
  ASSERT_NE(vd0, nullptr);
  VirtualDrive* vd1 = dg->create_vd(vd_record(*dg, 1, len1));
  ASSERT_NE(vd1, nullptr);
  // The first drive starts one block per data disk into the group and not at 0, since the head
  // stripe is skipped. With three RAID5 members that is block 2.
  EXPECT_EQ(vd0->block_offset, static_cast<std::uint64_t>(dg->get_data_disks()));
  EXPECT_EQ(vd1->block_offset, vd0->block_offset + len0);
  // A drive has a disk path only while it is started. Before start and after stop the answer is
  // the text "N/A", not an empty string.
  EXPECT_EQ(vd0->get_disk_path(), "N/A");
  ASSERT_EQ(vd0->start(), 0) << log_.dump();
  ASSERT_EQ(vd1->start(), 0) << log_.dump();
  // rfind with position 0 is a prefix test. The number after the prefix is given by the machine,
  // so only its difference between the two drives is checked.
  EXPECT_EQ(vd0->get_disk_path().rfind("\\\\.\\PHYSICALDRIVE", 0), 0u) << vd0->get_disk_path();
  EXPECT_NE(vd0->get_disk_path(), vd1->get_disk_path());
  // One table of the disks present answers each drive as its own lookup does.
  const OwnDiskTable disks = list_own_disks();
  EXPECT_EQ(vd0->get_disk_path(disks), vd0->get_disk_path());
  EXPECT_EQ(vd1->get_disk_path(disks), vd1->get_disk_path());
  // An empty name must not match some disk in the table by accident.
  EXPECT_EQ(own_disk_name(disks, ""), "N/A");
  const nlohmann::json vds = driver_section("virtual_drives");
  EXPECT_TRUE(vds.contains(std::to_string(vd1->vd_key)));
  // The key packs the group id above bit 16 and the drive's id below it: drive 1 of group 2 has
  // key 131073. This keeps keys distinct across groups in the driver's single table.
  EXPECT_EQ(vd1->vd_key, static_cast<std::uint32_t>(c.dg_id << 16 | 1));
  EXPECT_EQ(vds[std::to_string(vd0->vd_key)]["optimal"], true);

  // Resumed: bit 32 for an optimal group, not while resynchronising.
  ASSERT_EQ(vd0->resume(), 0);
  // The section is read again here because vds was taken before the resume and would still show
  // the old counters.
  EXPECT_EQ(driver_section("virtual_drives")[std::to_string(vd0->vd_key)]["resumes"], 1);
  EXPECT_EQ(driver_section("virtual_drives")[std::to_string(vd0->vd_key)]["optimal"], true);
  // RAID0 holds no second copy or parity to resynchronise, so this state is tried on the other
  // modes only.
  if (c.mode != kvapi::DGM_RAID0) {
    // The state is set by hand, without touching flags or members. update_state() at the end of
    // the block therefore derives the optimal state again.
    dg->state = kvapi::DGS_RESYNC;
    ASSERT_EQ(vd0->resume(), 0);
    EXPECT_EQ(driver_section("virtual_drives")[std::to_string(vd0->vd_key)]["optimal"], false);
    dg->update_state();
  }

  // The driver refuses to destroy a group that still has drives.
  EXPECT_NE(dg->stop(), 0);
  // Drives stop before their group, and each is stopped before it is removed. The group can be
  // stopped once the driver holds no drive of it.
  ASSERT_EQ(vd1->stop(), 0);
  ASSERT_EQ(vd0->stop(), 0);
  EXPECT_EQ(vd0->stop(), 0) << "stopping a stopped drive sends nothing";
  EXPECT_EQ(vd0->get_disk_path(), "N/A");
  EXPECT_EQ(vd0->get_disk_path(list_own_disks()), "N/A");
  EXPECT_TRUE(driver_section("virtual_drives").empty());
  ASSERT_EQ(dg->remove_vd(1), 0);
  ASSERT_EQ(dg->remove_vd(0), 0);
  // Removing both drives gives back all their space. What remains in use is the skipped head
  // stripe, the same offset the first drive started at.
  EXPECT_EQ(dg->used, static_cast<std::uint64_t>(dg->get_data_disks()));
  ASSERT_EQ(dg->stop(), 0);
  EXPECT_FALSE(driver_section("drive_groups").contains(key));
  dg->remove();
  // remove() also clears the staged entry. Otherwise the next launch of the kernels would still
  // find the members listed.
  EXPECT_EQ(ipc::staged_entry(*page_, c.dg_id).member_count, 0);
}

// RAID10 gets two mirror pairs, and RAID6 gets three data disks beside its two parity disks. Group
// id 0 can serve two cases because each case runs on a fixture of its own.
INSTANTIATE_TEST_SUITE_P(Modes, DgLifeTest,
                         ::testing::Values(ModeCase{kvapi::DGM_RAID0, 2, 0}, ModeCase{kvapi::DGM_RAID1, 2, 1},
                                           ModeCase{kvapi::DGM_RAID10, 4, 2}, ModeCase{kvapi::DGM_RAID5, 3, 3},
                                           ModeCase{kvapi::DGM_RAID6, 5, 0}),
                         [](const auto& info) { return kvapi::DriveGroupMode_Name(info.param.mode); });

// Each refusal is followed by a check of the object or the driver's table, since a failed call
// must leave both as they were.
TEST_F(DgMachineTest, KernelRefusalsChangeNoObject) {
  auto drives = make_test_drives(3, page_.get());
  auto dg = group(1, kvapi::DGM_RAID5, 1 << 20, join_all(drives, 1));
  EXPECT_NE(dg->reset(), 0) << "not created yet";
  EXPECT_TRUE(log_.contains(spdlog::level::err, "DG1: Can not reset DG in kernel module"));
  // Stopping a group the driver does not hold is an error, whereas stopping a drive that is
  // already stopped succeeds.
  EXPECT_NE(dg->stop(), 0);
  ASSERT_EQ(dg->start(), 0);
  VirtualDrive* vd = dg->create_vd(vd_record(*dg, 0, 300));
  ASSERT_NE(vd, nullptr);
  // A serial that is no hexadecimal number is refused before the driver sees it.
  vd->serial = "XYZ";
  // The driver's table is still empty after this, which shows that the serial was rejected before
  // any request was sent.
  EXPECT_EQ(vd->start(), -22);
  EXPECT_FALSE(vd->started);
  EXPECT_TRUE(driver_section("virtual_drives").empty());
  // Same drive id and size, now with a serial the group makes itself. The earlier refusal must not
  // keep the drive from starting.
  vd->serial = dg->make_vd_serial(0, 300);
  ASSERT_EQ(vd->start(), 0);
  // A group the driver does not hold refuses its drives: the object stays stopped.
  auto absent = group(2, kvapi::DGM_RAID5, 1 << 20, {});
  VirtualDrive* orphan = absent->create_vd(vd_record(*absent, 0, 300));
  ASSERT_NE(orphan, nullptr);
  EXPECT_NE(orphan->start(), 0);
  EXPECT_FALSE(orphan->started);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "DG2: Can not start VD0: "));
  ASSERT_EQ(vd->stop(), 0);
  ASSERT_EQ(dg->stop(), 0);
}

// Start returns 0 although nothing starts, so a caller has to look at started to learn whether the
// disk is there.
TEST_F(DgMachineTest, StartWaitsForTheGroup) {
  auto drives = make_test_drives(3, page_.get());
  auto dg = group(0, kvapi::DGM_RAID5, 1 << 20, join_all(drives, 0),
                  kvapi::DGF_SKIP_HEAD_STRIPE | kvapi::DGF_INIT | kvapi::DGF_ZERO_INIT);
  ASSERT_EQ(dg->start(), 0);
  VirtualDrive* vd = dg->create_vd(vd_record(*dg, 0, 300));
  ASSERT_NE(vd, nullptr);
  EXPECT_EQ(vd->start(), 0);
  EXPECT_FALSE(vd->started);
  EXPECT_TRUE(log_.contains(spdlog::level::info, "DG0: Skip start VD0 in state init(ZERO)")) << log_.dump();
  // Only the zeroing flag is dropped. DGF_INIT stays set, so losing one member takes the group
  // offline at once instead of leaving it degraded.
  dg->flags &= ~static_cast<std::uint32_t>(kvapi::DGF_ZERO_INIT);
  drives[0]->hot_removed();
  dg->update_state();
  EXPECT_EQ(dg->state, kvapi::DGS_OFFLINE);
  EXPECT_EQ(vd->start(), 0);
  EXPECT_FALSE(vd->started);
  EXPECT_TRUE(log_.contains(spdlog::level::warn, "DG0: Cannot start VD0 in state offline"));
  ASSERT_EQ(dg->stop(), 0);
}

// ---- stripe cache ---------------------------------------------------------------

class StripeCacheTest : public DgMachineTest {
 protected:
  void SetUp() override {
    DgMachineTest::SetUp();
    // Real time: os_exec's deadline must not pass while dmsetup answers.
    platform::set_time_scale(1);
    drives_ = make_test_drives(3, page_.get());
    dg_ = group(0, kvapi::DGM_RAID5, 1 << 20, join_all(drives_, 0));
    ASSERT_EQ(dg_->start(), 0);
    // Drive 0 holds the data and drive 1 is its cache. Both come from the same group and are
    // borrowed pointers, so dg_ has to outlive their use.
    vd_ = dg_->create_vd(vd_record(*dg_, 0, 1000));
    cache_ = dg_->create_vd(vd_record(*dg_, 1, 100));
    ASSERT_TRUE(vd_ && cache_);
    // The link is needed in both directions: cache_vd leads from the served drive to its cache,
    // and cached_vd leads back for questions asked of the cache drive.
    vd_->cache_vd = cache_;
    cache_->cached_vd = vd_;
  }
  void TearDown() override {
    // Replaced first, because a test's handler captures that test's local variables by reference.
    // They are gone by now, and stopping a drive must not reach them.
    win::register_simulated_program("dmsetup", {});
    // The pointers are null if SetUp stopped at a failed assertion. Results are ignored because a
    // test may leave the cache active or the drives stopped.
    if (vd_) vd_->stop();
    if (cache_) cache_->stop();
    if (dg_) dg_->stop();
    DgMachineTest::TearDown();
  }
  // A failed assertion in a helper leaves only the helper, so the calling test would go on to its
  // own checks.
  void start_both() {
    ASSERT_EQ(vd_->start(), 0);
    ASSERT_EQ(cache_->start(), 0);
  }

  std::vector<std::shared_ptr<testing::TestDrive>> drives_;
  std::shared_ptr<KalvoDriveGroup> dg_;
  VirtualDrive* vd_ = nullptr;
  VirtualDrive* cache_ = nullptr;
};

TEST_F(StripeCacheTest, RefusesWithoutLinksOrStartedDrives) {
  double progress = 0;
  // The preconditions are tried one at a time, and the log text tells them apart because each
  // returns the same -22.
  EXPECT_EQ(vd_->setup_stripe_cache(false), -22);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "BUG: VD not started while setting up stripe-cache"));
  ASSERT_EQ(vd_->start(), 0);
  EXPECT_EQ(vd_->setup_stripe_cache(false), -22);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "BUG: Cache VD not started while setting up stripe-cache"));
  // The cache drive is not started either, yet the missing link is what gets reported. The link is
  // therefore checked before the cache's own start.
  EXPECT_EQ(cache_->setup_stripe_cache(false), -22);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "BUG: cache_vd not set while setting up stripe-cache"));
  EXPECT_EQ(vd_->get_cache_flush_progress(progress), -40);
  // Asked of the cache drive itself, progress is complete at once and the status is a fixed label.
  // The served drive has no status text until its cache is active.
  EXPECT_EQ(cache_->get_cache_flush_progress(progress), 0);
  EXPECT_EQ(progress, 1.0);
  EXPECT_EQ(cache_->get_cache_status({}), "= Stripe Cache =");
  EXPECT_EQ(vd_->get_cache_status({}), "");
}

TEST_F(StripeCacheTest, WithoutDmsetupNothingBecomesActive) {
  start_both();
  // The KALVO disks of this machine take no writes, so clearing the cache head
  // fails first and nothing is run. The write fails at the driver's deadline,
  // machine time that no program has to keep up with.
  platform::set_time_scale(0);
  // The argument true asks for the cache head to be cleared first. The next call passes false,
  // skips that write and so gets as far as running dmsetup.
  EXPECT_LT(vd_->setup_stripe_cache(true), 0);
  platform::set_time_scale(1);
  // The failure must come from the write alone: this message would show that dmsetup had been
  // tried.
  EXPECT_FALSE(log_.contains("Failed to add stripe cache"));
  EXPECT_EQ(vd_->setup_stripe_cache(false), -40);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to add stripe cache: -40"));
  EXPECT_FALSE(vd_->dm_active);
  EXPECT_EQ(vd_->check_busy(), 0);
  double progress = 0;
  // With no active device there is nothing to remove, so removal succeeds at once and does not
  // wait for a flush.
  EXPECT_EQ(vd_->remove_stripe_cache(true, progress), 0);
  EXPECT_EQ(vd_->start_cache_flush(), -40);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to start flushing stripe cache: -40"));
  EXPECT_EQ(vd_->get_cache_status({}), "");
  EXPECT_EQ(dg_->check_vd(0), 0);
}

TEST_F(StripeCacheTest, ScriptedDmsetup) {
  // The handler captures these by reference. The test changes the answers between calls by
  // assigning to the strings, and reads back each command line from calls.
  std::vector<std::vector<std::string>> calls;
  std::string info_output = "0\n", status_output = "0 8000 stripecache 3 400 100\n";
  win::register_simulated_program("dmsetup", [&](const std::vector<std::string>& argv, std::string& out) {
    calls.push_back(argv);
    if (argv.size() > 1 && argv[1] == "info") out = info_output;
    if (argv.size() > 1 && argv[1] == "status") out = status_output;
    return 0;
  });
  start_both();
  ASSERT_EQ(vd_->setup_stripe_cache(false), 0) << log_.dump();
  EXPECT_TRUE(vd_->dm_active);
  ASSERT_EQ(calls.size(), 1u);
  // Device-mapper tables count 512-byte sectors, so a drive of 1000 blocks of 4096 bytes has
  // length 8000. The data disk comes before the cache disk, and the device is named after group
  // and drive id.
  const std::vector<std::string> create{"dmsetup", "create", "dg0vd0", "--table",
                                        "0 8000 stripecache 2 " + vd_->get_disk_path() + " " +
                                            cache_->get_disk_path() + " 0"};
  EXPECT_EQ(calls[0], create);
  // A second setup returns success without running anything, as the unchanged call count shows.
  EXPECT_EQ(vd_->setup_stripe_cache(false), 0) << "already active";
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(vd_->get_cache_status({}), "/dev/mapper/dg0vd0");

  // Open count: 0 is free, anything else or nothing readable is busy.
  for (auto [output, busy] : {std::pair{"0\n", 0}, {"  2\n", -16}, {"", -16}, {"x\n", -16}}) {
    info_output = output;
    EXPECT_EQ(vd_->check_busy(), busy) << output;
  }
  EXPECT_EQ(calls.back(),
            (std::vector<std::string>{"dmsetup", "info", "-c", "-o", "open", "--noheadings", "/dev/mapper/dg0vd0"}));
  info_output = "1\n";
  EXPECT_EQ(cache_->check_busy(), -16) << "the cache drive looks at the device it serves";

  // Flush progress.
  double ratio = 0;
  ASSERT_EQ(vd_->get_cache_flush_progress(ratio), 0);
  // The last two numbers are the total of dirty blocks and those already flushed: 100 of 400 gives
  // 0.25.
  EXPECT_DOUBLE_EQ(ratio, 0.25);
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"dmsetup", "status", "/dev/mapper/dg0vd0"}));
  status_output = "0 8000 stripecache";
  EXPECT_EQ(vd_->get_cache_flush_progress(ratio), -22);
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "Failed to parse progress string"));
  // A total of 0 is refused, so it is never used as a divisor. The line parses, but the result is
  // still -22.
  status_output = "0 8000 stripecache 3 0 0";
  EXPECT_EQ(vd_->get_cache_flush_progress(ratio), -22);
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "Failed to parse total dirty blocks"));

  ASSERT_EQ(vd_->start_cache_flush(), 0);
  EXPECT_EQ(calls.back(),
            (std::vector<std::string>{"dmsetup", "message", "/dev/mapper/dg0vd0", "0", "cleaner"}));

  // Removal waits for the flush, then the platform cannot remove the device.
  status_output = "0 8000 stripecache 3 400 100";
  double progress = 0;
  // Only a quarter is flushed, so removal answers -11 and hands the progress back. The caller is
  // expected to ask again later.
  EXPECT_EQ(vd_->remove_stripe_cache(true, progress), -11);
  EXPECT_DOUBLE_EQ(progress, 0.25);
  status_output = "0 8000 stripecache 3 400 400";
  // With 400 of 400 flushed the wait is over and removal itself is tried. It fails, so the cache
  // must go on reading as active.
  EXPECT_EQ(vd_->remove_stripe_cache(true, progress), -130);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to remove stripe cache: -130"));
  EXPECT_TRUE(vd_->dm_active);
}

// A dmsetup that runs and fails sets nothing up: the cache never reads as
// active, so no stop finds it busy, and its other commands fail too.
TEST_F(StripeCacheTest, AFailingDmsetupIsAFailure) {
  int exit_status = 1;
  std::string info_output = "0\n";
  win::register_simulated_program("dmsetup", [&](const std::vector<std::string>& argv, std::string& out) {
    // The open count prints as free whatever the exit status, so the last check can tell apart a
    // caller that reads only the output.
    out = argv.size() > 1 && argv[1] == "info" ? info_output : "device-mapper: create ioctl failed\n";
    return exit_status;
  });
  start_both();
  // A program that ran and returned non-zero gives -5, while one that could not be run at all gave
  // -40 in the test above.
  EXPECT_EQ(vd_->setup_stripe_cache(false), -5);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to add stripe cache: -5"));
  EXPECT_FALSE(vd_->dm_active);
  // The cache is not active, so the drive is free even though dmsetup fails here.
  EXPECT_EQ(vd_->check_busy(), 0);
  EXPECT_EQ(dg_->check_vd(0), 0);
  EXPECT_EQ(vd_->start_cache_flush(), -5);
  double ratio = 0;
  EXPECT_EQ(vd_->get_cache_flush_progress(ratio), -5);

  // Set up once dmsetup succeeds; then an open count read from a failed query
  // is no proof that nothing holds the device.
  exit_status = 0;
  ASSERT_EQ(vd_->setup_stripe_cache(false), 0);
  EXPECT_TRUE(vd_->dm_active);
  EXPECT_EQ(vd_->check_busy(), 0);
  exit_status = 2;
  // The output still says 0 openers, but exit status 2 makes it worthless and the device counts as
  // busy.
  EXPECT_EQ(vd_->check_busy(), -16);
}

// ---- deallocation on real drives --------------------------------------------------

class DgDeallocTest : public testing::DriveMachineTest {};

// Reads the backing file directly, past the drive code. The buffer starts as zeros, so bytes that
// cannot be read also look like zeros. The test therefore reads non-zero text at the same offset
// first.
std::string image_bytes(const machine::Machine& m, int controller, std::uint64_t offset, std::size_t n) {
  std::ifstream f(machine::image_path(m.nvme[controller].namespaces[0].image), std::ios::binary);
  std::string out(n, '\0');
  f.seekg(static_cast<std::streamoff>(offset));
  f.read(out.data(), static_cast<std::streamsize>(n));
  return out;
}

// Opening for both reading and writing keeps the rest of the image, where writing alone would
// truncate it. The file must exist already, and it is flushed when the stream closes on return.
void write_image(const machine::Machine& m, int controller, std::uint64_t offset, const std::string& bytes) {
  std::fstream f(machine::image_path(m.nvme[controller].namespaces[0].image),
                 std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(DgDeallocTest, OnlyANewInitialisingGroupDeallocatesItsMembers) {
  PhysicalDriveList members;
  for (int i = 0; i < 2; ++i) {
    auto pd = create(testing::test_drive_config(i, nqn(i), kvapi::PDT_NVME_PCI));
    ASSERT_TRUE(pd);
    pd->join_dg(0, false);
    ASSERT_EQ(pd->state(), kvapi::PDS_ONLINE) << log_.dump();
    members.push_back(pd);
    // With blocks of 4096 bytes this offset is block 256, within the 1000 blocks of the groups
    // created below.
    write_image(machine_, i, 1 << 20, "user data");
  }
  // Restored at start while initialising from 0: the images keep their bytes.
  auto restored = create_drive_group(0, kvapi::DGM_RAID1, 1000, members, page_.get(), kernel_,
                                     kvapi::DGF_SKIP_HEAD_STRIPE | kvapi::DGF_INIT, 1, 0, kvapi::DGIT_DEFAULT,
                                     kvapi::RBS_HIGH, false);
  // Progress 0 with DGF_INIT means the initialisation is still to run from its start, and all
  // members being online makes the state INIT.
  EXPECT_NE(restored->flags & kvapi::DGF_INIT, 0u);
  EXPECT_EQ(restored->state, kvapi::DGS_INIT);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(image_bytes(machine_, i, 1 << 20, 9), "user data");
  // The first group object is released before another one takes the same id and the same members.
  restored.reset();

  // A new group takes the shortcut: the drives read back zeros.
  auto created = create_drive_group(0, kvapi::DGM_RAID1, 1000, members, page_.get(), kernel_,
                                    kvapi::DGF_SKIP_HEAD_STRIPE | kvapi::DGF_INIT, 1, 0, kvapi::DGIT_DEFAULT,
                                    kvapi::RBS_HIGH, true);
  // Mirrors that both read as zeros already agree, so no initialisation is left to run. The flag
  // and progress are cleared and the group is optimal from the start.
  EXPECT_EQ(created->flags & kvapi::DGF_INIT, 0u);
  EXPECT_EQ(created->progress, kNoProgress);
  EXPECT_EQ(created->state, kvapi::DGS_OPTIMAL);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(image_bytes(machine_, i, 1 << 20, 9), std::string(9, '\0'));
}

}  // namespace
}  // namespace kalvo

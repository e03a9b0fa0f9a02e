// The store's records of drive groups and of drives that join them, built from
// drive objects.
#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "drives/kalvo_config.h"
#include "drives/testing/memory_drive.h"
#include "drives/testing/test_drive.h"
#include "log_capture.h"
#include "sysroot.h"

namespace kalvo {
namespace {

using testing::TestDrive;

// Each test starts with a fresh store_ over an empty record, so the first ids handed out are 0.
// The store is built directly rather than loaded, which keeps layout upgrades out of these tests.
class ConfigDgTest : public kalvo::testing::SysrootTest {
 protected:
  // Members with ids 0.. and the given data-area sizes, added to the store.
  std::vector<std::shared_ptr<KalvoPhysicalDrive>> members(const std::vector<std::uint64_t>& sectors,
                                                           bool type_flag = false) {
    std::vector<std::shared_ptr<KalvoPhysicalDrive>> out;
    for (std::size_t i = 0; i < sectors.size(); ++i) {
      const std::string guid = "nqn.member" + std::to_string(i);
      // Passing -1 lets the store pick the id. The drive is then built from the record stored
      // under that id, so add_pd has to succeed first.
      const int id = store_.add_pd(guid, kvapi::PDT_NVME_PCI, 0, -1, 30000, 0, 0);
      auto d = std::make_shared<TestDrive>(store_.record().pd_map_v3().at(id));
      d->set_geometry(1, sectors[i]);
      // At most the last member carries the flag, so a test can show that one such drive is enough
      // to change the group's rebuild speed.
      d->type_flag = type_flag && i == sectors.size() - 1;
      out.push_back(d);
    }
    return out;
  }
  KalvoConfig store_{"C:\\kalvo.conf", kvapi::KalvoConfig{}};
};

TEST_F(ConfigDgTest, BlockCountsFollowTheModeAndTheSmallestMember) {
  // Eight sectors make one block, and the smallest member limits the others. For RAID10 that is
  // 1000 / 8 = 125 blocks per member, halved and rounded down to 62, times four members: 248, not
  // 250. RAID5 and RAID6 leave out one and two members for parity, so both cases come to 2 * 125.
  const struct {
    kvapi::DriveGroupMode mode;
    std::vector<std::uint64_t> sectors;
    std::uint64_t blocks;
  } cases[] = {
      {kvapi::DGM_RAID10, {1000, 1200, 1000, 5000}, 4 * 62},
      {kvapi::DGM_RAID5, {1000, 1000, 1001}, 2 * 125},
      {kvapi::DGM_RAID0, {800, 1600}, 2 * 100},
      {kvapi::DGM_RAID1, {1600, 808}, 101},
      {kvapi::DGM_RAID6, {1000, 1000, 1000, 1000}, 2 * 125},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kvapi::DriveGroupMode_Name(c.mode));
    // Without the clear, earlier groups would still hold their ids and the dg_id check for 0 below
    // would fail from the second case on.
    store_.record().Clear();
    kvapi::DriveGroupConfig* dg = store_.add_dg(c.mode, kvapi::DGIT_DEFAULT, members(c.sectors));
    ASSERT_TRUE(dg);
    EXPECT_EQ(dg->block_num(), c.blocks);
    EXPECT_EQ(dg->dg_id(), 0);
    // The low six bits of an object id hold its kind, which is 1 for a drive group.
    EXPECT_EQ(dg->uuid() & 0x3F, 1u);
    EXPECT_EQ(dg->rebuild_speed(), kvapi::RBS_HIGH);
  }
}

TEST_F(ConfigDgTest, FlagsSyncPositionAndMembers) {
  kvapi::DriveGroupConfig* clean = store_.add_dg(kvapi::DGM_RAID5, kvapi::DGIT_FORCE_CLEAN, members({8, 8, 8}));
  EXPECT_EQ(clean->flags(), 0x10000u);
  // All ones is the position of a group with nothing to synchronise. The default mirror below
  // starts at 0 instead and has the extra flag bit 0x2.
  EXPECT_EQ(clean->sync_pos(), ~0ull);
  EXPECT_EQ(clean->init_type(), kvapi::DGIT_FORCE_CLEAN);

  auto mirror_members = members({16, 16}, true);
  kvapi::DriveGroupConfig* mirror = store_.add_dg(kvapi::DGM_RAID1, kvapi::DGIT_DEFAULT, mirror_members);
  EXPECT_EQ(mirror->dg_id(), 1);
  EXPECT_EQ(mirror->flags(), 0x10002u);
  EXPECT_EQ(mirror->sync_pos(), 0u);
  EXPECT_EQ(mirror->rebuild_speed(), kvapi::RBS_LOW);  // one member reports the type flag
  EXPECT_EQ(mirror->physical_drives_map().at(0), mirror_members[0]->guid());
  EXPECT_EQ(mirror->physical_drives_map().at(1), mirror_members[1]->guid());

  // A stripe has no redundancy to bring in line, so default initialisation gives it the same flags
  // and position as a forced clean group.
  kvapi::DriveGroupConfig* stripe = store_.add_dg(kvapi::DGM_RAID0, kvapi::DGIT_DEFAULT, members({8}));
  EXPECT_EQ(stripe->flags(), 0x10000u);
  EXPECT_EQ(stripe->sync_pos(), ~0ull);

  // Groups 1 and 2 still exist, so the next group must fill the gap at 0 rather than take 3.
  store_.erase_dg(0);
  EXPECT_EQ(store_.add_dg(kvapi::DGM_RAID1, kvapi::DGIT_DEFAULT, members({8, 8}))->dg_id(), 0);  // lowest free
}

TEST_F(ConfigDgTest, MemberRecordsTakeTheDrivesStateBeforeJoining) {
  auto m = members({8, 8});
  m[0]->set_flags(kvapi::PDF_VWC_OFF);
  m[0]->set_timeout_ms(7000);
  store_.add_dg(kvapi::DGM_RAID1, kvapi::DGIT_DEFAULT, m);
  // This is a reference into the record, so the slot update further down shows through it without
  // a second lookup.
  const auto& rec = store_.record().pd_map_v3().at(m[0]->pd_id());
  EXPECT_EQ(rec.dg_id(), -1);  // not joined yet
  EXPECT_EQ(rec.flags(), static_cast<std::uint32_t>(kvapi::PDF_VWC_OFF));
  EXPECT_EQ(rec.timeout_ms(), 7000u);
  EXPECT_EQ(rec.rebuild_pos(), m[0]->rebuild_pos());
  store_.update_pd_slot(*m[0]);  // the slot is unknown: all ones, split into domain and bus/device/function
  EXPECT_EQ(rec.backup_slot_domain(), 0xFFu);
  EXPECT_EQ(rec.backup_slot_bdf(), 0xFFFFFFu);

  m[1]->join_dg(0, true);
  // update_pd carries the group id, flags and rebuild position of the joined drive into its
  // record.
  store_.update_pd(*m[1]);
  const auto& joined = store_.record().pd_map_v3().at(m[1]->pd_id());
  EXPECT_EQ(joined.dg_id(), 0);
  EXPECT_EQ(joined.flags(), m[1]->flags());
  EXPECT_EQ(joined.rebuild_pos(), 0u);

  kalvo::testing::LogCapture log;
  // Id 20 is a valid id without a record. Both updates must log that and must not create an entry.
  TestDrive stranger(testing::test_drive_config(20, "nqn.stranger"));
  store_.update_pd(stranger);
  store_.update_pd_slot(stranger);
  EXPECT_FALSE(store_.record().pd_map_v3().contains(20));
  EXPECT_TRUE(log.contains(spdlog::level::err, "PD20: no stored record to update"));
}

TEST_F(ConfigDgTest, AFailedDriveWriteIsLoggedAndTheSaveStillSucceeds) {
  std::filesystem::create_directories(sysroot_.c(""));
  PdMap pds;
  for (int i = 0; i < 3; ++i) {
    const std::string guid = "nqn.copy" + std::to_string(i);
    store_.add_pd(guid, kvapi::PDT_NVME_PCI, 0, i, 0, 0, 0);
    pds[guid] = std::make_shared<testing::MemoryDrive>(store_.record().pd_map_v3().at(i), 8192);
  }
  // Each drive writes the spare copy and its header, then the main copy and
  // its header, each write followed by a flush; a failed write ends the
  // drive's writes.
  auto& spare_fails = static_cast<testing::MemoryDrive&>(*pds["nqn.copy1"]);
  auto& copy_fails = static_cast<testing::MemoryDrive&>(*pds["nqn.copy2"]);
  spare_fails.io_results = {-5};
  // Results are used up one per request: four successes cover the spare copy, its header and their
  // two flushes, so the fifth request, the main copy, is the one that fails.
  copy_fails.io_results = {0, 0, 0, 0, -5};
  kalvo::testing::LogCapture log;
  // The drives hold copies of the configuration. Their failures are logged, but the status
  // returned is 0 as long as the file itself is written.
  ASSERT_EQ(store_.save(pds), 0) << log.dump();
  EXPECT_EQ(spare_fails.requests.size(), 1u);  // the main copy is left whole
  EXPECT_EQ(copy_fails.requests.size(), 5u);   // no header for a copy not written
  // Two copies, each with data and a header, each written and flushed: 2 * 2 * 2 = 8 requests.
  EXPECT_EQ(static_cast<testing::MemoryDrive&>(*pds["nqn.copy0"]).requests.size(), 8u);
  EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to write spare metadata copy to PD1 ")) << log.dump();
  EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to write config to PD2 "));
  EXPECT_TRUE(log.contains(spdlog::level::debug, "PD0: metadata updated successfully"));
  EXPECT_EQ(log.count("Failed to write config to metadata"), 1u);
}

}  // namespace
}  // namespace kalvo

/*
 * Exercises the stored configuration from file to memory and back, then the version numbers and
 * object ids it relies on. Many tests write a hand-built protobuf record to the file, load it as
 * service version 1.2.4-57, and compare the returned store, the file and the log. Loading refuses
 * unusable files, brings older layouts to layout 4, adjusts groups written by older services, and
 * saves only when something was upgraded or newly created. Later edits stay in memory until
 * save(), which raises the epoch. Injected faults, the log capture and the TZ variable are shared
 * state that a test must leave consistent for its next step.
 */
#include "drives/kalvo_config.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/process_globals.h"
#include "device/install_paths.h"
#include "drives/kalvo_version.h"
#include "drives/object_id.h"
#include "drives/sed_key_protection.h"
#include "log_capture.h"
#include "machine/faults.h"
#include "sysroot.h"

namespace kalvo {
namespace {

// Major starts at bit 40, minor at 32, patch at 16, and the build fills the low 16 bits, so
// comparing the integers compares the versions: 1.2.2-100 is below 1.2.4-57 although its build is
// larger.
constexpr std::uint64_t kRunning = (1ull << 40) | (2ull << 32) | (4ull << 16) | 57;  // 1.2.4-57

// Gives each test its own configuration folder with no file in it. The log capture lasts for the
// whole test, so tests that loop over cases clear it before a message from one case can satisfy
// the next.
class ConfigTest : public kalvo::testing::SysrootTest {
 protected:
  // The installation makes the folder; the file is the store's.
  void SetUp() override { std::filesystem::create_directories(file().parent_path()); }
  // The tests reach the file through its place under the sysroot, while the store uses
  // get_config_path(). Both must name the same file, or the tests would check one the store never
  // touches.
  std::filesystem::path file() const { return sysroot_.c("Program Files/Morvane/conf/kalvo.conf"); }
  void write_file(const std::string& bytes) const { sysroot_.write(file(), bytes); }
  void write_record(const kvapi::KalvoConfig& record) const { write_file(record.SerializeAsString()); }
  kvapi::KalvoConfig read_record() const {
    kvapi::KalvoConfig r;
    // EXPECT is used because gtest's ASSERT macros cannot return from a function that has a
    // result. After a parse failure the test is marked failed but goes on with whatever was read.
    EXPECT_TRUE(r.ParseFromString(kalvo::testing::TempSysroot::read(file())));
    return r;
  }
  // The finder answers whether the drive with a given guid is present. By default all are; the
  // running-version upgrade test passes its own to make one member missing.
  std::shared_ptr<KalvoConfig> load(const DeviceFinder& finder = [](const std::string&) { return true; }) {
    return load_config(get_config_path(), kRunning, finder);
  }
  kalvo::testing::LogCapture log_;
};

// Both ends count as inside: 2^61 and 2^62 are accepted.
bool in_uuid_range(std::uint64_t v) { return v >= (1ull << 61) && v <= (1ull << 62); }

// Leaves the block offset and the object id unset, since the layout upgrades are expected to fill
// them in.
kvapi::VirtualDriveConfig vd(int dg_id, int vd_id, std::uint64_t blocks) {
  kvapi::VirtualDriveConfig v;
  v.set_dg_id(dg_id);
  v.set_vd_id(vd_id);
  v.set_block_num(blocks);
  return v;
}

// Leaves the object id and the clear key field unset; tests that need a key set it themselves.
kvapi::PhysicalDriveConfig pd_record(int pd_id, const std::string& guid, std::uint32_t flags = 0) {
  kvapi::PhysicalDriveConfig p;
  p.set_pd_id(pd_id);
  p.set_guid(guid);
  p.set_flags(flags);
  return p;
}

TEST_F(ConfigTest, MissingOrEmptyFileGivesANewConfigurationSavedAtOnce) {
  // The first round's load saves a file, so the second round has to overwrite it with zero bytes
  // to get its own starting point.
  for (bool empty_file : {false, true}) {
    SCOPED_TRACE(empty_file ? "empty file" : "no file");
    if (empty_file) write_file("");
    else std::filesystem::remove(file());
    auto store = load();
    ASSERT_TRUE(store);
    const kvapi::KalvoConfig r = read_record();
    EXPECT_EQ(r.config_ver(), 4u);
    EXPECT_EQ(r.kalvo_ver(), kRunning);
    // The epoch counts saves from 0, so 1 means that creating the configuration saved it exactly
    // once.
    EXPECT_EQ(r.config_epoch(), 1u);
    EXPECT_TRUE(in_uuid_range(r.uuid_low()));
    EXPECT_TRUE(in_uuid_range(r.uuid_high()));
    // The file and the store must agree on the UUID, or the next load would present a different
    // identity.
    EXPECT_EQ(r.uuid_low(), store->record().uuid_low());
    // Only an empty file is a lost one, and the way back is named.
    EXPECT_EQ(log_.contains(spdlog::level::warn, "is empty: the service starts with nothing configured"), empty_file)
        << log_.dump();
    EXPECT_EQ(log_.contains(spdlog::level::warn, "\"kalvoctl restore config\""), empty_file);
    log_.clear();
  }
}

// Files that must give no store, leave the file as it was and say why.
TEST_F(ConfigTest, UnusableFilesGiveNoStoreAndStayUntouched) {
  // Layout 5 is one above the newest this code handles, and a newer file must not be rewritten in
  // the older layout.
  kvapi::KalvoConfig newer;
  newer.set_config_ver(5);
  // The layout version is left unset and reads as 0, which is how a layout 0 file is recognised.
  kvapi::KalvoConfig v0_gap;  // VD ids 0 and 2: VD 1 missing
  (*v0_gap.mutable_dg_map())[0].mutable_virtual_drives_map()->insert({0, vd(0, 0, 10)});
  (*v0_gap.mutable_dg_map())[0].mutable_virtual_drives_map()->insert({2, vd(0, 2, 10)});
  kvapi::KalvoConfig v2_orphan;  // pd_id_map names a guid pd_map does not hold
  v2_orphan.set_config_ver(2);
  v2_orphan.set_uuid_low(5);  // layout 2 always had a UUID
  (*v2_orphan.mutable_pd_id_map())[3] = "nqn.orphan";
  kvapi::KalvoConfig old_member_lost;  // running-version upgrade: a member without any record
  old_member_lost.set_config_ver(4);
  // This version is older than 1.2.3-0, so the group's members are looked up. The guid is in
  // neither drive map, which fails the load; a member that has a record but is not present only
  // gives a warning.
  old_member_lost.set_kalvo_ver(kalvo_version(1, 2, 2, 100));
  auto& dg = (*old_member_lost.mutable_dg_map())[0];
  dg.set_mode(kvapi::DGM_RAID5);
  (*dg.mutable_physical_drives_map())[0] = "nqn.nowhere";

  // The four 0xff bytes of the garbage case are a varint that never ends, so protobuf cannot parse
  // them. The other cases parse and are refused later, each with its own message.
  const struct {
    const char* name;
    std::string bytes;
    const char* log;
  } cases[] = {
      {"garbage", std::string("\xff\xff\xff\xff", 4), "Invalid Kalvo config file: "},
      {"newer layout", newer.SerializeAsString(), "Detected config of newer version; abort..."},
      {"version 0 with a VD gap", v0_gap.SerializeAsString(), "Failed to upgrade config from version 0 to 4"},
      {"version 2 orphan id", v2_orphan.SerializeAsString(), "Failed to upgrade config from version 2 to 4"},
      {"member without record", old_member_lost.SerializeAsString(),
       "Failed to upgrade running version from 1.2.2-100 to 1.2.4-57.g4b6c41d0.010_ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    write_file(c.bytes);
    EXPECT_FALSE(load());
    EXPECT_TRUE(log_.contains(spdlog::level::err, c.log)) << log_.dump();
    // Comparing bytes shows that a refused load wrote nothing, so the file can still be examined
    // or replaced.
    EXPECT_EQ(kalvo::testing::TempSysroot::read(file()), c.bytes);
  }
}

// A file cut short at a field boundary parses as a smaller configuration: it
// must neither be upgraded nor saved over, and the start is told to restore.
TEST_F(ConfigTest, TruncatedFilesAreRefusedAndLeftAsTheyAre) {
  kvapi::KalvoConfig whole;
  whole.set_config_ver(4);
  whole.set_kalvo_ver(kRunning);
  whole.set_config_epoch(9);
  whole.set_uuid_low(1ull << 61);
  whole.set_uuid_high(1ull << 61);
  // One entry per map: map entries have no fixed order in the encoding.
  (*whole.mutable_pd_map_v3())[0] = pd_record(0, "nqn.m0");
  auto& dg = (*whole.mutable_dg_map())[0];
  dg.set_mode(kvapi::DGM_RAID0);
  (*dg.mutable_physical_drives_map())[0] = "nqn.m0";
  (*whole.mutable_hotspares())[-1].add_pd_guids("nqn.m0");
  kvapi::KalvoConfig v2 = whole;
  v2.set_config_ver(2);
  v2.clear_kalvo_ver();
  // Drives and a key but no group: cut before its layout version, only the
  // LED settings are left, which read as an old layout holding nothing.
  kvapi::KalvoConfig no_groups = whole;
  no_groups.clear_dg_map();
  no_groups.clear_hotspares();
  (*no_groups.mutable_pd_map_v3())[1] = pd_record(1, "nqn.m1");
  (*(*no_groups.mutable_sed_conf()->mutable_key_map())["nqn.m1"].mutable_range_key())[0] = "protected-key";
  no_groups.mutable_led_conf()->set_vendor("vendor");

  // Builds the bytes a cut file would hold: every field numbered at or above the given one is
  // cleared through reflection, and the rest is serialized again.
  auto cut_before = [](const kvapi::KalvoConfig& record, int field) {
    // Serialized in field order: the prefix of the fields below `field`.
    kvapi::KalvoConfig head = record;
    const auto* descriptor = head.GetDescriptor();
    const auto* reflection = head.GetReflection();
    for (int i = 0; i < descriptor->field_count(); ++i)
      if (descriptor->field(i)->number() >= field) reflection->ClearField(&head, descriptor->field(i));
    const std::string bytes = head.SerializeAsString();
    // rfind with position 0 can match only at the start, so this is a starts-with check. It fails
    // if serialization ever stops following field order, which would make the cases below
    // meaningless.
    EXPECT_EQ(record.SerializeAsString().rfind(bytes, 0), 0u) << "not a prefix";
    return bytes;
  };
  // Each cut leaves a record that protobuf accepts. Without field 8 a layout 4 file reads as
  // layout 0 and would be upgraded; without field 16 its service version reads as 0, older than
  // the running one; without field 14 a layout 2 file lacks the UUID it must have.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"version 4 cut before its layout version", cut_before(whole, 8)},
      {"version 4 cut before its hot spares", cut_before(whole, 5)},
      {"version 4 cut before its service version", cut_before(whole, 16)},
      {"version 2 cut before its UUID", cut_before(v2, 14)},
      {"version 4 without groups cut before its layout version", cut_before(no_groups, 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    write_file(c.bytes);
    EXPECT_FALSE(load());
    EXPECT_TRUE(log_.contains(spdlog::level::err, "is not a whole configuration")) << log_.dump();
    EXPECT_TRUE(log_.contains(spdlog::level::err, "kalvoctl restore config")) << log_.dump();
    EXPECT_EQ(kalvo::testing::TempSysroot::read(file()), c.bytes);
  }
  // The uncut records must load, which shows that the refusals above come from the cuts and not
  // from the contents.
  write_file(whole.SerializeAsString());
  EXPECT_TRUE(load());
  write_file(no_groups.SerializeAsString());
  EXPECT_TRUE(load());
  // A field past the layout version is no cut head: an old layout with only
  // keys is upgraded as before.
  kvapi::KalvoConfig old_keys;
  (*(*old_keys.mutable_sed_conf()->mutable_key_map())["nqn.m1"].mutable_range_key())[0] = "key";
  write_file(old_keys.SerializeAsString());
  EXPECT_TRUE(load());
}

// An upgrade rewrites the file; the file as it was stays beside it.
TEST_F(ConfigTest, UpgradeKeepsTheOriginalFile) {
  kvapi::KalvoConfig v3;
  v3.set_config_ver(3);
  v3.set_uuid_low(1);
  write_record(v3);
  // The bytes have to be read before load(), because the upgrade replaces the file.
  const std::string before = kalvo::testing::TempSysroot::read(file());
  ASSERT_TRUE(load());
  EXPECT_EQ(read_record().config_ver(), 4u);
  // The suffix is the layout the file had before the upgrade, here 3.
  const std::filesystem::path kept = file().string() + ".v3";
  ASSERT_TRUE(std::filesystem::exists(kept));
  EXPECT_EQ(kalvo::testing::TempSysroot::read(kept), before);
}

// A save killed between its temporary file and the rename leaves that file:
// the next load removes it, and nothing else.
TEST_F(ConfigTest, LoadRemovesTemporaryFilesOfUnfinishedSaves) {
  // Layout, service version and UUID are all current, so this load has no reason to save and the
  // clean-up is seen on its own.
  kvapi::KalvoConfig v4;
  v4.set_config_ver(4);
  v4.set_kalvo_ver(kRunning);
  v4.set_uuid_low(1);
  write_record(v4);
  const std::filesystem::path folder = file().parent_path();
  sysroot_.write(folder / "kalvo.conf.tmp123_0", "left");
  sysroot_.write(folder / "kalvo.conf.tmp77_4", "left");
  // Shares the folder and the start of the name, but is not a temporary file of kalvo.conf, so it
  // must survive.
  sysroot_.write(folder / "kalvoserver.conf", "kept");
  ASSERT_TRUE(load());
  EXPECT_FALSE(std::filesystem::exists(folder / "kalvo.conf.tmp123_0"));
  EXPECT_FALSE(std::filesystem::exists(folder / "kalvo.conf.tmp77_4"));
  EXPECT_TRUE(std::filesystem::exists(folder / "kalvoserver.conf"));
  EXPECT_TRUE(std::filesystem::exists(file()));
}

TEST_F(ConfigTest, UnreadableFileGivesNoStore) {
  // A missing file starts a new configuration. One that exists but cannot be opened must not be
  // treated the same way, or a temporary access problem would end in an empty setup.
  std::filesystem::create_directories(file());  // a folder where the file should be
  EXPECT_FALSE(load());
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to open config file ")) << log_.dump();
  // The system's words for why, not its number.
  EXPECT_TRUE(log_.contains(spdlog::level::err, ": Access is denied.")) << log_.dump();
}

TEST_F(ConfigTest, Version0PlacesVdsInOrderAndGivesStripeCacheIdsAndAUuid) {
  kvapi::KalvoConfig v0;
  auto& vds = *(*v0.mutable_dg_map())[0].mutable_virtual_drives_map();
  vds[0] = vd(0, 0, 100);
  vds[1] = vd(0, 1, 50);
  // Layout 0 files may carry a value here that no longer applies. The upgrade must replace it with
  // -1 and not just fill in unset fields.
  vds[0].set_cache_dg_vd_id(7);
  write_record(v0);
  ASSERT_TRUE(load());
  const kvapi::KalvoConfig r = read_record();
  const auto& got = r.dg_map().at(0).virtual_drives_map();
  EXPECT_EQ(got.at(0).block_offset(), 0u);
  // Virtual drives are laid end to end in id order: the first takes blocks 0 to 99, so the second
  // starts at 100.
  EXPECT_EQ(got.at(1).block_offset(), 100u);
  EXPECT_EQ(got.at(0).cache_dg_vd_id(), -1);
  EXPECT_EQ(got.at(1).cache_dg_vd_id(), -1);
  EXPECT_TRUE(in_uuid_range(r.uuid_low()));
  EXPECT_EQ(r.config_ver(), 4u);
  EXPECT_TRUE(log_.contains(spdlog::level::info, "Detected config of previous version; upgrade config..."));
  EXPECT_TRUE(log_.contains(spdlog::level::info, "KALVO config upgrade done"));
}

TEST_F(ConfigTest, Version2KeysPdsByIdAndKeepsTheOldMaps) {
  // Layout 2 keeps drive records under their guid and a second map from id to guid. The upgrade
  // joins the two: id 5 and guid "nqn.a" come from the map keys, not from the record, whose own id
  // is 0 and whose guid is empty.
  kvapi::KalvoConfig v2;
  v2.set_config_ver(2);
  v2.set_uuid_low(11);
  v2.set_uuid_high(12);
  (*v2.mutable_pd_map())["nqn.a"] = pd_record(0, "", 0x1);
  (*v2.mutable_pd_id_map())[5] = "nqn.a";
  auto& init = (*v2.mutable_dg_map())[0];
  init.set_flags(kvapi::DGF_INIT);
  init.set_sync_pos(40);
  auto& fresh = (*v2.mutable_dg_map())[1];
  fresh.set_flags(kvapi::DGF_INIT);
  write_record(v2);
  ASSERT_TRUE(load());
  const kvapi::KalvoConfig r = read_record();
  ASSERT_TRUE(r.pd_map_v3().contains(5));
  const auto& pd = r.pd_map_v3().at(5);
  EXPECT_EQ(pd.guid(), "nqn.a");
  // The old flag is kept and PDF_NO_METADATA is added to it, so an upgrade that overwrote the
  // flags would fail here.
  EXPECT_EQ(pd.flags(), 0x1u | kvapi::PDF_NO_METADATA);
  EXPECT_EQ(pd.timeout_ms(), 120000u);
  EXPECT_EQ(pd.pd_type(), kvapi::PDT_NVME_PCI);
  EXPECT_EQ(pd.uuid() & 0x3F, 0u);
  EXPECT_TRUE(r.pd_map().contains("nqn.a"));
  EXPECT_EQ(r.pd_id_map().at(5), "nqn.a");
  // Both groups were initialising. The one already at position 40 becomes a background
  // initialisation, while the one still at 0 gets the default type.
  EXPECT_EQ(r.dg_map().at(0).init_type(), kvapi::DGIT_BACKGROUND);
  EXPECT_EQ(r.dg_map().at(1).init_type(), kvapi::DGIT_DEFAULT);
  EXPECT_EQ(r.uuid_low(), 11u);  // version 2 already had a UUID
}

TEST_F(ConfigTest, Version3GivesObjectIdsOfTheirKindAndNothingElse) {
  kvapi::KalvoConfig v3;
  v3.set_config_ver(3);
  // With the running version already stored, only the layout step has work to do.
  v3.set_kalvo_ver(kRunning);
  v3.set_uuid_low(1);
  v3.set_uuid_high(2);
  v3.set_config_epoch(9);
  (*v3.mutable_pd_map_v3())[0] = pd_record(0, "nqn.a");
  (*(*v3.mutable_dg_map())[0].mutable_virtual_drives_map())[0] = vd(0, 0, 8);
  write_record(v3);
  ASSERT_TRUE(load());
  const kvapi::KalvoConfig r = read_record();
  EXPECT_EQ(r.config_ver(), 4u);
  // One save takes the epoch from 9 to 10; a second save during the load would give 11.
  EXPECT_EQ(r.config_epoch(), 10u);
  EXPECT_EQ(r.uuid_low(), 1u);
  // The order matters: the index is the expected kind, 0 for a physical drive, 1 for a drive group
  // and 2 for a virtual drive.
  const std::uint64_t ids[] = {r.pd_map_v3().at(0).uuid(), r.dg_map().at(0).uuid(),
                               r.dg_map().at(0).virtual_drives_map().at(0).uuid()};
  for (std::uint64_t kind = 0; kind < 3; ++kind) {
    EXPECT_EQ(ids[kind] & 0x3F, kind);
    // Bits 14 to 21 must stay zero. The part from bit 22 up is the one that grows from id to id.
    EXPECT_EQ(ids[kind] & (0xFFull << 14), 0u);
    EXPECT_NE(ids[kind] >> 22, 0u);
  }
  EXPECT_EQ(r.dg_map().at(0).virtual_drives_map().at(0).block_num(), 8u);
}

TEST_F(ConfigTest, CurrentLayoutWithoutUuidGetsOneInMemoryOnly) {
  kvapi::KalvoConfig v4;
  v4.set_config_ver(4);
  v4.set_kalvo_ver(kRunning);
  write_record(v4);
  const std::string before = kalvo::testing::TempSysroot::read(file());
  // Nothing is upgraded here, so load() does not save. The new UUID reaches the file only with a
  // later save().
  auto store = load();
  ASSERT_TRUE(store);
  EXPECT_TRUE(in_uuid_range(store->record().uuid_low()));
  EXPECT_TRUE(in_uuid_range(store->record().uuid_high()));
  EXPECT_EQ(kalvo::testing::TempSysroot::read(file()), before);
}

// The running-version upgrade over a table of groups; every member is present
// unless named in `absent`.
TEST_F(ConfigTest, RunningVersionUpgradeMarksSoundRedundantGroupsDirty) {
  // One group of three members per case. An empty `absent` means that every drive is found; the
  // two `want` fields are what the saved group must hold.
  struct Case {
    const char* name;
    std::uint64_t stored;
    kvapi::DriveGroupMode mode;
    std::uint32_t dg_flags;
    std::uint32_t member_flags;
    bool member_only_in_v3;  // added after version 2: no pd_map record
    const char* absent;
    std::uint32_t want_flags;
    std::uint64_t want_sync_pos;
  };
  const std::uint64_t old = kalvo_version(1, 2, 2, 100);
  // A group becomes dirty only if it was stored by a version before 1.2.3-0, has a redundant mode,
  // is not initialising, resynchronising or in rescue, and has all its members present and sound.
  // Initialising and resynchronising groups keep their flag but go back from position 77 to 0, so
  // that work starts over; the others keep 77.
  const Case cases[] = {
      {"healthy raid5", old, kvapi::DGM_RAID5, 0, 0, false, "", kvapi::DGF_DIRTY, 77},
      {"member added after version 2", old, kvapi::DGM_RAID5, 0, 0, true, "", kvapi::DGF_DIRTY, 77},
      {"initialising", old, kvapi::DGM_RAID5, kvapi::DGF_INIT, 0, false, "", kvapi::DGF_INIT, 0},
      {"resynchronising", old, kvapi::DGM_RAID1, kvapi::DGF_RESYNC, 0, false, "", kvapi::DGF_RESYNC, 0},
      {"raid0", old, kvapi::DGM_RAID0, 0, 0, false, "", 0, 77},
      {"rescue", old, kvapi::DGM_RAID5, kvapi::DGF_RESCUE, 0, false, "", kvapi::DGF_RESCUE, 77},
      {"degraded member", old, kvapi::DGM_RAID5, 0, kvapi::PDF_DEGRADED, false, "", 0, 77},
      {"member not found", old, kvapi::DGM_RAID5, 0, 0, false, "nqn.m1", 0, 77},
      {"1.2.3-0 already", kalvo_version(1, 2, 3, 0), kvapi::DGM_RAID5, 0, 0, false, "", 0, 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    kvapi::KalvoConfig r;
    r.set_config_ver(4);
    r.set_kalvo_ver(c.stored);
    r.set_uuid_low(1);
    auto& dg = (*r.mutable_dg_map())[0];
    dg.set_mode(c.mode);
    dg.set_flags(c.dg_flags);
    dg.set_sync_pos(77);
    for (int i = 0; i < 3; ++i) {
      const std::string guid = "nqn.m" + std::to_string(i);
      (*dg.mutable_physical_drives_map())[i] = guid;
      // Only the last member gets the flags, so one degraded drive must be enough to keep the
      // group from being marked.
      const std::uint32_t flags = i == 2 ? c.member_flags : 0;
      // The old map holds stale flags: the current ones are in pd_map_v3.
      (*r.mutable_pd_map_v3())[i] = pd_record(i, guid, flags);
      if (!(c.member_only_in_v3 && i == 2)) (*r.mutable_pd_map())[guid] = pd_record(i, guid, kvapi::PDF_ERROR);
    }
    write_record(r);
    auto store = load([&](const std::string& guid) { return guid != c.absent; });
    ASSERT_TRUE(store);
    const kvapi::KalvoConfig saved = read_record();
    EXPECT_EQ(saved.kalvo_ver(), kRunning);
    EXPECT_EQ(saved.dg_map().at(0).flags(), c.want_flags);
    EXPECT_EQ(saved.dg_map().at(0).sync_pos(), c.want_sync_pos);
    EXPECT_TRUE(log_.contains(spdlog::level::info, "KALVO running version upgrade done"));
    // Tests the first character: an empty name means that no drive was hidden and no warning is
    // expected.
    if (*c.absent) {
      EXPECT_TRUE(log_.contains(spdlog::level::warn, std::string("Not found guid: ") + c.absent));
    }
  }
}

TEST_F(ConfigTest, NewerStoredServiceVersionIsLeftAlone) {
  kvapi::KalvoConfig r;
  r.set_config_ver(4);
  r.set_kalvo_ver(kalvo_version(9, 0, 0, 0));
  r.set_uuid_low(1);
  write_record(r);
  auto store = load();
  ASSERT_TRUE(store);
  // The stored 9.0.0-0 must not be lowered to the running version, since that would make a newer
  // service repeat its upgrade steps.
  EXPECT_EQ(store->record().kalvo_ver(), kalvo_version(9, 0, 0, 0));
  EXPECT_EQ(store->record().config_epoch(), 0u);  // nothing saved
}

TEST_F(ConfigTest, AddPdChoosesTheLowestFreeIdAndRefusesBadIds) {
  kvapi::KalvoConfig r;
  KalvoConfig store(get_config_path(), r);
  // Ids 0, 1 and 3 leave a hole at 2, which the next call with -1 must fill.
  for (int id : {0, 1, 3}) ASSERT_EQ(store.add_pd("g" + std::to_string(id), kvapi::PDT_NVME_PCI, 0, id, 1, 0, 5), id);
  EXPECT_EQ(store.add_pd("g2", kvapi::PDT_SCSI, 0x40, -1, 30000, 99, 0), 2);
  const auto& pd = store.record().pd_map_v3().at(2);
  EXPECT_EQ(pd.dg_id(), -1);
  EXPECT_EQ(pd.guid(), "g2");
  EXPECT_EQ(pd.flags(), 0x40u);
  EXPECT_EQ(pd.rebuild_pos(), ~0ull);
  EXPECT_EQ(pd.pd_type(), kvapi::PDT_SCSI);
  EXPECT_EQ(pd.timeout_ms(), 30000u);
  EXPECT_EQ(pd.restricted_nr_sects(), 99u);
  EXPECT_EQ(pd.uuid() & 0x3F, 0u);  // a new PD id
  // A nonzero object id passed in is kept, here 5, while 0 asks for a new one of the drive kind.
  EXPECT_EQ(store.record().pd_map_v3().at(0).uuid(), 5u);

  // Refused calls must leave the whole record unchanged. Ids run from 0 to 31, with -1 as the
  // request for a free one, so 32 and -2 give -22, and an id held by another guid gives -17.
  const std::string before = store.record().SerializeAsString();
  EXPECT_EQ(store.add_pd("g9", kvapi::PDT_NVME_PCI, 0, 32, 1, 0, 0), -22);
  EXPECT_EQ(store.add_pd("g9", kvapi::PDT_NVME_PCI, 0, -2, 1, 0, 0), -22);
  EXPECT_EQ(store.add_pd("g9", kvapi::PDT_NVME_PCI, 0, 3, 1, 0, 0), -17);  // id 3 is g3's
  EXPECT_EQ(store.record().SerializeAsString(), before);
  // The same guid under its own id is no conflict; the record takes the new flags.
  EXPECT_EQ(store.add_pd("g3", kvapi::PDT_NVME_PCI, 0x1, 3, 1, 0, 0), 3);  // the same drive again
  EXPECT_EQ(store.record().pd_map_v3().at(3).flags(), 0x1u);

  // Ids 0 to 3 are taken, so these 28 calls fill the table in order and the next request finds no
  // free id and returns -28.
  for (int id = 4; id < 32; ++id) ASSERT_EQ(store.add_pd("g" + std::to_string(id), kvapi::PDT_NVME_PCI, 0, -1, 1, 0, 1), id);
  EXPECT_EQ(store.add_pd("full", kvapi::PDT_NVME_PCI, 0, -1, 1, 0, 1), -28);
  std::string guid;
  EXPECT_EQ(store.get_pd_guid(7, guid), 0);
  EXPECT_EQ(guid, "g7");
  store.erase_pd(7);
  EXPECT_EQ(store.get_pd_guid(7, guid), -2);
}

TEST_F(ConfigTest, SedKeysAreProtectedNeverSavedInClearAndFilledInMemoryByAddPd) {
  auto store = load();
  ASSERT_TRUE(store);
  const std::string guid = "nqn.2014-08.org.nvmexpress:sed";
  const std::string key = "K3y-0f-the-locking-range-0-which-is-longer-than-the-guid-text";
  store->set_sed_key(guid, 0, key);
  store->set_sed_key(guid, 1, "range1");
  EXPECT_TRUE(store->has_sed_key(guid, 0));
  EXPECT_FALSE(store->has_sed_key(guid, 2));
  EXPECT_EQ(store->get_sed_key(guid, 0), key);
  EXPECT_EQ(store->get_sed_key("other", 0), "");
  const std::string stored = store->record().sed_conf().key_map().at(guid).range_key().at(0);
  // The marker at the front tells protected values from the older forms, which carry none.
  EXPECT_TRUE(stored.starts_with("kvp1:"));
  ASSERT_EQ(store->add_pd(guid, kvapi::PDT_NVME_PCI, 0, -1, 1, 0, 0), 0);
  // add_pd looks the key up by guid and puts it in clear into the drive's in-memory record. save()
  // therefore has to leave that field out of the file without clearing it in memory, as the checks
  // below require.
  EXPECT_EQ(store->record().pd_map_v3().at(0).sed_key(), key);  // in memory
  ASSERT_EQ(store->save(), 0);
  const std::string file_bytes = kalvo::testing::TempSysroot::read(file());
  EXPECT_EQ(file_bytes.find(key), std::string::npos);
  EXPECT_EQ(file_bytes.find("range1"), std::string::npos);
  EXPECT_EQ(read_record().pd_map_v3().at(0).sed_key(), "");
  EXPECT_EQ(store->record().pd_map_v3().at(0).sed_key(), key);  // still usable

  store->erase_sed_key(guid, 0);
  // Range 1 still has a key, so the drive's entry stays. Erasing the last range removes the entry
  // as well.
  EXPECT_TRUE(store->record().sed_conf().key_map().contains(guid));
  store->erase_sed_key(guid, 1);
  EXPECT_FALSE(store->record().sed_conf().key_map().contains(guid));
  store->erase_sed_key(guid, 1);  // absent: nothing
}

TEST_F(ConfigTest, OldObscuredAndClearKeysAreReadThenRewrittenProtected) {
  // With this guid L is 3, so the letters of "key1" pair with c, b and a, and the fourth byte
  // wraps round to c again.
  const std::string guid = "abc";
  kvapi::KalvoConfig r;
  r.set_config_ver(4);
  r.set_kalvo_ver(kRunning);
  r.set_uuid_low(1);
  // The old form: byte i XOR guid character L-1-(i mod L), wrapping.
  (*(*r.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key())[0] =
      std::string{'k' ^ 'c', 'e' ^ 'b', 'y' ^ 'a', '1' ^ 'c'};
  // A key an old file carried in the clear in the drive's record.
  (*r.mutable_pd_map_v3())[4] = pd_record(4, "nqn.clear");
  (*r.mutable_pd_map_v3())[4].set_sed_key("cleartextkey");
  write_record(r);
  auto store = load();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->get_sed_key(guid, 0), "key1");
  // The clear key is found under the drive's guid although it was stored in the drive record, so
  // the load has moved it to the key map.
  EXPECT_EQ(store->get_sed_key("nqn.clear", 0), "cleartextkey");
  // The file is already at the current layout and version, so the keys are rewritten only by this
  // explicit save.
  ASSERT_EQ(store->save(), 0);
  const kvapi::KalvoConfig saved = read_record();
  EXPECT_TRUE(saved.sed_conf().key_map().at(guid).range_key().at(0).starts_with("kvp1:"));
  EXPECT_TRUE(saved.sed_conf().key_map().at("nqn.clear").range_key().at(0).starts_with("kvp1:"));
  EXPECT_EQ(saved.pd_map_v3().at(4).sed_key(), "");
  EXPECT_EQ(kalvo::testing::TempSysroot::read(file()).find("cleartextkey"), std::string::npos);
  auto again = load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get_sed_key(guid, 0), "key1");
}

// A value that carries the protected marker but cannot be unprotected now is
// no old form: it must stay byte for byte, in memory and in the file, and be
// read again once the platform answers.
TEST_F(ConfigTest, AKeyThatCannotBeUnprotectedNowIsKeptAsStoredAndReadLater) {
  const std::string guid = "nqn.2014-08.org.nvmexpress:sed";
  const std::string key = "the-range-0-key";
  const std::optional<std::string> protected_key = protect_sed_key(key);
  ASSERT_TRUE(protected_key);
  kvapi::KalvoConfig r;
  r.set_config_ver(4);
  r.set_kalvo_ver(kRunning);
  r.set_uuid_low(1);
  (*(*r.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key())[0] = *protected_key;
  (*r.mutable_pd_map_v3())[0] = pd_record(0, guid);
  write_record(r);

  // The fault hits a single call. It is still pending at the first get_sed_key() below, which
  // shows that neither load() nor save() tries to unprotect the value.
  machine::add_fault({"CryptUnprotectData", "", "fail", 5, 1, 0});
  auto store = load();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->record().sed_conf().key_map().at(guid).range_key().at(0), *protected_key);
  ASSERT_EQ(store->save(), 0);
  EXPECT_EQ(read_record().sed_conf().key_map().at(guid).range_key().at(0), *protected_key);

  // An empty result is also what an absent key gives, so only the logged error tells the two
  // apart.
  EXPECT_EQ(store->get_sed_key(guid, 0), "") << "unavailable now, never the stored bytes read as the old form";
  EXPECT_TRUE(machine::list_faults().empty());
  EXPECT_TRUE(log_.contains(spdlog::level::err, guid)) << "the error names the drive";
  EXPECT_EQ(store->record().sed_conf().key_map().at(guid).range_key().at(0), *protected_key);
  EXPECT_EQ(store->get_sed_key(guid, 0), key) << "tried again once the platform answers";
  auto again = load();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get_sed_key(guid, 0), key);
}

// A key that cannot be protected is not stored at all: the old obscured form
// beside the drive's guid in the same record would be as good as clear text.
TEST_F(ConfigTest, AKeyThatCannotBeProtectedIsNotStored) {
  auto store = load();
  ASSERT_TRUE(store);
  const std::string guid = "nqn.2014-08.org.nvmexpress:sed";
  ASSERT_TRUE(store->set_sed_key(guid, 0, "first"));
  // This is a copy, not a reference, so it still holds the earlier state when compared after the
  // failed call.
  const kvapi::SedConfig before = store->record().sed_conf();
  machine::add_fault({"CryptProtectData", "", "fail", 5, 1, 0});
  EXPECT_FALSE(store->set_sed_key(guid, 0, "second"));
  EXPECT_EQ(store->record().sed_conf().SerializeAsString(), before.SerializeAsString()) << "nothing changed";
  EXPECT_EQ(store->get_sed_key(guid, 0), "first");
  // The first fault was used up by the call above, so the new guid needs its own.
  machine::add_fault({"CryptProtectData", "", "fail", 5, 1, 0});
  EXPECT_FALSE(store->set_sed_key("nqn.other", 0, "third"));
  EXPECT_FALSE(store->has_sed_key("nqn.other", 0));
  // has_sed_key() alone would not show an empty entry left behind for the guid by a failed call.
  EXPECT_FALSE(store->record().sed_conf().key_map().contains("nqn.other"));
}

TEST_F(ConfigTest, UuidTextAndLedConf) {
  kvapi::KalvoConfig r;
  // Each half is printed from its lowest byte up: the low half ending in 0x01 gives
  // 01020304-0506-0708, and the high half continues with 090a.
  r.set_uuid_low(0x0807060504030201ull);
  r.set_uuid_high(0x100f0e0d0c0b0a09ull);
  KalvoConfig store(get_config_path(), r);
  EXPECT_EQ(store.uuid_text(), "01020304-0506-0708-090a-0b0c0d0e0f10");
  kvapi::LedConfig led;
  led.set_vendor("v");
  store.set_led_conf(led);
  EXPECT_EQ(store.record().led_conf().vendor(), "v");
}

TEST_F(ConfigTest, EraseDgAndVd) {
  kvapi::KalvoConfig r;
  (*(*r.mutable_dg_map())[1].mutable_virtual_drives_map())[0] = vd(1, 0, 1);
  (*(*r.mutable_dg_map())[1].mutable_virtual_drives_map())[1] = vd(1, 1, 1);
  KalvoConfig store(get_config_path(), r);
  store.erase_vd(1, 0);
  // Must neither fail nor create group 5 by looking it up; the map being empty at the end confirms
  // it.
  store.erase_vd(5, 0);  // no such DG
  EXPECT_EQ(store.record().dg_map().at(1).virtual_drives_map().size(), 1u);
  store.erase_dg(1);
  EXPECT_TRUE(store.record().dg_map().empty());
}

TEST_F(ConfigTest, SaveFailsWithTheFileWriteStatus) {
  KalvoConfig store("C:\\Program Files\\Morvane\\conf\\missing-folder\\kalvo.conf", kvapi::KalvoConfig{});
  EXPECT_LT(store.save(), 0);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to write config to file ")) << log_.dump();
  // The epoch is raised before the write and stays raised when the write fails.
  EXPECT_EQ(store.record().config_epoch(), 1u);
}

TEST_F(ConfigTest, GetConfigLoadsOnceAndIsResetByTheProcessCleaner) {
  std::shared_ptr<KalvoConfig> first;
  {
    ProcessGlobals globals;
    // Keeping this pointer past the end of the block holds the first store alive, so the second
    // cannot reuse its address and the inequality below is meaningful.
    first = get_config();
    ASSERT_TRUE(first);
    EXPECT_EQ(get_config(), first);
    EXPECT_TRUE(log_.contains(spdlog::level::info, "Config UUID: " + first->uuid_text()));
  }
  ProcessGlobals globals;
  auto second = get_config();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  // The first load saved its new configuration, so the second store reads the same UUID instead of
  // making one.
  EXPECT_EQ(second->record().uuid_low(), first->record().uuid_low());  // loaded from the file
}

// A process killed while it saves leaves the old file or the new one, never a
// broken one.
TEST_F(ConfigTest, KilledWhileSavingTheFileStillLoads) {
  auto store = load();
  ASSERT_TRUE(store);
  // About 160,000 bytes of descriptions make each save long enough for a kill to land in the
  // middle of it.
  for (int i = 0; i < 8; ++i) (*store->record().mutable_dg_map())[i].set_description(std::string(20000, 'd'));
  ASSERT_EQ(store->save(), 0);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const std::uint64_t start = read_record().config_epoch();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child never leaves this loop, so it cannot return into the test framework and run the
      // remaining tests a second time.
      for (;;) store->save();
    }
    // Kill it once it has saved a few times, at a different point each round.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls the file until the child has saved one, two or three times, depending on the round. A
    // failed parse is simply tried again, and the deadline keeps a child that never saves from
    // hanging the test.
    kvapi::KalvoConfig seen;
    do {
      seen.ParseFromString(kalvo::testing::TempSysroot::read(file()));
    } while (seen.config_epoch() < start + 1 + round % 3 && std::chrono::steady_clock::now() < deadline);
    ::kill(child, SIGKILL);
    // The child must be gone before load() runs, since loading removes leftover temporary files
    // and may itself write.
    int status = 0;
    ::waitpid(child, &status, 0);
    auto loaded = load();
    ASSERT_TRUE(loaded) << log_.dump();
    // A kill may lose the save in progress, but never one completed before the child started.
    EXPECT_GE(loaded->record().config_epoch(), start);
    EXPECT_EQ(loaded->record().dg_map().size(), 8u);
  }
}

TEST(KalvoVersion, PacksParsesAndPrints) {
  EXPECT_EQ(version_text(kalvo_version(1, 2, 4, 57)), "1.2.4-57");
  EXPECT_EQ(get_running_version(), static_cast<std::int64_t>(kRunning));
  EXPECT_EQ(running_version_text(), "1.2.4-57.g4b6c41d0.010_ad");
  kalvo::testing::LogCapture log;
  // The build part has 16 bits. Text with a larger build is cut to 65535 with a warning, whereas
  // passing such a number to kalvo_version() directly ends the process.
  EXPECT_EQ(parse_version_text("1.2.4-70000.gabc"), static_cast<std::int64_t>(kalvo_version(1, 2, 4, 65535)));
  EXPECT_TRUE(log.contains(spdlog::level::warn, "Local build number 70000 detected; Build number set to 65535"));
  // Text after the digits of the patch part is skipped, so "4rc1" counts as 4.
  EXPECT_EQ(parse_version_text("1.2.4rc1-9"), static_cast<std::int64_t>(kalvo_version(1, 2, 4, 9)));
  // A missing part gives -1. The result is signed for that reason, hence the casts in the
  // comparisons.
  EXPECT_EQ(parse_version_text("1.2-57"), -1);
  EXPECT_TRUE(log.contains(spdlog::level::err, "Faile to parse Kalvo version string: 1.2-57"));
}

TEST(KalvoVersionDeathTest, OutOfRangePartsAreABugCheck) {
  // Exit code 999 arrives as 231 on Linux.
  EXPECT_EXIT(kalvo_version(256, 0, 0, 0), ::testing::ExitedWithCode(999 & 0xFF), "");
  EXPECT_EXIT(kalvo_version(0, 0, 0, 65536), ::testing::ExitedWithCode(999 & 0xFF), "");
  // Only the build is limited while parsing; a minor of 300 does not fit its 8 bits and ends the
  // process.
  EXPECT_EXIT(parse_version_text("1.300.0-1"), ::testing::ExitedWithCode(999 & 0xFF), "");
}

// Switches the process's time zone for one scope. tzset() has to follow each change of TZ so that
// the C library takes it up.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // The old value is copied because setenv() may invalidate the pointer from getenv(). An empty
    // optional means TZ was not set, and the destructor then unsets it instead of leaving it
    // empty.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(ObjectId, EpochIsLocalStandardTime) {
  {
    TimeZone utc("UTC0");
    EXPECT_EQ(compute_id_epoch(), 1609459200);
  }
  {
    TimeZone east("CET-1CEST,M3.5.0,M10.5.0/3");  // standard time one hour ahead of UTC
    // The same wall-clock time comes an hour earlier in a zone one hour ahead, so 3600 seconds are
    // taken off. The zone's summer time rule must not change that.
    EXPECT_EQ(compute_id_epoch(), 1609459200 - 3600);
  }
}

TEST(ObjectId, OneIdPerMillisecondWithItsKind) {
  std::uint64_t last = 0;
  for (std::uint32_t i = 0; i < 20; ++i) {
    const std::uint64_t id = generate_id(i % 3);
    EXPECT_EQ(id & 0x3F, i % 3);
    EXPECT_EQ(id & (0xFFull << 14), 0u);
    // On the first pass there is no earlier id to compare with. After that the part from bit 22 up
    // must differ by at least one, even for ids of different kinds made back to back.
    if (last) {
      EXPECT_GE((id >> 22) - (last >> 22), 1u);
    }
    last = id;
  }
  std::set<std::uint64_t> values;
  for (int i = 0; i < 8; ++i) {
    const std::uint64_t v = random_u64();
    EXPECT_TRUE(in_uuid_range(v));
    values.insert(v);
  }
  // Asks only that the values are not all the same, since random numbers may repeat.
  EXPECT_GT(values.size(), 1u);
}

}  // namespace
}  // namespace kalvo

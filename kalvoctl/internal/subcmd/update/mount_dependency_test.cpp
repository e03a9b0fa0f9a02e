/*
 * Exercises the unit name conversions, the device lookup, the fstab scan and the drop-in update on
 * a prepared view of the Linux file tree and a prepared machine. The fixture sets up devices,
 * links and device-mapper tables; the tests that update drop-ins add an fstab, run ScanFstab
 * before UpdateDropIns, and then look at the result and the files. Failures of commands and
 * removals are injected with add_fault before the call they should hit.
 */
#include "internal/subcmd/update/mount_dependency.h"

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "linux_view.h"
#include "linuxfs/linuxfs.h"
#include "machine/commands.h"
#include "machine/faults.h"
#include "machine/machine.h"
#include "sysroot.h"

namespace kalvoctl::update {
namespace {

namespace lfs = kalvo::linuxfs;
using kalvo::testing::LinuxView;

TEST(MountUnitNames, EscapeAndUnescapeAsSystemdDoes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/mnt/data", "mnt-data"},           {"/mnt/my-data", "mnt-my\\x2ddata"}, {"/", "-"},
      {"/mnt/my data", "mnt-my\\x20data"}, {"/srv//x/", "srv-x"},               {"/.hidden/a.b", "\\x2ehidden-a.b"},
  };
  // The way back is compared with the normalised path, since /srv//x/ returns as /srv/x.
  for (const auto& [mount_point, stem] : cases) {
    EXPECT_EQ(MountUnitStem(mount_point), stem) << mount_point;
    EXPECT_EQ(MountPointOfStem(stem), lfs::normalize(mount_point)) << stem;
  }
  // \040 is decoded, while \04, one digit short, stays.
  EXPECT_EQ(DecodeFstabField("/mnt/my\\040data\\04"), "/mnt/my data\\04");
}

class MountDependencyTest : public kalvo::testing::SysrootTest {
 protected:
  void SetUp() override {
    kalvo::machine::Machine m = kalvo::machine::default_machine(0);
    // Only dm-3 leads to a backing device: dm-4 has four fields where the fifth is needed, dm-5 is
    // linear, and dm-6 has text in place of the device number.
    m.dm_tables["dm-3"] = "0 2097152 stripecache 4096 259:2 1";
    m.dm_tables["dm-4"] = "0 2097152 stripecache 4096";
    m.dm_tables["dm-5"] = "0 2097152 linear 259:3 0";
    m.dm_tables["dm-6"] = "0 2097152 stripecache 4096 not-a-number 1";
    kalvo::machine::init_machine(m, false);
    view_.file("/dev/kvd0n1", "").file("/dev/kvd1n1", "").file("/dev/sda1", "");
    for (const char* dm : {"dm-3", "dm-4", "dm-5"}) view_.file(std::string("/dev/") + dm, "");
    // The link named not-a-number does resolve to kvd1n1, so dm-6 keeps its name only because of
    // the number check. 259:2 is the pair from dm-3's table.
    view_.link("/dev/disk/by-uuid/abcd", "../../kvd0n1")
        .file("/sys/devices/virtual/block/kvd1n1/dev", "259:2\n")
        .link("/sys/dev/block/259:2", "../../devices/virtual/block/kvd1n1")
        .link("/sys/dev/block/not-a-number", "../../devices/virtual/block/kvd1n1");
  }

  std::string drop_in(const std::string& stem) { return "/etc/systemd/system/" + stem + ".mount.d/override.conf"; }

  LinuxView view_;
};

TEST_F(MountDependencyTest, DeviceNamesFollowUuidLinksAndStripeCaches) {
  std::string name;
  EXPECT_EQ(GetFSTABDevName("UUID=abcd", name), "");
  EXPECT_EQ(name, "kvd0n1");
  // GetFSTABDevName stops at dm-3; going through the stripe cache is the separate step tested
  // below.
  EXPECT_EQ(GetFSTABDevName("/dev/dm-3", name), "");
  EXPECT_EQ(name, "dm-3");
  EXPECT_NE(GetFSTABDevName("UUID=none", name), "");
  EXPECT_NE(GetFSTABDevName("tmpfs", name), "");
  EXPECT_EQ(GetStripecacheBackendDev("dm-3"), "kvd1n1");
  EXPECT_EQ(GetStripecacheBackendDev("dm-4"), "dm-4");  // under five fields: the name stays
  EXPECT_EQ(GetStripecacheBackendDev("dm-5"), "dm-5");  // no stripe cache
  // The backing device field is a device number, never a path of its own.
  EXPECT_EQ(GetStripecacheBackendDev("dm-6"), "dm-6");
  EXPECT_EQ(GetStripecacheBackendDev("dm-9"), "dm-9");  // dmsetup knows no such device
  // Shows that the unchanged name came after asking dmsetup, not from an early return.
  EXPECT_EQ(kalvo::machine::recorded_commands().back(), "dmsetup table /dev/dm-9");
}

TEST_F(MountDependencyTest, DropInsFollowTheFstabAndOnlyTheToolsOwnAreRemoved) {
  // std::filesystem is used directly here, so these calls see the host's own folder; equal
  // listings before and after show that the update added or removed no entry there.
  const std::filesystem::path host_units = "/etc/systemd/system";
  std::set<std::filesystem::path> host_before;
  if (std::filesystem::exists(host_units))
    for (const auto& e : std::filesystem::directory_iterator(host_units)) host_before.insert(e.path());

  // The entries take different paths through ScanFstab: a UUID link, a device path with four
  // fields, a device that is not kvd, a stripe cache over kvd1n1 with an escaped blank, and a UUID
  // that does not resolve.
  view_.fstab("# kalvo\nUUID=abcd /data ext4 defaults 0 2\n/dev/kvd1n1 /mnt/my-data xfs defaults\n"
              "/dev/sda1 /boot ext4 defaults 0 1\n/dev/dm-3 /srv/my\\040cache xfs defaults 0 0\n"
              "UUID=gone /lost ext4 defaults 0 0\n");
  // mnt-old is stale, mnt-edited differs from kDropInText by one line, mnt-shared is stale with a
  // second file beside it, and data is wanted and already present.
  view_.file(drop_in("mnt-old"), std::string(kDropInText))
      .file(drop_in("mnt-edited"), std::string(kDropInText) + "Requires=x.service\n")
      .file(drop_in("mnt-shared"), std::string(kDropInText))
      .file("/etc/systemd/system/mnt-shared.mount.d/other.conf", "[Mount]\n")
      .file(drop_in("data"), std::string(kDropInText));

  UpdateMountDependencyResult result;
  ASSERT_EQ(ScanFstab(result), "");
  // The fields keep fstab's \040, though the unit checked below is named srv-my\x20cache.
  EXPECT_EQ(result.DependedMountPoints, (std::vector<std::string>{"/data", "/mnt/my-data", "/srv/my\\040cache"}));
  EXPECT_EQ(UpdateDropIns(result), "");
  EXPECT_EQ(result.RemovedDependencies, (std::vector<std::string>{"/mnt/old", "/mnt/shared"}));

  for (const char* stem : {"data", "mnt-my\\x2ddata", "srv-my\\x20cache"}) {
    std::string content;
    // read_file returns an error_code, so false means the file was read.
    EXPECT_FALSE(lfs::read_file(drop_in(stem), content)) << stem;
    EXPECT_EQ(content, kDropInText) << stem;
    EXPECT_EQ(content.size(), 49u);
  }
  EXPECT_EQ(lfs::kind_of("/etc/systemd/system/mnt-old.mount.d"), lfs::Kind::missing);
  EXPECT_EQ(lfs::kind_of(drop_in("mnt-edited")), lfs::Kind::file);
  // The command's own file goes, but the folder stays because other.conf is still in it.
  EXPECT_EQ(lfs::kind_of(drop_in("mnt-shared")), lfs::Kind::missing);
  EXPECT_EQ(lfs::kind_of("/etc/systemd/system/mnt-shared.mount.d/other.conf"), lfs::Kind::file);
  EXPECT_EQ(kalvo::machine::recorded_commands().back(), "systemctl daemon-reload");

  std::set<std::filesystem::path> host_after;
  if (std::filesystem::exists(host_units))
    for (const auto& e : std::filesystem::directory_iterator(host_units)) host_after.insert(e.path());
  EXPECT_EQ(host_after, host_before);
}

TEST_F(MountDependencyTest, AFailingReloadIsTheErrorAndTheDropInsStay) {
  view_.fstab("/dev/kvd0n1 /data ext4 defaults 0 0\n");
  kalvo::machine::add_fault({"systemctl", "", "fail", 1, 1, 0});
  UpdateMountDependencyResult result;
  ASSERT_EQ(ScanFstab(result), "");
  EXPECT_EQ(UpdateDropIns(result), "exit status 1");
  // The drop-in was written before the reload and is not rolled back.
  EXPECT_EQ(lfs::kind_of(drop_in("data")), lfs::Kind::file);
}

TEST_F(MountDependencyTest, AStaleDropInThatCannotBeRemovedIsAFailureNotARemoval) {
  // An immutable folder (chattr +i) refuses the unlink with EPERM.
  view_.fstab("/dev/kvd0n1 /data ext4 defaults 0 0\n");
  // Two stale drop-ins, one of which refuses removal: the other must still go.
  view_.file(drop_in("mnt-old"), std::string(kDropInText)).file(drop_in("mnt-gone"), std::string(kDropInText));
  kalvo::machine::add_fault({"linux_remove", "mnt-old.mount.d/override.conf", "fail", EPERM, 1, 0});
  UpdateMountDependencyResult result;
  ASSERT_EQ(ScanFstab(result), "");
  EXPECT_EQ(UpdateDropIns(result),
            "remove /etc/systemd/system/mnt-old.mount.d/override.conf: Operation not permitted");
  EXPECT_EQ(result.RemovedDependencies, std::vector<std::string>{"/mnt/gone"});
  EXPECT_EQ(result.FailedMountPoints,
            (std::map<std::string, std::string>{
                {"/mnt/old", "remove /etc/systemd/system/mnt-old.mount.d/override.conf: Operation not permitted"}}));
  EXPECT_EQ(lfs::kind_of(drop_in("mnt-old")), lfs::Kind::file);
  EXPECT_EQ(lfs::kind_of(drop_in("mnt-gone")), lfs::Kind::missing);
  EXPECT_EQ(lfs::kind_of(drop_in("data")), lfs::Kind::file) << "the wanted drop-ins are still written";
  EXPECT_EQ(kalvo::machine::recorded_commands().back(), "systemctl daemon-reload");
  nlohmann::ordered_json json = result;
  EXPECT_EQ(json.dump(),
            R"({"DependedMountPoints":["/data"],"RemovedDependencies":["/mnt/gone"],)"
            R"("FailedMountPoints":{"/mnt/old":"remove /etc/systemd/system/mnt-old.mount.d/override.conf: )"
            R"(Operation not permitted"}})");
}

TEST_F(MountDependencyTest, UnreadableOrMalformedFstabIsAnError) {
  UpdateMountDependencyResult result;
  view_.fstab("/dev/kvd0n1 /data\n");
  EXPECT_EQ(ScanFstab(result), "/etc/fstab line 1: expected device, mount point, type, options and two numbers");
  // Six fields pass the count, but the fifth is not decimal.
  view_.fstab("/dev/kvd0n1 /data ext4 defaults x 0\n");
  EXPECT_NE(ScanFstab(result), "");
  view_.remove("/etc/fstab");
  EXPECT_EQ(ScanFstab(result), "open /etc/fstab: No such file or directory");
  // One result served all three scans, and each failed before adding a mount point, so both lists
  // come out as null below.
  EXPECT_TRUE(result.DependedMountPoints.empty());
  nlohmann::ordered_json json = result;
  EXPECT_EQ(json.dump(), R"({"DependedMountPoints":null,"RemovedDependencies":null})");
}

}  // namespace
}  // namespace kalvoctl::update

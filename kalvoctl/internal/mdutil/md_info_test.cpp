/*
 * Checks the md and NVMe readers against a simulated machine: LinuxView lays out the sysfs files
 * and links, and the machine library answers and records the mdadm commands. MdInfoTest covers
 * single arrays, their members, bounds and error texts, and the search for a namespace.
 * MdStateTest adds three namespaces and two builders, group() and array(), to check how member
 * states combine into drive and group states. Tables of cases lay out an array in each round and
 * read it back through the public functions.
 */
#include "internal/mdutil/md_info.h"

#include <gtest/gtest.h>

#include "linux_view.h"
#include "machine/commands.h"
#include "machine/faults.h"
#include "machine/machine.h"
#include "sysroot.h"

namespace kalvoctl::mdutil {
namespace {

using kalvo::testing::LinuxView;
using kalvo::testing::MdArray;
using kalvo::testing::MdMember;

TEST(MdHelpers, KeyValueLinesAndPartitionSuffixes) {
  // A later A wins, B splits at its first "=" and keeps its blanks, "noise" is dropped, and an
  // empty key or value is allowed.
  auto pairs = parseKeyValuePair("A=1\nB= x=y \nnoise\nA=2\n=empty\nC=");
  EXPECT_EQ(pairs, (std::map<std::string, std::string>{{"A", "2"}, {"B", " x=y "}, {"", "empty"}, {"C", ""}}));
  // Covers numbers of several digits, a path without a partition, a disk that is not NVMe, a name
  // shorter than the prefix, and the empty path.
  const std::pair<const char*, const char*> cases[] = {
      {"/dev/nvme0n1p2", "/dev/nvme0n1"}, {"/dev/nvme12n3p14", "/dev/nvme12n3"}, {"/dev/nvme0n1", "/dev/nvme0n1"},
      {"/dev/sda1", "/dev/sda1"},         {"/dev/nvm", "/dev/nvm"},             {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trimPartitionSuffix(in), out) << in;
}

class MdInfoTest : public kalvo::testing::SysrootTest {
 protected:
  void SetUp() override { kalvo::machine::init_machine(kalvo::machine::default_machine(0), false); }
  LinuxView view_;
};

TEST_F(MdInfoTest, ArrayStateAndProgressFollowTheSysfsFiles) {
  struct Case {
    const char* array_state;
    const char* degraded;
    const char* sync_completed;  // null: the file is missing
    const char* state;
    double sync_status;
    std::uint64_t sync_pos;
  };
  // The second row has sync numbers but is not degraded, so no progress is read. "5 / 0" keeps the
  // position without dividing by zero. Garbage and a missing file still count as REBUILD, with
  // zero progress.
  const Case cases[] = {
      {"clean", "1", "1024 / 4096", "REBUILD", 25.0, 1024},
      {"clean", "0", "1024 / 4096", "OPTIMAL", 0, 0},
      {"inactive", "1", "none", "OFFLINE", 0, 0},
      {"active", "1", "none", "DEGRADED", 0, 0},
      {"active", "1", "delayed", "REBUILD (pending)", 0, 0},
      {"active", "1", "5 / 0", "REBUILD", 0, 5},
      {"active", "1", "garbage", "REBUILD", 0, 0},
      {"active", "1", nullptr, "REBUILD", 0, 0},
      {"active", "", "none", "OPTIMAL", 0, 0},
  };
  for (const Case& c : cases) {
    MdArray array;
    array.array_state = c.array_state;
    array.degraded = c.degraded;
    array.sync_completed = c.sync_completed ? c.sync_completed : "";
    view_.md_array(array);
    // Removed after the array is laid out, so that the file is absent and not merely empty.
    if (!c.sync_completed) view_.remove("/sys/devices/virtual/block/md127/md/sync_completed");
    MD md;
    ASSERT_EQ(GetMDInfo("/dev/md127", md), "") << c.sync_completed;
    EXPECT_EQ(md.State, c.state) << c.array_state << " " << c.degraded << " " << (c.sync_completed ? c.sync_completed : "-");
    EXPECT_DOUBLE_EQ(md.SyncStatus, c.sync_status) << c.sync_completed;
    EXPECT_EQ(md.SyncPos, c.sync_pos) << c.sync_completed;
  }
}

TEST_F(MdInfoTest, MembersComeFromTheSlotLinks) {
  MdArray array;
  // Four slots but three listed members: the link for slot 3 is added by hand below.
  array.raid_disks = 4;
  array.size_sectors = 1000;
  array.members = {{0, "nvme1n1p3", "in_sync", "none"},
                   {1, "nvme2n1p3", "in_sync", "128"},
                   {2, "nvme3n1p3", "spare", ""}};
  // A target without "-" takes the other branch of member_path, which uses the last path element.
  view_.md_array(array).link("/sys/devices/virtual/block/md127/md/rd3", "../../nvme4n1p3");
  view_.file("/sys/devices/virtual/block/md127/md/rd3/state", "faulty\n");  // beside the link's target
  MD md;
  ASSERT_EQ(GetMDInfo("/dev/md127", md), "");
  EXPECT_EQ(md.Level, "raid1");
  EXPECT_EQ(md.NrDevices, 4);
  EXPECT_EQ(md.UUID, "3aaa0122:29827cfa:5331ad66:ca767371");
  EXPECT_EQ(md.Name, "host:0");
  EXPECT_EQ(md.Metadata, "1.2");
  // 1000 sectors of 512 bytes.
  EXPECT_EQ(md.Capacity, 512000u);
  EXPECT_EQ(md.Devices, (std::map<std::uint32_t, std::string>{
                            {0, "/dev/nvme1n1p3"}, {1, "/dev/nvme2n1p3"}, {2, "/dev/nvme3n1p3"}, {3, "/dev/nvme4n1p3"}}));
  EXPECT_EQ(md.DeviceState.at("/dev/nvme1n1"), "in_sync");
  EXPECT_EQ(md.DeviceState.at("/dev/nvme2n1"), "rebuild");  // recovery_start 128 beats in_sync
  EXPECT_EQ(md.DeviceState.at("/dev/nvme3n1"), "rebuild");  // no recovery_start file counts as not "none"
  EXPECT_EQ(md.DeviceState.count("/dev/nvme4n1"), 1u);
}

TEST_F(MdInfoTest, AnUnreadableSlotLeavesItsDeviceEmpty) {
  MdArray array;
  // Two slots with a member only in slot 1, so rd0 has no link. Slot 0 must still appear in
  // Devices, with an empty path, and must add nothing to DeviceState.
  array.raid_disks = 2;
  array.members = {{1, "nvme1n1p1"}};
  view_.md_array(array);
  MD md;
  ASSERT_EQ(GetMDInfo("/dev/md127", md), "");
  EXPECT_EQ(md.Devices, (std::map<std::uint32_t, std::string>{{0, ""}, {1, "/dev/nvme1n1p1"}}));
  EXPECT_EQ(md.DeviceState.size(), 1u);
}

// Counts read from mdadm and sysfs are bounded by what an array can be: a
// member count beyond any md array is read as none (it must not walk four
// billion slots), a size beyond 64 bits of bytes as unknown.
TEST_F(MdInfoTest, CountsBeyondWhatAnArrayCanBeAreNotTrusted) {
  struct Case {
    const char* raid_disks;
    const char* size;
    std::int64_t devices;
    std::uint64_t capacity;
  };
  // 4000000000 parses but is over the limit, while 18446744073709551615 does not fit the signed
  // count. 1920 and 1921 sit on either side of the member limit. 36028797018963967 is the largest
  // sector count whose bytes fit 64 bits; one more gives capacity 0, as does a number too long to
  // parse.
  const Case cases[] = {
      {"4000000000", "1000", 0, 512000},
      {"18446744073709551615", "1000", 0, 512000},
      {"1920", "36028797018963967", 1920, 36028797018963967ull * 512},
      {"1921", "36028797018963968", 0, 0},
      {"2", "99999999999999999999", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raid_disks);
    MdArray array;
    array.members = {{0, "nvme1n1p1", "in_sync", "none"}};
    // Written after md_array, so these values replace the ones it laid out.
    view_.md_array(array)
        .file("/sys/devices/virtual/block/md127/md/raid_disks", std::string(c.raid_disks) + "\n")
        .file("/sys/devices/virtual/block/md127/size", std::string(c.size) + "\n");
    MD md;
    ASSERT_EQ(GetMDInfo("/dev/md127", md), "");
    EXPECT_EQ(md.NrDevices, c.devices);
    // Devices gets one entry for each slot visited, so its size shows how far the walk went.
    EXPECT_LE(md.Devices.size(), 1920u);
    EXPECT_EQ(md.Capacity, c.capacity);
  }
}

TEST_F(MdInfoTest, FailuresHaveTheirTexts) {
  MD md;
  EXPECT_EQ(GetMDInfo("/dev/md9", md), "failed to get MD info");
  // Fixes the exact command line, which must keep -Y for the KEY=VALUE output that GetMDInfo
  // parses.
  EXPECT_EQ(kalvo::machine::recorded_commands().back(), "mdadm --misc --query --detail -Y /dev/md9");
  // mdadm still answers for this array, so the call gets as far as the size and fails there.
  view_.md_array(MdArray{}).remove("/sys/devices/virtual/block/md127/size");
  EXPECT_EQ(GetMDInfo("/dev/md127", md), "failed to get MD size");
  // The by-id link is still readable, so this error comes from mdadm and not from the link lookup.
  // The size file is still gone, but mdadm is asked first and its text wins.
  kalvo::machine::add_fault({"mdadm", "", "fail", 1, 1, 0});
  EXPECT_EQ(GetMDInfoByUUID("3aaa0122:29827cfa:5331ad66:ca767371", md), "failed to get MD info");
  EXPECT_EQ(GetMDInfoByUUID("nope", md), "failed to get MD id");
  // A UUID names a link of the by-id folder, never a path beyond it.
  view_.link("/dev/disk/md-uuid-x", "../md127");
  EXPECT_EQ(GetMDInfoByUUID("../md-uuid-x", md), "failed to get MD id");
}

TEST_F(MdInfoTest, NamespacesAreFoundByNqnInNameOrder) {
  // nvme1n1 is created before nvme0n1 with the same NQN, so finding nvme0n1 shows that name order
  // decides and not creation order.
  view_.nvme_namespace("nvme1n1", "nqn.a").nvme_namespace("nvme0n1", "nqn.a").nvme_namespace("nvme2n1", "nqn.b");
  // Both entries carry an NQN that would match, so only the filter on the name can keep them out:
  // the first is a partition, the second has a "c" part.
  view_.file("/sys/block/nvme3n1p1/device/subsysnqn", "nqn.c\n").file("/sys/block/nvme4c4n1/device/subsysnqn", "nqn.d\n");
  std::string path;
  EXPECT_EQ(GetNvmeDevicePath("nqn.a", path), "");
  EXPECT_EQ(path, "/dev/nvme0n1");
  EXPECT_EQ(GetNvmeDevicePath("nqn.b", path), "");
  EXPECT_EQ(path, "/dev/nvme2n1");
  EXPECT_EQ(GetNvmeDevicePath("nqn.c", path), "subnqn nqn.c not found");
  EXPECT_EQ(GetNvmeDevicePath("nqn.d", path), "subnqn nqn.d not found");
}

// Drive group states over arrays whose members are the namespaces nvme0n1 to
// nvme2n1 (NQNs nqn.0 to nqn.2).
class MdStateTest : public MdInfoTest {
 protected:
  void SetUp() override {
    // The base sets up the machine before the namespaces are added to the view.
    MdInfoTest::SetUp();
    for (int i = 0; i < 3; ++i) view_.nvme_namespace("nvme" + std::to_string(i) + "n1", "nqn." + std::to_string(i));
  }

  ::kvapi::MDDriveGroup group(const std::vector<std::string>& uuids, int members = 3) {
    ::kvapi::MDDriveGroup dg;
    dg.set_id(4);
    // The blanks around the NQN check that GetDGState trims it; without that no namespace would
    // match. Drive ids start at 32.
    for (int i = 0; i < members; ++i) (*dg.mutable_pds())[32 + i] = " nqn." + std::to_string(i) + " ";
    // Virtual drive ids follow the order of uuids, so GetPDState visits the arrays in the order a
    // test lists them.
    for (std::size_t v = 0; v < uuids.size(); ++v) (*dg.mutable_vds())[static_cast<int>(v)].set_md_uuid(uuids[v]);
    return dg;
  }

  // Puts states[i] in slot i on partition 1 of nvme<i>n1. "-" leaves the slot without a member but
  // still counts it in raid_disks, so the array has a gap there.
  void array(const std::string& name, const std::string& uuid, const std::vector<std::string>& states) {
    MdArray a;
    a.name = name;
    a.uuid = uuid;
    a.md_name = "";
    for (std::size_t i = 0; i < states.size(); ++i)
      if (states[i] != "-") a.members.push_back({static_cast<int>(i), "nvme" + std::to_string(i) + "n1p1", states[i]});
    a.raid_disks = static_cast<int>(states.size());
    view_.md_array(a);
  }
};

TEST_F(MdStateTest, MemberTextsMapToDriveStates) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "MISSING"},          {"spare", "HOTSPARE"},    {"faulty", "FAILED"},  {"blocked", "FAILED"},
      {"in_sync", "ONLINE"},    {"writemostly", "ONLINE"}, {"rebuild", "REBUILD"}, {"in_sync,writemostly", "UNKNOWN"},
  };
  for (const auto& [text, state] : cases) {
    // The same array name is used in every round, so each round replaces the member state of the
    // one before.
    array("md1", "u1", {text});
    EXPECT_EQ(GetPDState(group({"u1"}), "nqn.0"), state) << text;
  }
}

TEST_F(MdStateTest, PhysicalDriveStateWalksEveryArray) {
  array("md1", "u1", {"in_sync", "in_sync", "-"});
  array("md2", "u2", {"in_sync", "spare", "in_sync"});
  EXPECT_EQ(GetPDState(group({"u1", "u2"}), "nqn.0"), "ONLINE");
  // In sync in md1 but a spare in md2: the walk goes past an ONLINE answer and stops at the first
  // other one.
  EXPECT_EQ(GetPDState(group({"u1", "u2"}), "nqn.1"), "HOTSPARE");
  EXPECT_EQ(GetPDState(group({"u1", "u2"}), "nqn.2"), "OFFLINE");  // not a member of md1
  EXPECT_EQ(GetPDState(group({"u1", "gone"}), "nqn.0"), "MISSING");
  // Without virtual drives there is no array to ask, and having a block device is enough.
  EXPECT_EQ(GetPDState(group({}), "nqn.0"), "ONLINE");
  // No block device of that subsystem: no array is even asked.
  const std::size_t before = kalvo::machine::recorded_commands().size();
  EXPECT_EQ(GetPDState(group({"u1"}), "nqn.9"), "MISSING");
  EXPECT_EQ(kalvo::machine::recorded_commands().size(), before);
}

TEST_F(MdStateTest, GroupStateCountsItsMembers) {
  struct Case {
    std::vector<std::string> states;
    int members;
    const char* dg_state;
  };
  // The third row shows a rebuild outranking a failed member. In the fourth, FAILED, HOTSPARE and
  // OFFLINE make three of three not ONLINE, so the group is OFFLINE. A group without members has
  // nothing missing and is OPTIMAL.
  const Case cases[] = {
      {{"in_sync", "in_sync", "in_sync"}, 3, "OPTIMAL"},
      {{"in_sync", "in_sync", "-"}, 3, "DEGRADED"},
      {{"rebuild", "faulty", "in_sync"}, 3, "REBUILD"},
      {{"faulty", "spare", "-"}, 3, "OFFLINE"},
      {{}, 0, "OPTIMAL"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string uuid = "u" + std::to_string(++n);  // a fresh array each time
    array("md" + std::to_string(n), uuid, c.states);
    EXPECT_EQ(GetDGState(group({uuid}, c.members)), c.dg_state) << c.dg_state;
  }
  ::kvapi::MDConfig config;
  (*config.mutable_dg_map())[4] = group({});
  ::kvapi::MDPhysicalDrive pd;
  // Group 4 has no virtual drives, so ONLINE here rests only on the namespace with this NQN.
  pd.set_guid("nqn.0");
  pd.set_dg_id(4);
  EXPECT_EQ(GetMDPhysicalDriveState(config, pd), "ONLINE");
  // The configuration holds only group 4, so the lookup fails before any drive is examined.
  pd.set_dg_id(5);
  EXPECT_EQ(GetMDPhysicalDriveState(config, pd), "UNKNOWN");
}

}  // namespace
}  // namespace kalvoctl::mdutil

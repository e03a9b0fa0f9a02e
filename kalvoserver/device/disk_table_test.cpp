// The disk table and the disk queries over a machine with NVMe drives on both
// drivers, a SCSI data disk, the system disk and a virtual-drive disk.
#include "device/disk_table.h"

#include <gtest/gtest.h>

#include "device/disk_interfaces.h"
#include "device/nvme_identity.h"
#include "log_capture.h"
#include "machine/disks.h"
#include "machine/faults.h"
#include "machine/machine.h"
#include "machine/state.h"
#include "sysroot.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;

// Each test starts from the same simulated machine, with NVMe controllers 0 and 3 on the inbox
// driver, 1 and 2 on the product driver, and one SCSI data disk and one virtual disk added. Tests
// then change the machine's state, its saved description or its faults, and check what the queries
// answer.
class DiskTableTest : public kalvo::testing::SysrootTest {
 protected:
  void SetUp() override {
    // The system-disk identities are kept for the whole process, so without this a test could get
    // the answer found on an earlier test's machine. TearDown clears them again for whatever runs
    // next.
    clear_system_disk_cache();
    m_ = machine::default_machine(4, 64ull << 20);  // NUMA nodes 0, 0, 1, 1
    // Controller 3 gets another block size than the rest, yet the table test expects 64 MiB from
    // both listed disks, so a size given in blocks would show up there.
    m_.nvme[3].namespaces[0].lba_size = 4096;
    machine::ScsiDisk sdb;
    sdb.id = "sdb";
    sdb.vendor = "SEAGATE";
    sdb.product = "ST4000NM0023";
    sdb.naa = "5000c500a1b2c3d4";
    sdb.image = "sdb.img";
    m_.scsi.push_back(sdb);
    machine::init_machine(m_, false);
    // Two controllers move to the product driver after boot.
    machine::update_state([&](nlohmann::json& s) {
      // The drivers are set in the running state, after init_machine has built it from m_. The m_
      // object itself still describes all four controllers, and the tests use it for expected NQNs
      // and PCI locations.
      s["controllers"][m_.nvme[1].bdf]["driver"] = "kalvo";
      s["controllers"][m_.nvme[2].bdf]["driver"] = "kalvo";
      machine::VirtualDisk vd;
      vd.key = 0x10001;
      vd.model = "Kalvo VD";
      vd.nqn = "nqn.2024-01.com.kalvo:dg1-vd1";
      vd.size = 1ull << 30;
      machine::add_virtual_disk(s, vd);
    });
  }
  void TearDown() override { clear_system_disk_cache(); }

  // Gives the first path, in set order, that contains the word. The match is case-sensitive, and
  // no match gives an empty string, so a test that goes on to use the path in a fault should check
  // it first.
  std::string disk_path_containing(const std::string& word, bool nvme) {
    std::set<std::string> paths;
    enum_disk_interfaces(paths, false, nvme);
    for (const auto& p : paths)
      if (p.find(word) != std::string::npos) return p;
    return {};
  }

  machine::Machine m_;
  LogCapture log_;
};

TEST_F(DiskTableTest, HoldsTheInboxDriversNvmeDisksOnly) {
  DiskTable table;
  ASSERT_EQ(list_disks(table), 0);
  ASSERT_EQ(table.disks.size(), 2u) << "controllers 0 and 3 are on the inbox driver";
  // These two indexes also cover both NUMA nodes: 0 lies on node 0 and 3 on node 1.
  for (int index : {0, 3}) {
    const machine::NvmeController& c = m_.nvme[index];
    const std::string nqn = machine::controller_nqn(c);
    ASSERT_TRUE(table.disks.count(nqn)) << nqn;
    const DiskInfo& d = table.disks.at(nqn);
    EXPECT_EQ(d.nqn, nqn);
    EXPECT_EQ(d.model, "SAMSUNG MZQL23T8HCLS-00A07") << "the descriptor's product id replaces the 40-byte field";
    // The serial keeps its padding to 20 characters. The subtraction is unsigned, so the machine's
    // serials must not be longer than 20.
    EXPECT_EQ(d.serial, c.serial + std::string(20 - c.serial.size(), ' '));
    EXPECT_EQ(d.firmware, "GDC5602Q");
    ASSERT_EQ(d.namespaces.size(), 1u);
    const DiskNamespace& ns = d.namespaces.at(1);
    EXPECT_EQ(ns.name, "ns");
    EXPECT_EQ(ns.size, 64ull << 20);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(ns.wwid.rfind("eui.", 0), 0u) << ns.wwid;
    ASSERT_TRUE(table.by_wwid.count(ns.wwid));
    EXPECT_EQ(table.by_wwid.at(ns.wwid).nqn, nqn);
    EXPECT_EQ(table.by_wwid.at(ns.wwid).nsid, 1);
    // For index 3 the key is 0x44 shifted left by 16, which is 0x440000; for index 0 it is
    // 0x410000.
    EXPECT_EQ(disk_ctrl_address(d), bdf_key_text(static_cast<std::uint64_t>(0x41 + index) << 16));
    EXPECT_EQ(disk_ctrl_numa_node(d), index < 2 ? 0 : 1);
    EXPECT_FALSE(is_non_pcie_disk(d));
    EXPECT_EQ(d.controllers.at("ctrl").path, ns.path);
  }
  EXPECT_EQ(table.by_wwid.size(), 2u);
}

TEST_F(DiskTableTest, EachWwidLeadsToItsOwnDiskWhenTwoPathsShareAnNqn) {
  // Controllers 0 and 3 are used because both stay on the inbox driver; a shared NQN on controller
  // 1 or 2 would never reach the table.
  m_.nvme[0].subnqn = m_.nvme[3].subnqn = "nqn.2024-01.com.example:shared";
  machine::init_machine(m_, true);
  // The machine was built anew, so the two driver changes from SetUp have to be made again;
  // otherwise four controllers would be listed, not one subsystem with two namespaces.
  machine::update_state([&](nlohmann::json& s) {
    s["controllers"][m_.nvme[1].bdf]["driver"] = "kalvo";
    s["controllers"][m_.nvme[2].bdf]["driver"] = "kalvo";
  });
  DiskTable table;
  ASSERT_EQ(list_disks(table), 0);
  ASSERT_EQ(table.disks.size(), 1u);
  const DiskInfo& d = table.disks.at("nqn.2024-01.com.example:shared");
  ASSERT_EQ(d.namespaces.size(), 2u);
  ASSERT_EQ(table.by_wwid.size(), 2u);
  std::set<std::string> paths;
  // Follows each index entry back to its namespace: the NQN finds the subsystem, the nsid finds
  // the namespace, and that one must carry the WWID the walk began with.
  for (const auto& [wwid, ref] : table.by_wwid) {
    ASSERT_EQ(ref.nqn, d.nqn);
    const DiskNamespace& ns = table.disks.at(ref.nqn).namespaces.at(ref.nsid);
    EXPECT_EQ(ns.wwid, wwid);
    paths.insert(ns.path);
  }
  // Two distinct paths prove that the entries do not both end at the same disk, which the checks
  // on NQN and count alone would let through.
  EXPECT_EQ(paths.size(), 2u);
}

TEST_F(DiskTableTest, EmptyWithoutNvmeDisks) {
  machine::update_state([&](nlohmann::json& s) {
    for (const auto& c : m_.nvme) s["controllers"][c.bdf]["driver"] = "kalvo";
  });
  DiskTable table;
  EXPECT_EQ(list_disks(table), 0);
  EXPECT_TRUE(table.disks.empty());
  EXPECT_TRUE(table.by_wwid.empty());
}

TEST_F(DiskTableTest, ADiskWhoseWwidCannotBeReadIsListedWithAnEmptyWwid) {
  const std::string path = disk_path_containing("#5&000041&", true);
  ASSERT_FALSE(path.empty());
  // The fault is tied to this disk's path, so controller 3 still reads normally and the table
  // keeps two entries. Failing this property costs the disk its WWID but not its place in the
  // table.
  machine::add_fault({"DeviceIoControl:0x2D1400", path + " property 2", "fail", 1117, -1, 0});
  DiskTable table;
  ASSERT_EQ(list_disks(table), 0);
  ASSERT_EQ(table.disks.size(), 2u);
  const std::string nqn = machine::controller_nqn(m_.nvme[0]);
  EXPECT_EQ(table.disks.at(nqn).namespaces.at(1).wwid, "");
  // The index gets an entry even for the empty WWID, so finding a key in by_wwid does not by
  // itself mean that a WWID was read.
  ASSERT_TRUE(table.by_wwid.count(""));
  EXPECT_EQ(table.by_wwid.at("").nqn, nqn);
  machine::clear_faults();
}

TEST_F(DiskTableTest, ADiskThatCannotBeIdentifiedIsLeftOut) {
  const std::string path = disk_path_containing("#5&000041&", true);
  // Same request and same error as in the test above, but for the property that identification
  // depends on. The disk is dropped with a debug line, and the call still returns 0.
  machine::add_fault({"DeviceIoControl:0x2D1400", path + " property 49", "fail", 1117, -1, 0});
  DiskTable table;
  ASSERT_EQ(list_disks(table), 0);
  EXPECT_EQ(table.disks.size(), 1u);
  EXPECT_FALSE(table.disks.count(machine::controller_nqn(m_.nvme[0])));
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "Failed to identify nvme ctrl/ns: " + path));
  machine::clear_faults();
}

TEST_F(DiskTableTest, IdentityOfDiskPaths) {
  std::string identity = "untouched";
  std::uint32_t type = 0;
  const std::string nvme = disk_path_containing("#5&000041&", true);
  ASSERT_EQ(get_disk_identity(nvme, identity, type), 0);
  EXPECT_EQ(type, kDriveTypeNvmePci);
  EXPECT_EQ(identity, machine::controller_nqn(m_.nvme[0]));

  std::string upper = nvme;
  upper.replace(4, 18, "SCSI#Disk&Ven_NVMe");
  identity.clear();
  ASSERT_EQ(get_disk_identity(upper, identity, type), 0) << "the NVMe prefix in any case";
  EXPECT_EQ(identity, machine::controller_nqn(m_.nvme[0]));

  const std::string scsi = disk_path_containing("prod_st4000nm0023", false);
  ASSERT_EQ(get_disk_identity(scsi, identity, type), 0);
  EXPECT_EQ(type, kDriveTypeScsi);
  EXPECT_EQ(identity, "naa.5000C500A1B2C3D4");

  const std::string own = machine::list_virtual_disks(machine::read_state())[0].path;
  // Both outputs get marker values, because for our own disks the call must return -22 without
  // writing either of them.
  identity = "untouched";
  type = 77;
  EXPECT_EQ(get_disk_identity(own, identity, type), -22);
  std::string shouted = own;
  // The same swap with 19 characters: the vendor prefix of our own disks has to be recognised in
  // capitals too, or such a path would be reported as a plain SCSI disk.
  shouted.replace(4, 19, "SCSI#DISK&VEN_KALVO");
  EXPECT_EQ(get_disk_identity(shouted, identity, type), -22);
  EXPECT_EQ(identity, "untouched");
  EXPECT_EQ(type, 77u);

  EXPECT_EQ(get_disk_identity("\\\\?\\short", identity, type), -2);
  EXPECT_EQ(type, kDriveTypeScsi) << "a short path is taken as SCSI, and the type stays set on failure";
}

TEST_F(DiskTableTest, SystemDiskAndVolumes) {
  // A system disk that is not NVMe has only its WWID, so the set holds one entry; the NVMe case
  // further down gives two.
  const std::set<std::string> system = get_system_disk();
  EXPECT_EQ(system, std::set<std::string>{"naa.500A0751E5A1B2C3"});
  EXPECT_TRUE(log_.contains(spdlog::level::debug, "got wwid naa.500A0751E5A1B2C3"));

  const std::string sda = disk_path_containing("#4&sda&", false);
  const std::string sdb = disk_path_containing("#4&sdb&", false);
  EXPECT_TRUE(list_volume_disks(sda));
  EXPECT_FALSE(list_volume_disks(sdb));
  EXPECT_TRUE(list_volume_disks("\\\\?\\scsi#disk&ven_none#0")) << "no disk number: busy";
  EXPECT_TRUE(log_.contains(spdlog::level::err, "open \\\\?\\scsi#disk&ven_none#0 failed. last error = 0x00000002"));
}

// The busy check is the last guard before a disk is wiped: whatever keeps
// it from telling answers busy.
TEST_F(DiskTableTest, ADiskIsBusyWhenItsVolumesCannotBeTold) {
  const std::string sdb = disk_path_containing("#4&sdb&", false);
  // Shows that the disk is free before any fault is set, so that each busy answer in the loop can
  // only come from the fault.
  ASSERT_FALSE(list_volume_disks(sdb));
  struct Case {
    machine::Fault fault;
    const char* text;
  };
  // The cases break the check at successive stages: starting the volume walk, asking a volume for
  // its extents, and reading the number of the disk in question.
  for (const Case& c : {Case{{"FindFirstVolumeW", "", "fail", 5, 1, 0}, "Cannot list the volumes"},
                        Case{{"DeviceIoControl:0x560000", "", "fail", 1117, 1, 0}, "Cannot list the volumes"},
                        Case{{"DeviceIoControl:0x2D1080", "sdb", "fail", 1117, 1, 0}, "Cannot read the disk number"}}) {
    SCOPED_TRACE(c.fault.call);
    // A capture of its own for each case keeps a message logged by the case before from satisfying
    // this one's check.
    LogCapture log;
    machine::add_fault(c.fault);
    EXPECT_TRUE(list_volume_disks(sdb));
    EXPECT_TRUE(log.contains(spdlog::level::err, c.text)) << log.dump();
    machine::clear_faults();
  }
  EXPECT_FALSE(list_volume_disks(sdb));
}

// Volumes that lie on no disk, or on an empty drive, fail the extents request
// on every server (a DVD drive, a BMC's virtual media, a card reader): they
// are skipped, and a free disk stays free while the disk carrying a volume
// stays busy. Only an unexplained failure of a fixed disk's volume, or of a
// walk that cannot start, makes every disk busy.
TEST_F(DiskTableTest, VolumesOnNoDiskLeaveFreeDisksFree) {
  machine::Machine m = machine::load_machine();
  machine::Volume dvd;
  dvd.name = "E:";
  dvd.type = "optical";
  machine::Volume empty_dvd = dvd;
  empty_dvd.name = "F:";
  empty_dvd.medium = false;
  machine::Volume card;  // an empty card reader's disk
  card.name = "G:";
  card.disk = "sda";
  card.type = "removable";
  card.medium = false;
  m.volumes.push_back(dvd);
  m.volumes.push_back(empty_dvd);
  m.volumes.push_back(card);
  machine::save_machine(m);
  const std::string sda = disk_path_containing("#4&sda&", false);
  const std::string sdb = disk_path_containing("#4&sdb&", false);
  EXPECT_TRUE(list_volume_disks(sda));
  EXPECT_FALSE(list_volume_disks(sdb)) << log_.dump();
  EXPECT_FALSE(log_.contains(spdlog::level::err, "Cannot list the volumes"));

  struct Case {
    machine::Fault fault;
    // The fault has no path filter, so it hits the system volume as well. Once that volume is
    // skipped, nothing ties sda to a volume any more and it reads as free.
    bool sda_busy;  // the system volume's answer is one of the skipped ones too
  };
  for (const Case& c : {Case{{"DeviceIoControl:0x560000", "", "fail", 1, -1, 0}, false},
                        Case{{"DeviceIoControl:0x560000", "", "fail", 21, -1, 0}, false},
                        Case{{"DeviceIoControl:0x560000", "", "fail", 1112, -1, 0}, false},
                        // More extents than the buffer holds: it grows and is asked again.
                        Case{{"DeviceIoControl:0x560000", "", "fail", 234, 1, 0}, true}}) {
    SCOPED_TRACE(c.fault.error);
    LogCapture log;
    machine::add_fault(c.fault);
    EXPECT_EQ(list_volume_disks(sda), c.sda_busy);
    EXPECT_FALSE(list_volume_disks(sdb));
    EXPECT_FALSE(log.contains(spdlog::level::err, "Cannot list the volumes")) << log.dump();
    machine::clear_faults();
  }

  // An unexplained failure of a removable drive's volume is skipped; the same
  // failure of the fixed disk's volume makes every disk busy.
  LogCapture log;
  // With a count of -1 the error keeps coming, so every volume asked fails. 1117 is the 0x0000045D
  // expected in the log line.
  machine::add_fault({"DeviceIoControl:0x560000", "", "fail", 1117, -1, 0});
  // Index 3 is the card reader, pushed third after the machine's own volume. With a medium
  // present, its failure is no longer explained by an empty drive.
  m.volumes[3].medium = true;
  machine::save_machine(m);
  EXPECT_TRUE(list_volume_disks(sdb));
  EXPECT_TRUE(log.contains(spdlog::level::info, "on a removable drive cannot be read (last error = 0x0000045D)"));
  EXPECT_TRUE(log.contains(spdlog::level::err, "Cannot list the volumes"));
  machine::clear_faults();
  // The former fixed volume now counts as removable, so the same error on it is skipped and sdb is
  // free again.
  m.volumes[0].type = "removable";
  machine::save_machine(m);
  machine::add_fault({"DeviceIoControl:0x560000", "", "fail", 1117, -1, 0});
  EXPECT_FALSE(list_volume_disks(sdb)) << "only removable volumes fail";
}

TEST_F(DiskTableTest, SystemDiskOnAnNvmeDrive) {
  machine::Machine m = machine::load_machine();
  // Moves the system volume to controller 0, which is on the inbox driver. Its disk then has two
  // identities, and the volume makes it busy.
  m.volumes[0].disk = m_.nvme[0].bdf;
  machine::save_machine(m);
  const std::set<std::string> system = get_system_disk();
  ASSERT_EQ(system.size(), 2u) << "its NQN and its WWID";
  EXPECT_TRUE(system.count(machine::controller_nqn(m_.nvme[0])));
  EXPECT_TRUE(list_volume_disks(disk_path_containing("#5&000041&", true)));
}

TEST_F(DiskTableTest, AFailedWindowsDirectoryLookupIsTriedAgain) {
  // The fault fails a single lookup, so the second call can succeed. It would still be empty if
  // the first, empty result had been kept.
  machine::add_fault({"GetWindowsDirectoryW", "", "fail", 5, 1, 0});
  EXPECT_TRUE(get_system_disk().empty());
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to get Windows directory"));
  EXPECT_EQ(get_system_disk().size(), 1u);
}

TEST_F(DiskTableTest, NumaNodes) {
  // The 9 is no node of this machine, so a call that left the output alone would be noticed.
  std::int32_t node = 9;
  EXPECT_EQ(get_numa_node_by_nqn(machine::controller_nqn(m_.nvme[2]), node), 0) << "on the product driver";
  EXPECT_EQ(node, 1);
  EXPECT_EQ(get_numa_node_by_nqn("nqn.none", node), -2);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Failed to get devpath of nqn nqn.none"));
  EXPECT_EQ(get_numa_node("\\\\?\\scsi#disk&ven_none#0", node), -2);
  EXPECT_EQ(node, -1);
  // Errors that do not negate into a failure still give one.
  const std::string sdb = disk_path_containing("#4&sdb&", false);
  // Negated in 32 bits, 0xFFFFFFFF becomes 1, which a caller testing for a negative result would
  // take as success, and 0x80000000 is its own negation. Both must come back as -31.
  for (std::uint32_t error : {0x80000000u, 0xFFFFFFFFu}) {
    machine::add_fault({"GetNumaNodeNumberFromHandle", "", "fail", error, 1, 0});
    EXPECT_EQ(get_numa_node(sdb, node), -31) << error;
    machine::clear_faults();
  }

  DiskInfo empty;
  EXPECT_EQ(disk_ctrl_numa_node(empty), -1);
  EXPECT_EQ(disk_ctrl_address(empty), "");
  // A disk without any controller counts as not PCIe, alongside the fallback node of -1 and the
  // empty address.
  EXPECT_TRUE(is_non_pcie_disk(empty));
}

}  // namespace
}  // namespace kalvo

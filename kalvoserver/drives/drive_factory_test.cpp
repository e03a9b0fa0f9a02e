/*
 * Exercises the factory on a simulated machine whose disks are image files. Identifiers are first
 * resolved to kind and path; then drives of several kinds are created from configuration records
 * and checked for size, state, log lines and their answers to internal requests. Writes are
 * compared with the image file itself, so that a wrong offset used for both writing and reading
 * would still show. The tests share the machine and log of the fixture, and add two SCSI disks to
 * it.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "device/disk_interfaces.h"
#include "device/disk_table.h"
#include "drives/block_device_drive.h"
#include "drives/fake_drive.h"
#include "drives/nvme_fabric_drive.h"
#include "drives/physical_drive.h"
#include "drives/scsi_drive.h"
#include "drives/testing/drive_machine_test.h"
#include "machine/faults.h"
#include "machine/state.h"

namespace kalvo {
namespace {

using kalvo::testing::test_drive_config;
using kalvo::testing::DriveMachineTest;
using namespace kvapi;

// Bytes of an image file of the machine.
std::vector<std::uint8_t> image_bytes(const std::string& image, std::uint64_t offset, std::size_t length) {
  std::ifstream f(machine::image_path(image), std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  // Zero-filled, so a missing or short image gives zeros where bytes could not be read, which do
  // not match the pattern written by the tests.
  std::vector<std::uint8_t> out(length);
  f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
  return out;
}

// The remaining fields are zero. The request holds the buffer only as an address, so the buffer
// must outlive the call that uses it.
InternalIoRequest io(std::uint32_t type, void* buffer, std::uint64_t offset, std::uint64_t length) {
  InternalIoRequest r{};
  r.type = type;
  r.buffer = reinterpret_cast<std::uint64_t>(buffer);
  r.offset = offset;
  r.length = length;
  return r;
}

class DriveFactoryTest : public DriveMachineTest {
 protected:
  void customise(machine::Machine& m) override {
    // Two disks on either side of the size limit: sdc has exactly 128 MiB, sdd one byte less. The
    // third letter of the id picks the ending of the identifier, E5 or F6, by which the tests name
    // them.
    for (auto [id, size] : {std::pair{"sdc", 134217728ull}, {"sdd", 134217727ull}}) {
      machine::ScsiDisk disk;
      disk.id = id;
      disk.naa = std::string("5000C500A1B2C3") + (id[2] == 'c' ? "E5" : "F6");
      disk.size = size;
      disk.image = std::string(id) + ".img";
      m.scsi.push_back(disk);
    }
  }

  // A failed lookup is recorded and gives an empty path; the test goes on.
  std::string scsi_path(const std::string& wwid) {
    std::string path;
    EXPECT_EQ(find_devpath_by_wwid(wwid, path), 0);
    return path;
  }

  // Writes a pattern through internal_io and checks it in the image, then
  // reads it back through internal_io.
  void expect_internal_io(KalvoPhysicalDrive& d, const std::string& image) {
    std::vector<std::uint8_t> data(8192);
    // Since 7 is odd, the pattern passes through all 256 byte values before it repeats, so shifted
    // or zeroed data is noticed.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // The first byte behind the data area. Internal requests are thereby shown to reach the part
    // of the device that the drive does not count among its data sectors.
    const std::uint64_t offset = d.data_sectors() * 512;
    InternalIoRequest write = io(kInternalWrite, data.data(), offset, data.size());
    ASSERT_EQ(d.internal_io(write), 0) << log_.dump();
    EXPECT_EQ(image_bytes(image, offset, data.size()), data);
    std::vector<std::uint8_t> back(data.size());
    InternalIoRequest read = io(kInternalRead, back.data(), offset, back.size());
    ASSERT_EQ(d.internal_io(read), 0);
    EXPECT_EQ(back, data);
  }
};

// Covers each way an identifier can resolve. "kalvo.fak" falls just short of a prefix and so ends
// in the disk table, where it is not found. The two NVMe rows reach their disks by different keys,
// one by the disk's name and one by a namespace identifier.
TEST_F(DriveFactoryTest, IdentifiersResolveToKindsAndDevices) {
  DiskTable table;
  ASSERT_EQ(list_disks(table), 0);
  const std::string ns_wwid = namespace_wwid(1);
  struct Case {
    std::string id;
    int rc;
    PhysicalDriveType type;
    std::string path;
  } cases[] = {
      {"kalvo.nvmeof:x", 0, PDT_NVME_FABRIC_NS, ""},
      {"kalvo.fake:", 0, PDT_FAKE, "kalvodev:fake"},
      {"kalvo.blk:\\\\.\\PhysicalDrive3", 0, PDT_GENERIC_BLK, "\\\\.\\PhysicalDrive3"},
      {kScsiWwid, 0, PDT_SCSI, scsi_path(kScsiWwid)},
      {"naa.0000000000000000", -2, PDT_SCSI, ""},
      {nqn(0), 0, PDT_NVME_PCI, table.disks.at(nqn(0)).namespaces.begin()->second.path},
      {"nqn.2014-08.org.example:none", -2, PDT_UNKNOWN, ""},
      {ns_wwid, 0, PDT_NVME_PCI, table.disks.at(nqn(1)).namespaces.begin()->second.path},
      {"kalvo.fak", -2, PDT_UNKNOWN, ""},
  };
  for (const Case& c : cases) {
    std::string path;
    PhysicalDriveType type = PDT_UNKNOWN;
    EXPECT_EQ(find_device_by_wwid(c.id, path, type, &table), c.rc) << c.id;
    // Outputs are compared only on success, because a failed lookup may already have set the type,
    // as it does for the unknown "naa." identifier.
    if (c.rc == 0) {
      EXPECT_EQ(type, c.type) << c.id;
      EXPECT_EQ(path, c.path) << c.id;
    }
  }
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Cannot find the WWID: kalvo.fak"));
  std::string path;
  PhysicalDriveType type;
  EXPECT_EQ(find_device_by_wwid(nqn(0), path, type), 0) << "a fresh disk table without one given";
}

// Follows a SCSI drive from creation through internal requests to removal and return. The order
// matters at the end: removal gives up the instance, a second removal is told that nothing
// changed, and plugging in brings the drive back to its first state.
TEST_F(DriveFactoryTest, ScsiDiskBecomesABlockDevice) {
  auto d = create(test_drive_config(4, kScsiWwid, PDT_SCSI));
  ASSERT_TRUE(std::dynamic_pointer_cast<SCSIDrive>(d));
  ASSERT_EQ(d->state(), PDS_UNCONFIGURED_GOOD) << log_.dump();
  EXPECT_GE(d->instance(), 0);
  // 64 MiB of the disk are not offered as data.
  EXPECT_EQ(d->data_sectors(), (kScsiBytes - 67108864) / 512);
  EXPECT_EQ(d->nr_queues(), 65);
  EXPECT_EQ(d->queue_len(), 9);
  EXPECT_FALSE(d->get_type_flag());
  EXPECT_TRUE(log_.contains(spdlog::level::info, "PD4 created: guid " + std::string(kScsiWwid) + " state "));
  expect_internal_io(*d, "sdb.img");

  InternalIoRequest flush = io(kInternalFlush, nullptr, 0, 4096);
  EXPECT_EQ(d->internal_io(flush), -1);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "Unknown internal req type 2"));
  EXPECT_EQ(d->dealloc(), kPdNotSupported);
  // Starts as true so that the false below must have been written by the call.
  bool cache = true;
  EXPECT_EQ(d->get_vwc(cache), 0);
  EXPECT_FALSE(cache);
  EXPECT_EQ(d->set_vwc(false), 0);

  EXPECT_EQ(d->hot_removed(), 0);
  EXPECT_EQ(d->instance(), -1);
  EXPECT_EQ(d->hot_removed(), kPdAlreadyInState);
  EXPECT_EQ(d->hot_plugged(), 0);
  EXPECT_EQ(d->state(), PDS_UNCONFIGURED_GOOD);
}

// At exactly 128 MiB a drive is usable: less the 64 MiB kept back, 67108864 bytes remain, or
// 131072 sectors. One byte less and the drive object still exists, but it is missing and has no
// instance.
TEST_F(DriveFactoryTest, DevicesBelow128MiBAreRefused) {
  auto exact = create(test_drive_config(1, "naa.5000C500A1B2C3E5", PDT_SCSI));
  EXPECT_EQ(exact->state(), PDS_UNCONFIGURED_GOOD) << log_.dump();
  EXPECT_EQ(exact->data_sectors(), 131072u);
  auto small = create(test_drive_config(2, "naa.5000C500A1B2C3F6", PDT_SCSI));
  EXPECT_EQ(small->state(), PDS_MISSING);
  EXPECT_TRUE(log_.contains(spdlog::level::err, "PD2 size too small: 134217727"));
  EXPECT_EQ(small->instance(), -1);
}

TEST_F(DriveFactoryTest, RestrictedSectorsLimitTheBlockDataArea) {
  PhysicalDriveConfig record = test_drive_config(1, kScsiWwid, PDT_SCSI);
  record.set_restricted_nr_sects(1001);
  // The limit is rounded down, not taken as it is: 1001 gives 1000.
  EXPECT_EQ(create(record)->data_sectors(), 1000u);
}

TEST_F(DriveFactoryTest, FabricDriveOverAnInboxNamespace) {
  // The kind comes from the record alone: the same identifier resolves to PDT_NVME_PCI above, yet
  // a fabric drive is made here.
  auto d = create(test_drive_config(5, namespace_wwid(1), PDT_NVME_FABRIC));
  ASSERT_TRUE(std::dynamic_pointer_cast<NVMeFabricDrive>(d));
  ASSERT_EQ(d->state(), PDS_UNCONFIGURED_GOOD) << log_.dump();
  // 256 MiB less 64 MiB, which is 393216 sectors.
  EXPECT_EQ(d->data_sectors(), ((256ull << 20) - 67108864) / 512);
  EXPECT_EQ(d->model(), machine_.nvme[1].model);
  expect_internal_io(*d, machine_.nvme[1].namespaces[0].image);
  EXPECT_EQ(d->dealloc(), 0) << "the namespace reads back zeros after deallocation";

  // An identifier that matches no disk still gives a drive, in state missing, and its creation is
  // logged; the log line is therefore no sign of a working device.
  auto unknown = create(test_drive_config(6, "eui.0000000000000000", PDT_NVME_FABRIC));
  EXPECT_EQ(unknown->state(), PDS_MISSING);
  EXPECT_TRUE(log_.contains(spdlog::level::info, "PD6 created: guid eui.0000000000000000 state missing"))
      << log_.dump();
}

TEST_F(DriveFactoryTest, GenericBlockDeviceByPath) {
  const std::string path = scsi_path(kScsiWwid);
  auto d = create(test_drive_config(7, "kalvo.blk:" + path, PDT_GENERIC_BLK, 0, 3000));
  ASSERT_TRUE(std::dynamic_pointer_cast<BlockDeviceDrive>(d));
  ASSERT_EQ(d->state(), PDS_UNCONFIGURED_GOOD) << log_.dump();
  EXPECT_EQ(d->devpath(), path);
  EXPECT_EQ(d->model(), "KALVO_Generic_Blk");
  // The sector count is logged for this kind only; set_up leaves it out for the others.
  EXPECT_TRUE(log_.contains(spdlog::level::info, "sects " + std::to_string(d->data_sectors())));
  expect_internal_io(*d, "sdb.img");
  bool cache = false;
  EXPECT_EQ(d->get_vwc(cache), kPdNotSupported);
}

// The factory returns a drive for each of these paths, but one that is missing and has no
// instance: a path of another form, a disk number the machine lacks, and nothing after the prefix.
TEST_F(DriveFactoryTest, BlockPathsOutsideTheMachineOpenNothing) {
  for (const char* guid : {"kalvo.blk:/etc/hostname", "kalvo.blk:\\\\.\\PhysicalDrive99", "kalvo.blk:"}) {
    auto d = create(test_drive_config(8, guid, PDT_GENERIC_BLK, 0, 2000));
    EXPECT_EQ(d->state(), PDS_MISSING) << guid;
    EXPECT_EQ(d->instance(), -1);
  }
  // The device is the one that works in the test before, so the zero time-out alone makes the
  // drive missing.
  auto no_tries = create(test_drive_config(8, "kalvo.blk:" + scsi_path(kScsiWwid), PDT_GENERIC_BLK, 0, 0));
  EXPECT_EQ(no_tries->state(), PDS_MISSING) << "a zero time-out asks for no size";
}

TEST_F(DriveFactoryTest, FakeDriveHasAnIdAndNoMedium) {
  struct Case {
    // Without a restriction the drive has 2147483648 sectors, which is 1 TiB. One sector more in
    // the record does not raise that, and 1001 is rounded down to 1000.
    std::uint64_t restricted, sectors;
  } cases[] = {{0, 2147483648ull}, {2147483649ull, 2147483648ull}, {1001, 1000}};
  for (const Case& c : cases) {
    PhysicalDriveConfig record = test_drive_config(9, "kalvo.fake:9", PDT_FAKE);
    record.set_restricted_nr_sects(c.restricted);
    auto d = create(record);
    ASSERT_TRUE(std::dynamic_pointer_cast<FakeDrive>(d));
    EXPECT_EQ(d->data_sectors(), c.sectors);
    EXPECT_GE(d->instance(), 0);
    // The drive's own path ends in a number, whereas resolving the identifier gives it without
    // one.
    EXPECT_EQ(d->devpath(), "kalvodev:fake9");
    EXPECT_EQ(d->state(), PDS_UNCONFIGURED_GOOD);
    InternalIoRequest r = io(kInternalRead, nullptr, 0, 0);
    EXPECT_EQ(d->internal_io(r), kPdNotSupported);
    EXPECT_EQ(d->hot_removed(), kPdNotSupported);
    EXPECT_EQ(d->dealloc(), 0);
  }
  // Checked after the loop because `d` goes out of scope at the end of each round, and the line is
  // written when the drive is destroyed.
  EXPECT_TRUE(log_.contains("PD9 destroyed"));
}

// Both kinds reach the factory's default case. The first is one that find_device_by_wwid does
// resolve, so a successful lookup does not promise a drive.
TEST_F(DriveFactoryTest, UnknownKindsMakeNoDrive) {
  EXPECT_EQ(create(test_drive_config(1, "kalvo.nvmeof:x", PDT_NVME_FABRIC_NS)), nullptr);
  EXPECT_EQ(create(test_drive_config(1, "x", PDT_UNKNOWN)), nullptr);
}

TEST_F(DriveFactoryTest, BusyBlockResetsAreRetried) {
  auto d = create(test_drive_config(4, kScsiWwid, PDT_SCSI));
  // The two faults differ only in the 2 against the 3: with the first the reset still succeeds,
  // with the second it gives up, returns -16 and leaves the drive missing. The succeeding case has
  // to come first, since the other one takes the drive out of use.
  machine::add_fault({fmt::format("DeviceIoControl:0x{:05X}", IOCTL_BLK_RESET), "", "fail", 170, 2, 0});
  EXPECT_EQ(d->reset(), 0);
  machine::add_fault({fmt::format("DeviceIoControl:0x{:05X}", IOCTL_BLK_RESET), "", "fail", 170, 3, 0});
  EXPECT_EQ(d->reset(), -16);
  EXPECT_EQ(d->state(), PDS_MISSING);
}

}  // namespace
}  // namespace kalvo

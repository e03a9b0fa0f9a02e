// VirtualDriveCreate through gRPC on the machine's NVMe drives.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "device/kernel_records.h"
#include "drives/drive_group.h"
#include "log_capture.h"
#include "machine/faults.h"
#include "service/testing/storage_harness.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;
using Code = grpc::StatusCode;

class VirtualDriveCreateTest : public kalvo::testing::StorageHarness {};

// Requested bytes to blocks: whole stripes of the group's data disks.
TEST_F(VirtualDriveCreateTest, SizesRoundUpToWholeStripes) {
  ASSERT_EQ(must_create_dg(kvapi::DGM_RAID5, {0, 1, 2, 3}), 0);
  ASSERT_EQ(must_create_dg(kvapi::DGM_RAID1, {4, 5}), 1);
  ASSERT_EQ(must_create_dg(kvapi::DGM_RAID0, {6, 7}), 2);
  struct Case {
    int dg_id;
    std::uint64_t bytes;
    std::uint64_t blocks;
  };
  // Four RAID 5 drives hold three data blocks in a stripe: 1 byte takes 3 blocks, 12288 bytes fill
  // exactly 3, and 12289 need a second stripe, so 6. RAID 1 has one data disk, so 4097 bytes take
  // 2 blocks. RAID 0 on two drives goes in steps of 2.
  const Case cases[] = {
      {0, 1, 3}, {0, 12288, 3}, {0, 12289, 6}, {1, 1, 1}, {1, 4097, 2}, {2, 1, 2}, {2, 8192, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "DG" << c.dg_id << " " << c.bytes);
    LogCapture log;
    int vd_id = -1;
    ASSERT_TRUE(create_vd(c.dg_id, c.bytes, &vd_id).ok());
    // The log line is expected only when the size really changed: 12288 bytes are 3 x 4096 and
    // stay silent, 1 byte grows to 12288 and is logged.
    const bool rounded = c.blocks * 4096 != c.bytes;
    EXPECT_EQ(log.contains(spdlog::level::info, fmt::format("Align VD size from {} bytes to {} bytes", c.bytes,
                                                            c.blocks * 4096)),
              rounded);
    kvapi::VirtualDriveDescribeRequest request;
    request.set_dg_id(c.dg_id);
    request.set_vd_id(vd_id);
    kvapi::VirtualDriveDescribeReply reply;
    ASSERT_TRUE(call(&Stub::VirtualDriveDescribe, request, reply).ok());
    EXPECT_EQ(reply.virtual_drive().block_num(), c.blocks);
  }
}

TEST_F(VirtualDriveCreateTest, SpaceAndCountRefusals) {
  ASSERT_EQ(must_create_dg(kvapi::DGM_RAID1, {0, 1}), 0);
  std::uint64_t free_blocks = 0;
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    // Also used for DG1 further down, which has the same mode and drives of the same size, and so
    // the same free space.
    free_blocks = dgs().at(0)->free;
  }
  const std::string conf = config_file();
  struct Case {
    int dg_id;
    std::uint64_t size;
    bool all;
    Code code;
    std::string text;
  };
  // Size 0 without `all` ends at the "free = 0" text although the group has room. The largest
  // 64-bit size checks that rounding up does not wrap to a small length that would fit. The last
  // row is one byte over the free space, which rounds to one block too many. "need" gives the
  // bytes asked for, not the rounded size.
  const Case cases[] = {
      {2, 4096, false, Code::NOT_FOUND, "DG2 not found"},
      {0, 0, false, Code::RESOURCE_EXHAUSTED, "DG0: No enough size, free = 0"},
      {0, ~0ull, false, Code::RESOURCE_EXHAUSTED,
       fmt::format("DG0: No enough size, free = {}, need = 18446744073709551615", free_blocks * 4096)},
      {0, free_blocks * 4096 + 1, false, Code::RESOURCE_EXHAUSTED,
       fmt::format("DG0: No enough size, free = {}, need = {}", free_blocks * 4096, free_blocks * 4096 + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    const grpc::Status status = create_vd(c.dg_id, c.size, nullptr, c.all);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.text);
    // The prefix belongs to the log line alone; the status message above is compared without it.
    EXPECT_TRUE(log.contains(spdlog::level::err, "CreateVD: " + c.text)) << log.dump();
  }
  // A refusal must leave no trace in the stored configuration.
  EXPECT_EQ(config_file(), conf);

  // Eight drives at most, though space remains; then all_size takes the rest
  // of a group exactly, and an empty group has none.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(create_vd(0, 4096).ok());
  // None of the refused requests above used up a place, so the first eight all fit. The handler
  // checks the count before the space, so one block is enough to ask for.
  const grpc::Status ninth = create_vd(0, 4096);
  EXPECT_EQ(ninth.error_code(), Code::RESOURCE_EXHAUSTED);
  EXPECT_EQ(ninth.error_message(), "DG0: Exceed max VD number 8");
  ASSERT_EQ(must_create_dg(kvapi::DGM_RAID1, {2, 3}), 1);
  int vd_id = -1;
  ASSERT_TRUE(create_vd(1, 12345, &vd_id, true).ok());
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    EXPECT_EQ(dgs().at(1)->vds.at(vd_id).block_count, free_blocks) << "unrounded, whatever size says";
    EXPECT_EQ(dgs().at(1)->free, 0u);
  }
  const grpc::Status empty = create_vd(1, 0, nullptr, true);
  EXPECT_EQ(empty.error_message(), "DG1: No enough size, free = 0");
}

// A new drive: stored, started as a disk, marked for the disk-arrival handler
// under its own group and id, with its event and without a kick.
TEST_F(VirtualDriveCreateTest, CreatesStartsAndMarksTheDriveOfItsOwnGroup) {
  ASSERT_EQ(must_create_dg(kvapi::DGM_RAID1, {0, 1}), 0);
  ASSERT_EQ(must_create_dg(kvapi::DGM_RAID1, {2, 3}), 1);
  const std::uint64_t before = kicks();
  int vd_id = -1;
  // DG1 gets its drive first, and both drives end up with id 0, so a mark or an event filed under
  // the wrong group would show.
  ASSERT_TRUE(create_vd(1, 1 << 20, &vd_id).ok());
  EXPECT_EQ(vd_id, 0);
  ASSERT_TRUE(create_vd(0, 1 << 20, nullptr, false, true).ok());
  // Read before the mutex is taken below, since kicks() locks it too.
  EXPECT_EQ(kicks(), before);
  const auto created = events_of(30002);
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].keys.at("dg_id"), "1");
  EXPECT_EQ(created[0].keys.at("vd_id"), "0");
  std::lock_guard<std::mutex> lock(service_mutex());
  const auto& marks = vd_marks();
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_TRUE(marks.at({1, 0}).clean_pending);
  EXPECT_TRUE(marks.at({1, 0}).wcache_pending);
  EXPECT_FALSE(marks.at({0, 0}).clean_pending) << "force_clean keeps DG0's VD0 disk as it is";
  EXPECT_TRUE(marks.at({0, 0}).wcache_pending);
  const VirtualDrive& vd = dgs().at(1)->vds.at(0);
  EXPECT_TRUE(vd.started);
  const auto& stored = config_->record().dg_map().at(1).virtual_drives_map().at(0);
  EXPECT_EQ(stored.block_offset(), vd.block_offset);
  EXPECT_EQ(stored.cache_dg_vd_id(), -1);
  EXPECT_EQ(stored.model(), "SER0001");
  // Looks in the file itself, because the record above would be there even if nothing had been
  // saved.
  EXPECT_NE(config_file().find(stored.nqn()), std::string::npos) << "saved";
}

TEST_F(VirtualDriveCreateTest, AKernelRefusalKeepsTheDriveAndClearsOnlyTheCleanMark) {
  ASSERT_EQ(must_create_dg(kvapi::DGM_RAID1, {0, 1}), 0);
  // Armed once the group exists, and tied to the control code that creates a drive. start() then
  // returns a negative value, and the handler goes on to save the drive and write its event.
  machine::add_fault({fmt::format("DeviceIoControl:0x{:05X}", IOCTL_VD_CREATE), "", "fail", 31, 1, 0});
  int vd_id = -1;
  ASSERT_TRUE(create_vd(0, 1 << 20, &vd_id).ok());
  EXPECT_EQ(events_of(30002).size(), 1u);
  std::lock_guard<std::mutex> lock(service_mutex());
  const VirtualDrive& vd = dgs().at(0)->vds.at(vd_id);
  EXPECT_FALSE(vd.started);
  EXPECT_FALSE(vd_marks().at({0, vd_id}).clean_pending);
  EXPECT_TRUE(vd_marks().at({0, vd_id}).wcache_pending);
  // The record has to stay, as the drive is only waiting for the next relaunch of the kernels to
  // start it.
  EXPECT_EQ(config_->record().dg_map().at(0).virtual_drives_map().count(vd_id), 1u);
}

}  // namespace
}  // namespace kalvo

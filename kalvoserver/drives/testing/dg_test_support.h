// Drive groups made of test drives, in a fresh system root with the event
// store, for the tests of the drive-group code.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drives/drive_group.h"
#include "drives/kalvo_config.h"
#include "drives/testing/drive_services.h"
#include "drives/testing/test_drive.h"
#include "sysroot.h"

namespace kalvo::testing {

// `count` test drives with guids "kalvo.fake:<i>", PD ids and instances i.
inline std::vector<std::shared_ptr<TestDrive>> make_test_drives(int count, IPCPage* page,
                                                                kvapi::PhysicalDriveType type = kvapi::PDT_FAKE) {
  std::vector<std::shared_ptr<TestDrive>> drives;
  for (int i = 0; i < count; ++i) {
    auto pd = std::make_shared<TestDrive>(test_drive_config(i, "kalvo.fake:" + std::to_string(i), type), page);
    pd->set_instance(i);
    drives.push_back(pd);
  }
  return drives;
}

// The record of VD `vd_id` of `blocks` blocks placed after the group's used
// blocks, with the serial and NQN the group gives it.
inline kvapi::VirtualDriveConfig vd_record(const KalvoDriveGroup& dg, int vd_id, std::uint64_t blocks) {
  kvapi::VirtualDriveConfig r;
  r.set_dg_id(dg.id);
  r.set_vd_id(vd_id);
  r.set_block_offset(dg.used);
  r.set_block_num(blocks);
  const std::string serial = dg.make_vd_serial(vd_id, blocks);
  r.set_nqn(std::string(kVdNqnPrefix) + "SER0001" + serial);
  r.set_model("SER0001");
  r.set_serial(serial);
  r.set_fw_rev("0.01");
  return r;
}

// Joins the drives to group `dg_id` as healthy members and lists them.
inline PhysicalDriveList join_all(const std::vector<std::shared_ptr<TestDrive>>& drives, int dg_id) {
  PhysicalDriveList members;
  for (const auto& pd : drives) {
    pd->join_dg(dg_id, false);
    members.push_back(pd);
  }
  return members;
}

class DriveGroupTest : public SysrootTest, protected DriveServices {
 protected:
  void SetUp() override { start_drive_services(sysroot_); }
  void TearDown() override { stop_drive_services(); }

  std::shared_ptr<KalvoDriveGroup> make_group(int id, kvapi::DriveGroupMode mode, std::uint64_t size,
                                              PhysicalDriveList members, std::uint32_t flags = 0,
                                              std::uint64_t progress = kNoProgress,
                                              kvapi::DriveGroupInitType init = kvapi::DGIT_DEFAULT,
                                              bool new_group = false, KernelInterface kernel = {}) {
    return create_drive_group(id, mode, size, std::move(members), page_.get(), std::move(kernel), flags, 77, progress,
                              init, kvapi::RBS_HIGH, new_group);
  }
};

}  // namespace kalvo::testing

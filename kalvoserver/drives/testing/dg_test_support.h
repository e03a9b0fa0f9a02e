// Drive groups made of test drives, in a fresh system root with the event
// store, for the tests of the drive-group code.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/event_db.h"
#include "common/process_globals.h"
#include "drives/drive_group.h"
#include "drives/testing/test_drive.h"
#include "gpu/ipc_page.h"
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

// Joins the drives to group `dg_id` as healthy members and lists them.
inline PhysicalDriveList join_all(const std::vector<std::shared_ptr<TestDrive>>& drives, int dg_id) {
  PhysicalDriveList members;
  for (const auto& pd : drives) {
    pd->join_dg(dg_id, false);
    members.push_back(pd);
  }
  return members;
}

// The stored event codes in order.
inline std::vector<std::int32_t> stored_event_codes() {
  std::vector<EventRow> rows;
  auto db = get_event_db();
  if (!db) return {};
  EXPECT_EQ(db->list_events(0, ~0ull, 0, rows), 0);
  std::vector<std::int32_t> codes;
  for (const auto& r : rows) codes.push_back(r.event_type);
  return codes;
}

inline std::vector<EventRow> stored_events() {
  std::vector<EventRow> rows;
  auto db = get_event_db();
  if (db) {
    EXPECT_EQ(db->list_events(0, ~0ull, 0, rows), 0);
  }
  return rows;
}

class DriveGroupTest : public SysrootTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(sysroot_.c("Program Files/Morvane/conf"));
    globals_.emplace();
    page_ = std::make_unique<IPCPage>();
  }
  void TearDown() override { globals_.reset(); }

  std::shared_ptr<KalvoDriveGroup> make_group(int id, kvapi::DriveGroupMode mode, std::uint64_t size,
                                              PhysicalDriveList members, std::uint32_t flags = 0,
                                              std::uint64_t progress = kNoProgress,
                                              kvapi::DriveGroupInitType init = kvapi::DGIT_DEFAULT,
                                              bool new_group = false, KernelInterface kernel = {}) {
    return create_drive_group(id, mode, size, std::move(members), page_.get(), std::move(kernel), flags, 77, progress,
                              init, kvapi::RBS_HIGH, new_group);
  }

  std::optional<ProcessGlobals> globals_;
  std::unique_ptr<IPCPage> page_;
};

}  // namespace kalvo::testing

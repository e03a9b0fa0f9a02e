// DriveGroupEdit through gRPC on the machine's NVMe drives.
#include <string>

#include <gtest/gtest.h>

#include "drives/drive_group.h"
#include "drives/physical_drive.h"
#include "log_capture.h"
#include "service/testing/storage_harness.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;
using Code = grpc::StatusCode;

// Sends DriveGroupEdit requests to groups built through the harness and checks the reply, the kick
// count, the log, the live group and the stored record. The edit helper sends one request, while
// set_flags puts group 0 into a failed state by hand. Code that touches live state directly takes
// service_mutex and releases it before the next request, which needs the service's lock itself.
// The table test runs its rows against one group, so a row depends on what earlier rows left
// behind.
class DriveGroupEditTest : public kalvo::testing::StorageHarness {
 protected:
  grpc::Status edit(int dg_id, const std::string& attr, const std::string& value) {
    kvapi::DriveGroupEditRequest request;
    request.set_dg_id(dg_id);
    request.set_attr(attr);
    request.set_val(value);
    kvapi::DriveGroupEditReply reply;
    return call(&Stub::DriveGroupEdit, request, reply);
  }
  // Bits in set are added first and bits in clear removed after, so a bit in both ends up cleared.
  // Passing 0 leaves the flags of earlier requests alone. Group 0 must exist, as at(0) throws
  // otherwise.
  void set_flags(std::uint32_t set, std::uint32_t clear = 0) {
    std::lock_guard<std::mutex> lock(service_mutex());
    auto& dg = *dgs().at(0);
    dg.flags = (dg.flags | set) & ~clear;
  }
};

// Rows in order on one RAID5 group: what each answers, whether it kicks,
// whether it logs.
TEST_F(DriveGroupEditTest, AttributeTableWithKicksCounted) {
  ASSERT_EQ(must_create_dg(kvapi::DGM_RAID5, {0, 1, 2}), 0);
  const std::uint32_t inconsistent = kvapi::DGF_INCONSISTENT;
  struct Row {
    const char* attr;
    const char* value;
    std::uint32_t flags_before;  // DGF_INCONSISTENT / DGF_RESCUE set before the row
    Code code;
    std::string text;
    // The expected rise of the kick counter for this row, not its total.
    int kicks;
    const char* logged;  // empty: the refusal is not logged
  };
  // A named string, because a row keeps only a pointer to the logged text; the buffer of a
  // temporary would be gone when the loop runs.
  const std::string already = "DriveGroupEdit: rebuild_speed is already high";
  // A new group is at high, so HIGH is refused as already set and Low then changes it. The
  // inconsistent flag comes in with the marker row for foo and stays, since that row is refused.
  // That lets rescue_mode on pass once, get refused as a repeat, and forced_online then clear the
  // flag.
  const Row rows[] = {
      {"rebuild_speed", "fast", 0, Code::INVALID_ARGUMENT, "DriveGroupEdit: invalid speed value: fast", 0,
       "DriveGroupEdit: invalid speed value: fast"},
      {"rebuild_speed", "HIGH", 0, Code::FAILED_PRECONDITION, already, 0, already.c_str()},
      {"rebuild_speed", "Low", 0, Code::OK, "", 0, ""},
      {"Rebuild_speed", "low", 0, Code::INVALID_ARGUMENT, "Unknown attribute: Rebuild_speed", 0, ""},
      {"locating", "Start", 0, Code::INVALID_ARGUMENT, "Unknown value: Start", 0, ""},
      {"locating", "start", 0, Code::OK, "", 0, ""},
      {"rescue_mode", "off", 0, Code::INVALID_ARGUMENT, "Invalid value: off", 0, ""},
      {"rescue_mode", "on", 0, Code::FAILED_PRECONDITION, "DG0 is not in failed state", 0, ""},
      {"marker", "forced_online", 0, Code::FAILED_PRECONDITION, "DG0 is not in failed state", 0, ""},
      {"marker", "foo", inconsistent, Code::INVALID_ARGUMENT, "Unknown value: foo", 0, ""},
      {"rescue_mode", "on", inconsistent, Code::OK, "", 1, ""},
      {"rescue_mode", "on", 0, Code::FAILED_PRECONDITION, "DG0 is already in rescue mode", 0, ""},
      {"marker", "forced_online", 0, Code::OK, "", 1, ""},
      {"raid", "1", 0, Code::INVALID_ARGUMENT, "Unknown attribute: raid", 0, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.attr << "=" << r.value);
    set_flags(r.flags_before);
    // Read just before the request, so kicks from creating the group or from earlier rows do not
    // count.
    const std::uint64_t before = kicks();
    // A new capture for each row, so that a match or an absence speaks for this request alone.
    LogCapture log;
    const grpc::Status status = edit(0, r.attr, r.value);
    EXPECT_EQ(status.error_code(), r.code);
    EXPECT_EQ(status.error_message(), r.text);
    EXPECT_EQ(kicks(), before + r.kicks);
    // A logged refusal must appear as a warning, an unlogged one at no level. An accepted row has
    // neither text, so its log is not looked at.
    if (*r.logged) {
      EXPECT_TRUE(log.contains(spdlog::level::warn, r.logged)) << log.dump();
    } else if (!r.text.empty()) {
      EXPECT_FALSE(log.contains(r.text)) << log.dump();
    }
  }
  // Taken only after the loop, because each edit has to get through the service's lock.
  std::lock_guard<std::mutex> lock(service_mutex());
  const auto& dg = *dgs().at(0);
  EXPECT_EQ(dg.rebuild_speed, kvapi::RBS_LOW);
  // The mask leaves other flags out of the comparison: rescue_mode added its bit and forced_online
  // removed only the inconsistent one.
  EXPECT_EQ(dg.flags & (kvapi::DGF_INCONSISTENT | kvapi::DGF_RESCUE), static_cast<std::uint32_t>(kvapi::DGF_RESCUE));
  const auto& stored = config_->record().dg_map().at(0);
  EXPECT_EQ(stored.rebuild_speed(), kvapi::RBS_LOW);
  EXPECT_EQ(stored.flags(), dg.flags);
  for (const auto& pd : dg.members) {
    EXPECT_NE(pd->flags() & kvapi::PDF_LOCATING, 0u);
    // Live and stored flags are checked separately, since the handler sets the one and then copies
    // it to the other.
    EXPECT_NE(config_->record().pd_map_v3().at(pd->pd_id()).flags() & kvapi::PDF_LOCATING, 0u);
  }
}

TEST_F(DriveGroupEditTest, LocatingStopClearsEveryMember) {
  ASSERT_EQ(must_create_dg(kvapi::DGM_RAID1, {0, 1}), 0);
  // Started first, so the cleared bits below are the work of stop and not bits that were never
  // set.
  ASSERT_TRUE(edit(0, "locating", "start").ok());
  LogCapture log;
  ASSERT_TRUE(edit(0, "locating", "stop").ok());
  EXPECT_TRUE(log.contains(spdlog::level::info, "DG0: Stop locating"));
  std::lock_guard<std::mutex> lock(service_mutex());
  for (int id : {0, 1}) {
    EXPECT_EQ(pd_by_id(id)->flags() & kvapi::PDF_LOCATING, 0u);
    EXPECT_EQ(config_->record().pd_map_v3().at(id).flags() & kvapi::PDF_LOCATING, 0u);
  }
}

// On a resynchronising group the new speed goes to the GPU first: the kick
// comes before the save.
TEST_F(DriveGroupEditTest, SpeedOnAResyncingGroupKicksBeforeTheSave) {
  ASSERT_EQ(must_create_dg(kvapi::DGM_RAID1, {0, 1}), 0);
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    // Resync is one of the three states in which a speed change kicks; the Low row of the table
    // test expects none.
    dgs().at(0)->state = kvapi::DGS_RESYNC;
  }
  const std::uint64_t before = kicks();
  LogCapture log;
  ASSERT_TRUE(edit(0, "rebuild_speed", "normal").ok());
  EXPECT_EQ(kicks(), before + 1);
  EXPECT_TRUE(log.contains(spdlog::level::info, "DG0: rebuild speed changed to normal"));
  // Positions count from 1, so 0 means not found, and only the first match of each text is kept.
  std::size_t kick_line = 0, save_line = 0, i = 0;
  for (const auto& line : log.lines()) {
    ++i;
    if (!kick_line && line.text.find("kick gpu thread Start") != std::string::npos) kick_line = i;
    if (!save_line && line.text.find("rebuild speed changed") != std::string::npos) save_line = i;
  }
  // Checked before the comparison, because a kick_line of 0 would be less than a found save_line
  // and pass with no kick logged.
  ASSERT_NE(kick_line, 0u) << log.dump();
  EXPECT_LT(kick_line, save_line);
  std::lock_guard<std::mutex> lock(service_mutex());
  EXPECT_EQ(config_->record().dg_map().at(0).rebuild_speed(), kvapi::RBS_NORMAL);
}

TEST_F(DriveGroupEditTest, AMissingGroupIsNotFound) {
  LogCapture log;
  // No group was created, so the look-up fails before the attribute is examined. The prefix is in
  // the log but not in the client's text.
  const grpc::Status status = edit(2, "locating", "start");
  EXPECT_EQ(status.error_code(), Code::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "DG2 not found");
  EXPECT_TRUE(log.contains(spdlog::level::warn, "DriveGroupEdit: DG2 not found"));
}

}  // namespace
}  // namespace kalvo

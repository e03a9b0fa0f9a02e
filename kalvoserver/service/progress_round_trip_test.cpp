// The progress an administrator sees for a background operation against the
// position the GPU reports: the GPU's position goes into the IPCPage as the
// device code writes it, the worker's step takes it over, and the tool, run
// in-process against the service, shows it. The kernels are stopped first,
// so the positions are the test's alone.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clock/clock.h"
#include "drives/cc_manager.h"
#include "drives/drive_group.h"
#include "drives/hotspare_manager.h"
#include "gpu/kernels/raid_layout.h"
#include "linux_view.h"
#include "service/testing/storage_harness.h"
#include "service/testing/tool_run.h"

namespace kalvo {
namespace {

namespace layout = kernels::layout;
using Json = nlohmann::json;

struct ModeCase {
  kvapi::DriveGroupMode mode;
  int members;
};

// The members plus one hot spare for the rebuild.
class ProgressRoundTripTest : public kalvo::testing::StorageHarness,
                              public ::testing::WithParamInterface<ModeCase> {
 protected:
  ProgressRoundTripTest() : StorageHarness(GetParam().members + 1) {}

  void SetUp() override {
    StorageHarness::SetUp();
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < GetParam().members; ++i) ids.push_back(static_cast<std::uint32_t>(i));
    ASSERT_EQ(must_create_dg(GetParam().mode, ids), 0);
    // From here on only the test writes the background fields and runs the
    // worker's step; machine time runs at its real pace so that the drives'
    // SMART data stays fresh for the step's check.
    stop_worker();
    kick(true);
    platform::set_time_scale(1);
    linux_.emplace();  // the tool's list of drives reads the md lock folder
  }

  // Rows the device code walks in this group, as it counts them.
  std::uint64_t gpu_end_rows() {
    std::lock_guard<std::mutex> lock(service_mutex());
    const KalvoDriveGroup& dg = *dgs().at(0);
    const layout::Geometry g =
        layout::geometry(static_cast<std::uint16_t>(dg.mode), static_cast<std::uint32_t>(dg.members.size()));
    return layout::rows_of(g, dg.size);
  }
  // What the GPU publishes for its background operation on group 0.
  void gpu_reports(std::uint64_t cur, std::uint64_t end, std::vector<int> rebuilt = {}) {
    std::lock_guard<std::mutex> lock(service_mutex());
    IPCPage& page = ipc();
    for (std::size_t i = 0; i < rebuilt.size(); ++i) page.bg_rebuild_insts[i] = static_cast<std::uint8_t>(rebuilt[i]);
    page.bg_rebuild_count = static_cast<std::int32_t>(rebuilt.size());
    page.bg_end_pos = end;
    page.bg_cur_pos = cur;
    page.bg_dg_id = 0;
  }

  std::string tool(std::vector<std::string> words) {
    const kalvo::testing::ToolRun run = kalvo::testing::run_tool(port(), std::move(words));
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    return run.out;
  }
  Json tool_json(std::vector<std::string> words) {
    words.push_back("--format");
    words.push_back("json");
    return Json::parse(tool(std::move(words)))["Result"];
  }
  Json dg_shown() { return tool_json({"list", "dg"}).at(0); }
  Json pd_shown(int pd_id) {
    for (const Json& pd : tool_json({"list", "pd"}))
      if (pd["PdId"] == pd_id) return pd;
    ADD_FAILURE() << "PD" << pd_id << " not listed";
    return {};
  }

  void set_dg_flag(std::uint32_t flag) {
    std::lock_guard<std::mutex> lock(service_mutex());
    KalvoDriveGroup& dg = *dgs().at(0);
    dg.flags |= flag;
    dg.progress = 0;
    dg.update_state();
  }

  std::optional<kalvo::testing::LinuxView> linux_;

  static std::string percent(std::uint64_t cur, std::uint64_t end) {
    return fmt::format("{:.2f}%", 100.0 * static_cast<double>(cur) / static_cast<double>(end));
  }
};

// An initialisation and a resynchronisation at their start and half-way show
// the GPU's share of its rows; at the end the group is done.
TEST_P(ProgressRoundTripTest, InitAndResyncShowTheGpusShare) {
  const std::uint64_t end = gpu_end_rows();
  ASSERT_GT(end, 0u);
  const struct {
    kvapi::DriveGroupFlag flag;
    const char* state;
  } ops[] = {{kvapi::DGF_INIT, "INIT"}, {kvapi::DGF_RESYNC, "RESYNC"}};
  for (const auto& op : ops) {
    SCOPED_TRACE(op.state);
    set_dg_flag(op.flag);
    for (const std::uint64_t cur : {std::uint64_t{0}, end / 2}) {
      gpu_reports(cur, end);
      periodic_step();
      const Json dg = dg_shown();
      EXPECT_EQ(dg["State"], op.state);
      EXPECT_EQ(dg["Progress"], percent(cur, end)) << "GPU at row " << cur << " of " << end;
    }
    gpu_reports(end, end);
    periodic_step();
    const Json dg = dg_shown();
    EXPECT_EQ(dg["State"], "OPTIMAL");
    EXPECT_EQ(dg["Progress"], "");
  }
}

// A hot spare that took a failed member's place shows its rebuild's share.
TEST_P(ProgressRoundTripTest, ARebuildShowsTheGpusShare) {
  const int spare_id = GetParam().members;
  int spare_inst = -1;
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    ASSERT_NE(pd_by_id(0)->set_marker(kvapi::PDM_BAD), 0);
    dgs().at(0)->update_state();
    hotspare_manager().set_pd_dgs(pd_by_id(spare_id), {0});
    spare_inst = pd_by_id(spare_id)->instance();
  }
  periodic_step();  // the spare replaces the failed member
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    dgs().at(0)->update_state();  // as the launch that the step's kick asks for
    ASSERT_EQ(dgs().at(0)->state, kvapi::DGS_RECOVERY);
  }
  const std::uint64_t end = gpu_end_rows();
  for (const std::uint64_t cur : {std::uint64_t{0}, end / 2}) {
    gpu_reports(cur, end, {spare_inst});
    periodic_step();
    const Json pd = pd_shown(spare_id);
    EXPECT_EQ(pd["State"], "REBUILD");
    EXPECT_EQ(pd["Progress"], percent(cur, end)) << "GPU at row " << cur << " of " << end;
  }
  gpu_reports(end, end, {spare_inst});
  periodic_step();
  EXPECT_EQ(pd_shown(spare_id)["State"], "ONLINE");
  EXPECT_EQ(dg_shown()["State"], "OPTIMAL");
}

// A consistency check shows the GPU's share while it runs and stands at
// exactly its end when it is done.
TEST_P(ProgressRoundTripTest, ACheckShowsTheGpusShareAndEndsAtItsEnd) {
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    ASSERT_EQ(get_cc_manager()->start_manual_task({0}, kvapi::CCP_NONE, dgs()), 0);
  }
  const std::uint64_t end = gpu_end_rows();
  for (const std::uint64_t cur : {std::uint64_t{0}, end / 2}) {
    gpu_reports(cur, end);
    periodic_step();
    const std::string shown = tool({"describe", "cc"});
    EXPECT_NE(shown.find("-DG0: Checking (progress: " + percent(cur, end) + ")"), std::string::npos)
        << "GPU at row " << cur << " of " << end << ":\n"
        << shown;
  }
  gpu_reports(end, end);
  periodic_step();
  const Json task = tool_json({"describe", "cc"})["CurrentTask"];
  EXPECT_FALSE(task["Running"]);
  ASSERT_EQ(task["SubTasks"].size(), 1u) << task;
  const Json& sub = task["SubTasks"][0];
  EXPECT_GT(sub["EndPos"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(sub["CurPos"], sub["EndPos"]) << "a finished check stands at 100 %";
}

INSTANTIATE_TEST_SUITE_P(Modes, ProgressRoundTripTest,
                         ::testing::Values(ModeCase{kvapi::DGM_RAID1, 2}, ModeCase{kvapi::DGM_RAID5, 3},
                                           ModeCase{kvapi::DGM_RAID6, 4}, ModeCase{kvapi::DGM_RAID10, 4}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                           return kvapi::DriveGroupMode_Name(info.param.mode);
                         });

}  // namespace
}  // namespace kalvo

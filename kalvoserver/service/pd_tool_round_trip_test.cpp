// kalvoctl's `edit pd` and `replace pd`, run in-process against the real
// service behind the harness's gRPC server: the tool's request reaches the
// handler and the handler's answer comes back as the tool's status.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clock/clock.h"
#include "drives/drive_group.h"
#include "service/testing/gpu_health.h"
#include "service/testing/storage_harness.h"
#include "service/testing/tool_run.h"

namespace kalvo {
namespace {

using Stub = kvapi::ApiCalls;

// Four NVMe PDs; PDs 0 and 1 form a RAID 1 group.
class PdToolRoundTripTest : public kalvo::testing::StorageHarness {
 protected:
  PdToolRoundTripTest() : StorageHarness(4) {}

  void SetUp() override {
    StorageHarness::SetUp();
    ASSERT_EQ(must_create_dg(kvapi::DGM_RAID1, {0, 1}), 0);
  }

  using Outcome = kalvo::testing::ToolRun;
  Outcome run(std::vector<std::string> words) { return kalvo::testing::run_tool(port(), std::move(words)); }
  std::string nqn(int i) { return machine_.nvme.at(static_cast<std::size_t>(i)).subnqn; }
};

TEST_F(PdToolRoundTripTest, EditPdReachesTheService) {
  const Outcome located = run({"edit", "pd", "2", "locating", "start"});
  EXPECT_EQ(located.code, 0) << located.out << located.err;
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    EXPECT_NE(pd_by_id(2)->flags() & kvapi::PDF_LOCATING, 0u);
  }
  // The service's refusal comes back through the tool.
  const Outcome refused = run({"edit", "pd", "0", "hotspare", "global"});
  EXPECT_NE(refused.code, 0);
  EXPECT_NE((refused.out + refused.err).find("PD0 not in valid state: online"), std::string::npos)
      << refused.out << refused.err;
}

TEST_F(PdToolRoundTripTest, ReplacePdReachesTheService) {
  platform::set_time_scale(0.25);  // the data path's deadlines in machine time
  kalvo::testing::GpuHealthWatch gpu;
  // Free controller 3 for the replacement, and fail member PD 0.
  kvapi::PhysicalDriveDeleteRequest deletion;
  deletion.add_pd_ids(3);
  kvapi::PhysicalDriveDeleteReply deleted;
  ASSERT_TRUE(call(&Stub::PhysicalDriveDelete, deletion, deleted).ok());
  ASSERT_EQ(deleted.failed_pds_size(), 0);
  ASSERT_EQ(run({"edit", "pd", "0", "marker", "bad"}).code, 0);

  const Outcome replaced = run({"replace", "pd", "0", nqn(3)});
  EXPECT_EQ(replaced.code, 0) << replaced.out << replaced.err;
  ASSERT_TRUE(create_vd(0, 8ull << 20).ok());
  kick();
  EXPECT_EQ(kalvo::testing::vd_round_trip(0, 1 << 20, kalvo::testing::io_pattern(256 << 10, 1)), "");
  EXPECT_EQ(gpu.problems(), "");
  std::lock_guard<std::mutex> lock(service_mutex());
  ASSERT_TRUE(pds().count(nqn(3)));
  EXPECT_EQ(pds().at(nqn(3))->pd_id(), 0);
  EXPECT_EQ(dgs().at(0)->members.front()->guid(), nqn(3));
}

}  // namespace
}  // namespace kalvo

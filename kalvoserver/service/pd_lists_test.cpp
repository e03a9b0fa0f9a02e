// The full gate over gRPC, and PhysicalDriveList / PhysicalDriveListID on a
// started service with drives of three kinds.
#include <atomic>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include "drives/drive_group.h"
#include "gpu/ipc_page.h"
#include "service/request_gate.h"
#include "service/testing/data_disk.h"
#include "service/testing/service_harness.h"

namespace kalvo {
namespace {

using Stub = kvapi::ApiCalls;

using kalvo::testing::kDataDiskNaa;

// Fixture for the gate and list tests. SetUp() only prepares the machine; each test calls start()
// itself, because the gate cases must change machine_ first. list() sends one request and returns
// its status for the refusal cases, while listed_ids() expects success and reduces the reply to PD
// ids.
class PdListsTest : public kalvo::testing::ServiceHarness {
 protected:
  PdListsTest() : ServiceHarness(3, 256ull << 20) {}

  void SetUp() override {
    // The base class goes first, then the disk is added; both come before a test body can call
    // start().
    ServiceHarness::SetUp();
    kalvo::testing::add_data_disk(machine_);
  }

  grpc::Status list(int dg_id, bool all, bool free, kvapi::PhysicalDriveListReply& reply) {
    kvapi::PhysicalDriveListRequest request;
    request.set_dg_id(dg_id);
    request.set_all(all);
    request.set_free(free);
    return call(&Stub::PhysicalDriveList, request, reply);
  }

  // The ids stay in reply order and are not sorted, so a comparison with a fixed vector checks the
  // order as well as the selection. A failed call is recorded as a test failure, but the test goes
  // on.
  std::vector<std::uint32_t> listed_ids(int dg_id, bool all, bool free) {
    kvapi::PhysicalDriveListReply reply;
    const grpc::Status status = list(dg_id, all, free, reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    std::vector<std::uint32_t> ids;
    for (const auto& pd : reply.physical_drives()) ids.push_back(pd.pd_id());
    return ids;
  }

  void expect_gate(grpc::StatusCode code, const std::string& text);

  // An NVMe drive as PD 0, the SCSI data disk as PD 1, a fake drive as PD 2.
  void create_three() {
    kvapi::PhysicalDriveCreateRequest request;
    // Names and ids pair up by position. Sorted by GUID these drives come out as 2, 1, 0, the
    // reverse of their ids, so a list in id order cannot pass for one in GUID order.
    for (const std::string& name : {machine_.nvme[0].subnqn, std::string(kDataDiskNaa), std::string("kalvo.fake:1")})
      request.add_nvme_devs(name);
    for (int id : {0, 1, 2}) request.add_pd_ids(id);
    kvapi::PhysicalDriveCreateReply reply;
    ASSERT_TRUE(call(&Stub::PhysicalDriveCreate, request, reply).ok());
    // The call can succeed while a single drive failed, so each drive's own code is checked too.
    // An ASSERT here leaves only this helper, not the test that called it.
    for (const auto& r : reply.pds()) ASSERT_EQ(r.code(), 0) << r.error_message();
  }
};

// Every full-gate operation answers UNAVAILABLE with the exact text and an
// untouched reply until the service is ready; the lock-only and no-gate ones
// answer in every state.
void PdListsTest::expect_gate(grpc::StatusCode code, const std::string& text) {
  kvapi::PhysicalDriveListReply pd_list;
  // One entry is put in beforehand, so that a refusal that cleared or filled the reply would show
  // in the size or the guid.
  pd_list.add_physical_drives()->set_guid("untouched");
  const grpc::Status listed = list(-1, true, false, pd_list);
  EXPECT_EQ(listed.error_code(), code);
  EXPECT_EQ(listed.error_message(), text);
  EXPECT_EQ(pd_list.physical_drives_size(), 1);
  EXPECT_EQ(pd_list.physical_drives(0).guid(), "untouched");

  kvapi::PhysicalDriveListIDReply ids;
  const grpc::Status id_status = call(&Stub::PhysicalDriveListID, kvapi::PhysicalDriveListIDRequest(), ids);
  EXPECT_EQ(id_status.error_code(), code);
  EXPECT_EQ(id_status.error_message(), text);

  kvapi::NVMeDriveListReply nvme;
  EXPECT_TRUE(call(&Stub::NVMeDriveList, kvapi::NVMeDriveListRequest(), nvme).ok()) << "lock only";
  kvapi::PingReply ping;
  EXPECT_TRUE(call(&Stub::Ping, kvapi::PingRequest(), ping).ok()) << "no gate";
}

TEST_F(PdListsTest, FullGateWhenTheStartFailed) {
  machine_.gpus.clear();  // no GPU: the start fails and undoes itself
  start(true);
  ASSERT_NE(init_status_, 0);
  // The refusal says why the start failed.
  expect_gate(grpc::StatusCode::UNAVAILABLE, std::string(kNotActivatedText) + ": the GPU engine could not be started (status -22)");
}

TEST_F(PdListsTest, FullGateWhileARebootIsPending) {
  // Must be set before start(). The start status is nonzero here as well, yet the expected text is
  // the reboot's alone, with no start failure appended.
  machine_.gpus[0].driver_model = "WDDM";
  start(true);
  ASSERT_NE(init_status_, 0);
  expect_gate(grpc::StatusCode::UNAVAILABLE, kRebootPendingText);
}

TEST_F(PdListsTest, FullGateOfAReadyService) {
  start(true);
  ASSERT_EQ(init_status_, 0);
  kvapi::PhysicalDriveListReply reply;
  EXPECT_TRUE(list(-1, true, false, reply).ok());
  EXPECT_EQ(reply.physical_drives_size(), 0);
}

TEST_F(PdListsTest, EmptyServiceListsNothing) {
  start(true);
  ASSERT_EQ(init_status_, 0);
  EXPECT_TRUE(listed_ids(-1, true, false).empty());
  EXPECT_TRUE(listed_ids(-1, false, true).empty());
  kvapi::PhysicalDriveListIDReply ids;
  EXPECT_TRUE(call(&Stub::PhysicalDriveListID, kvapi::PhysicalDriveListIDRequest(), ids).ok());
  EXPECT_EQ(ids.pd_ids_size(), 0);

  kvapi::PhysicalDriveListReply reply;
  // The group is looked up only when neither all nor free is set. That is why -1 passes in the
  // calls above and 5 is refused here.
  const grpc::Status status = list(5, false, false, reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "DG5 not found");
}

TEST_F(PdListsTest, SelectionOrderAndGroupFields) {
  start(true);
  ASSERT_EQ(init_status_, 0);
  create_three();
  std::shared_ptr<KalvoDriveGroup> dg;
  {
    // The drives and the group are set up directly under the service's mutex. The block ends
    // before the list calls, whose gate needs that mutex.
    std::lock_guard<std::mutex> lock(service_mutex());
    auto fake = pds().at("kalvo.fake:1");
    auto scsi = pds().at(kDataDiskNaa);
    fake->join_dg(3, false);
    scsi->join_dg(1, false);  // a group the map no longer holds
    fake->set_flags(fake->flags() | kvapi::PDF_LOCATING);
    // The 1234 passed here is the position that comes back below as sync_cur_pos, 1234 * 8 = 9872
    // sectors.
    dg = create_drive_group(3, kvapi::DGM_RAID1, 1 << 20, {fake}, ipc_page(), fake->kernel(), 0, 1, 1234,
                            kvapi::DGIT_DEFAULT, kvapi::RBS_HIGH, false);
    dgs()[3] = dg;
    // This value of the page is what rebuilding_dg_id is expected to show below, even for the NVMe
    // drive that belongs to no group.
    std::atomic_ref<std::int16_t>(ipc_page()->bg_dg_id).store(3);
  }
  // GUID order: "kalvo.fake:1" < "naa..." < "nqn...".
  EXPECT_EQ(listed_ids(-1, true, false), (std::vector<std::uint32_t>{2, 1, 0}));
  // Group 7 does not exist, but with all set it is not looked up.
  EXPECT_EQ(listed_ids(7, true, true), (std::vector<std::uint32_t>{2, 1, 0})) << "all ignores the rest";
  // PD 1 is not free although its group 1 is gone from the map: its dg_id is still 1, and free
  // needs a negative one.
  EXPECT_EQ(listed_ids(-1, false, true), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(listed_ids(3, false, false), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(listed_ids(3, false, true), (std::vector<std::uint32_t>{2, 0})) << "free or the named group";
  kvapi::PhysicalDriveListIDReply ids;
  ASSERT_TRUE(call(&Stub::PhysicalDriveListID, kvapi::PhysicalDriveListIDRequest(), ids).ok());
  EXPECT_EQ(std::vector<std::uint32_t>(ids.pd_ids().begin(), ids.pd_ids().end()),
            (std::vector<std::uint32_t>{2, 1, 0}));

  kvapi::PhysicalDriveListReply reply;
  ASSERT_TRUE(list(-1, true, false, reply).ok());
  ASSERT_EQ(reply.physical_drives_size(), 3);
  const auto& member = reply.physical_drives(0);
  EXPECT_EQ(member.guid(), "kalvo.fake:1");
  EXPECT_EQ(member.dg_id(), 3);
  EXPECT_EQ(member.dg_state(), dg->state);
  EXPECT_EQ(member.sync_cur_pos(), 1234u * 8) << "the GPU's rows, answered in sectors";
  EXPECT_EQ(member.sync_end_pos(), dg->get_pd_used_sects());
  EXPECT_EQ(member.rebuild_end_pos(), dg->get_required_pd_sects());
  EXPECT_TRUE(member.is_locating());
  EXPECT_EQ(member.rebuilding_dg_id(), 3);
  EXPECT_EQ(member.numa_node(), -1);

  // With no live group behind dg_id 1, the id is still reported, but the state is unknown and the
  // three positions are all ones rather than 0, which would read as a real position.
  const auto& orphan = reply.physical_drives(1);
  EXPECT_EQ(orphan.dg_id(), 1);
  EXPECT_EQ(orphan.dg_state(), kvapi::DGS_UNKNOWN);
  EXPECT_EQ(orphan.sync_cur_pos(), ~0ull);
  EXPECT_EQ(orphan.sync_end_pos(), ~0ull);
  EXPECT_EQ(orphan.rebuild_end_pos(), ~0ull);
  EXPECT_FALSE(orphan.is_locating());

  const auto& nvme = reply.physical_drives(2);
  EXPECT_EQ(nvme.guid(), machine_.nvme[0].subnqn);
  EXPECT_EQ(nvme.dg_id(), -1);
  EXPECT_EQ(nvme.state(), kvapi::PDS_UNCONFIGURED_GOOD);
  EXPECT_EQ(nvme.numa_node(), machine_.nvme[0].numa_node);
  EXPECT_GT(nvme.sector_num(), 0u);
  EXPECT_EQ(nvme.rebuilding_dg_id(), 3);
}

// The free list offers what a new drive group can take: drives outside every
// group that are unconfigured good, not spares, failed or gone ones.
TEST_F(PdListsTest, FreeListsOnlyDrivesAGroupCanTake) {
  start(true);
  ASSERT_EQ(init_status_, 0);
  kvapi::PhysicalDriveCreateRequest request;
  request.add_nvme_devs(machine_.nvme[0].subnqn);
  request.add_pd_ids(0);
  // The number in each fake name is also its PD id, which the loop over made[] below relies on.
  for (int id = 1; id <= 4; ++id) {
    request.add_nvme_devs("kalvo.fake:" + std::to_string(id));
    request.add_pd_ids(id);
  }
  kvapi::PhysicalDriveCreateReply created;
  ASSERT_TRUE(call(&Stub::PhysicalDriveCreate, request, created).ok());
  for (const auto& r : created.pds()) ASSERT_EQ(r.code(), 0) << r.error_message();
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    // Each fake drive leaves the unconfigured good state by a different route and none joins a
    // group, so only the state test can keep them off the free list.
    hotspare_manager().set_pd_dgs(pds().at("kalvo.fake:1"), {-1});
    pds().at("kalvo.fake:2")->set_marker(kvapi::PDM_BAD);
    pds().at("kalvo.fake:3")->set_marker(kvapi::PDM_OFFLINE);
    pds().at("kalvo.fake:4")->update_state(kPdForceMissing);
    const kvapi::PhysicalDriveState made[] = {kvapi::PDS_HOTSPARE, kvapi::PDS_UNCONFIGURED_BAD, kvapi::PDS_OFFLINE,
                                              kvapi::PDS_MISSING};
    // made[] starts at PD 1, hence id - 1. Without this check the free list could come out right
    // although a drive never reached its intended state.
    for (int id = 1; id <= 4; ++id) ASSERT_EQ(pds().at("kalvo.fake:" + std::to_string(id))->state(), made[id - 1]);
  }
  // The dg_id of -1 equals that of drives outside every group, so this also checks that the group
  // test does not select them by that match.
  EXPECT_EQ(listed_ids(-1, false, true), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(listed_ids(-1, true, false).size(), 5u) << "the full list still shows them";
}

}  // namespace
}  // namespace kalvo

// DriveGroupCreate through gRPC on the machine's NVMe drives.
#include <functional>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "device/kernel_interface.h"
#include "device/kernel_records.h"
#include "drives/drive_group.h"
#include "drives/physical_drive.h"
#include "gpu/gpu_run.h"
#include "gpu/ipc_page_access.h"
#include "log_capture.h"
#include "machine/faults.h"
#include "service/drive_group_create.h"
#include "service/testing/storage_harness.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;
using kvapi::DriveGroupMode;
using Code = grpc::StatusCode;

class DriveGroupCreateTest : public kalvo::testing::StorageHarness {
 protected:
  PhysicalDriveList members(const std::vector<int>& ids) {
    PhysicalDriveList list;
    for (int id : ids) list.push_back(pd_by_id(id));
    return list;
  }
};

// The member count of every mode, then the members' states.
TEST_F(DriveGroupCreateTest, MemberCountByModeComesBeforeTheStates) {
  struct Case {
    DriveGroupMode mode;
    int n;
    const char* refusal;  // empty: accepted
  };
  const Case cases[] = {
      {kvapi::DGM_RAID0, 0, "Invalid number of PDs for RAID0: 0"},
      {kvapi::DGM_RAID0, 1, ""},
      {kvapi::DGM_RAID1, 1, "Invalid number of PDs for RAID1: 1"},
      {kvapi::DGM_RAID1, 2, ""},
      {kvapi::DGM_RAID10, 2, ""},
      {kvapi::DGM_RAID10, 3, "Invalid number of PDs for RAID10: 3"},
      {kvapi::DGM_RAID10, 4, ""},
      {kvapi::DGM_RAID5, 2, "Invalid number of PDs for RAID5: 2"},
      {kvapi::DGM_RAID5, 3, ""},
      {kvapi::DGM_RAID6, 3, "Invalid number of PDs for RAID6: 3"},
      {kvapi::DGM_RAID6, 4, ""},
      {kvapi::DGM_UNKNOWN, 2, "Invalid number of PDs for UNKNOWN: 2"},
      {static_cast<DriveGroupMode>(9), 4, "Invalid number of PDs for UNKNOWN: 4"},
  };
  std::lock_guard<std::mutex> lock(service_mutex());
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " n " << c.n);
    std::vector<int> ids(pd_ids_.begin(), pd_ids_.begin() + c.n);
    std::ostringstream reason;
    EXPECT_EQ(validate_dg_members(c.mode, members(ids), reason), std::string(c.refusal).empty());
    EXPECT_EQ(reason.str(), c.refusal);
  }
  // A failed drive in a RAID5 of two: the count is reported, not the state.
  auto second = pd_by_id(1);
  second->set_flags(second->flags() | kvapi::PDF_ERROR);
  second->update_state(kPdDerive);
  std::ostringstream count;
  EXPECT_FALSE(validate_dg_members(kvapi::DGM_RAID5, members({0, 1}), count));
  EXPECT_EQ(count.str(), "Invalid number of PDs for RAID5: 2");
  std::ostringstream state;
  EXPECT_FALSE(validate_dg_members(kvapi::DGM_RAID5, members({0, 1, 2}), state));
  EXPECT_EQ(state.str(), fmt::format("PD1 guid {} not in valid state: {}", second->guid(),
                                     "unconfigured bad"));
}

// Every refusal before the wipe: its code and text, logged with the prefix,
// nothing wiped and nothing stored.
TEST_F(DriveGroupCreateTest, RefusalsLeaveImagesAndConfigurationAlone) {
  const std::string marker(4096, '\x5A');
  for (int i = 0; i < 3; ++i) write_image(i, 0, marker);
  const std::string conf = config_file();
  struct Case {
    DriveGroupMode mode;
    std::vector<std::uint32_t> ids;
    Code code;
    std::string text;
  };
  const Case cases[] = {
      {kvapi::DGM_RAID5, {0, 0, 1}, Code::FAILED_PRECONDITION, "PD0 is listed more than once"},
      {kvapi::DGM_RAID5, {0, 20, 21}, Code::NOT_FOUND, "Failed to get PD20 guid"},
      {kvapi::DGM_RAID5, {0, 4294967295u}, Code::NOT_FOUND, "Failed to get PD-1 guid"},
      {kvapi::DGM_RAID6, {0, 1, 2}, Code::FAILED_PRECONDITION, "Invalid number of PDs for RAID6: 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    const grpc::Status status = create_dg(c.mode, c.ids);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.text);
    EXPECT_TRUE(log.contains(spdlog::level::err, "CreateDG: " + c.text)) << log.dump();
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(image_bytes(i, 0, 4096), marker) << "drive " << i;
  EXPECT_EQ(config_file(), conf);
  std::lock_guard<std::mutex> lock(service_mutex());
  EXPECT_TRUE(dgs().empty());
  EXPECT_TRUE(config_->record().dg_map().empty());
}

// A fake drive has nothing behind its queues: a group refuses it at once,
// before any member is wiped, instead of failing it at its first I/O.
TEST_F(DriveGroupCreateTest, AFakeDriveIsRefusedAsAMemberBeforeAnyWipe) {
  const std::string marker(4096, '\x5A');
  for (int i = 0; i < 2; ++i) write_image(i, 0, marker);
  kvapi::PhysicalDriveCreateRequest request;
  request.add_nvme_devs("kalvo.fake:1");
  request.add_pd_ids(-1);
  kvapi::PhysicalDriveCreateReply created;
  ASSERT_TRUE(call(&Stub::PhysicalDriveCreate, request, created).ok());
  ASSERT_EQ(created.pds(0).code(), 0) << created.pds(0).error_message();
  const std::uint32_t fake = static_cast<std::uint32_t>(created.pds(0).pd_id());
  LogCapture log;
  const grpc::Status status = create_dg(kvapi::DGM_RAID5, {0, 1, fake});
  EXPECT_EQ(status.error_code(), Code::FAILED_PRECONDITION);
  const std::string text = fmt::format("PD{} guid kalvo.fake:1 is a fake drive and cannot hold data", fake);
  EXPECT_EQ(status.error_message(), text);
  EXPECT_TRUE(log.contains(spdlog::level::err, "CreateDG: " + text)) << log.dump();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(image_bytes(i, 0, 4096), marker) << "drive " << i;
  std::lock_guard<std::mutex> lock(service_mutex());
  EXPECT_TRUE(dgs().empty());
  EXPECT_EQ(pd_by_id(0)->state(), kvapi::PDS_UNCONFIGURED_GOOD);
}

TEST_F(DriveGroupCreateTest, AMemberOfAnotherGroupIsRefusedWithItsState) {
  ASSERT_EQ(must_create_dg(kvapi::DGM_RAID1, {0, 1}), 0);
  const grpc::Status status = create_dg(kvapi::DGM_RAID5, {2, 1, 3});
  EXPECT_EQ(status.error_code(), Code::FAILED_PRECONDITION);
  std::lock_guard<std::mutex> lock(service_mutex());
  EXPECT_EQ(status.error_message(), "PD1 guid " + pd_by_id(1)->guid() + " not in valid state: online");
}

// A success: the partition-table areas zeroed, members online, the group
// stored, saved, one event and one kick.
TEST_F(DriveGroupCreateTest, CreatesWipesStoresAndKicksOnce) {
  std::uint64_t sectors[3];
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    for (int i = 0; i < 3; ++i) sectors[i] = pd_by_id(i)->data_sectors();
  }
  const std::string dirt(4096, '\x77');
  for (int i = 0; i < 3; ++i) {
    write_image(i, 0, dirt);
    write_image(i, (sectors[i] + 0x1FFF8) * 512, dirt);
    write_image(i, 8192, dirt);  // outside both areas
  }
  const std::uint64_t kicks_before = kicks();
  LogCapture log;
  int dg_id = -1;
  ASSERT_TRUE(create_dg(kvapi::DGM_RAID5, {2, 0, 1}, &dg_id).ok()) << log.dump();
  EXPECT_EQ(dg_id, 0);
  EXPECT_EQ(kicks(), kicks_before + 1);
  const std::string zeros(4096, '\0');
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(image_bytes(i, 0, 4096), zeros);
    EXPECT_EQ(image_bytes(i, (sectors[i] + 0x1FFF8) * 512, 4096), zeros);
    EXPECT_EQ(image_bytes(i, 8192, 4096), dirt);
  }
  const auto created = events_of(20009);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].keys.at("dg_id"), "0");
  EXPECT_TRUE(log.contains(spdlog::level::info, "Binding PD2 -> DG0"));

  std::lock_guard<std::mutex> lock(service_mutex());
  const auto& dg = *dgs().at(0);
  ASSERT_EQ(dg.members.size(), 3u);
  EXPECT_EQ(dg.members[0]->pd_id(), 2) << "request order is member order";
  for (const auto& pd : dg.members) EXPECT_EQ(pd->state(), kvapi::PDS_ONLINE);
  const auto& stored = config_->record().dg_map().at(0);
  EXPECT_EQ(stored.physical_drives_map().at(0), pd_by_id(2)->guid());
  EXPECT_EQ(config_->record().pd_map_v3().at(2).dg_id(), 0);
  EXPECT_NE(config_file().find(pd_by_id(2)->guid()), std::string::npos);
}

// A service killed before its stop leaves its groups in the kernel driver,
// which outlives it. A group there that this service does not hold is taken
// down when its id is created again; one this service deleted and still has
// to destroy is left alone.
TEST_F(DriveGroupCreateTest, AGroupTheDriverKeptFromAKilledRunIsTakenDownFirst) {
  KernelInterface kernel(handle_);
  ASSERT_EQ(kernel.kernel_dg_create(DgCreatePayload{1024, 0, 0}), 0);
  {
    // As if this service had deleted DG0 and the kernels still served it.
    std::lock_guard<std::mutex> lock(service_mutex());
    dg_destroy_queue().push_back(0);
  }
  EXPECT_EQ(create_dg(kvapi::DGM_RAID1, {0, 1}).error_code(), Code::UNAVAILABLE);
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    dg_destroy_queue().clear();
  }
  LogCapture log;
  EXPECT_EQ(must_create_dg(kvapi::DGM_RAID1, {0, 1}), 0) << log.dump();
  EXPECT_TRUE(log.contains(spdlog::level::warn, "DG0: the kernel driver still holds DG0")) << log.dump();
  // Each virtual-drive id is tried; the ones the driver never held are
  // expected answers, not errors.
  EXPECT_TRUE(log.contains(spdlog::level::info, "DG0: 0 virtual drives taken down in the kernel driver"))
      << log.dump();
  EXPECT_TRUE(log.contains(spdlog::level::debug, "IOCTL_VD_DESTROY with error")) << log.dump();
  EXPECT_FALSE(log.contains(spdlog::level::err, "IOCTL_VD_DESTROY")) << log.dump();
  EXPECT_FALSE(log.contains(spdlog::level::err, "DeviceIoControl failed")) << log.dump();
  ASSERT_TRUE(create_vd(0, 4ull << 20).ok());
  kick();
  std::lock_guard<std::mutex> lock(service_mutex());
  ASSERT_NE(dgs().at(0)->find_vd(0), nullptr);
  EXPECT_TRUE(dgs().at(0)->find_vd(0)->started);
}

TEST_F(DriveGroupCreateTest, AKernelRefusalRollsBackWithoutASaveAndTheIdIsReused) {
  const std::string conf = config_file();
  machine::add_fault({fmt::format("DeviceIoControl:0x{:05X}", IOCTL_DG_CREATE), "", "fail", 31, 1, 0});
  const std::uint64_t kicks_before = kicks();
  LogCapture log;
  const grpc::Status status = create_dg(kvapi::DGM_RAID1, {0, 1});
  EXPECT_EQ(status.error_code(), Code::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "Failed to create DG0 in kernel module");
  EXPECT_TRUE(log.contains(spdlog::level::info, "Restore PD0 state"));
  EXPECT_TRUE(log.contains(spdlog::level::err, "CreateDG: Failed to create DG0 in kernel module"));
  EXPECT_EQ(config_file(), conf) << "nothing saved";
  EXPECT_EQ(kicks(), kicks_before);
  EXPECT_TRUE(events_of(20009).empty());
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    EXPECT_TRUE(dgs().empty());
    EXPECT_TRUE(config_->record().dg_map().empty());
    for (int id : {0, 1}) {
      EXPECT_EQ(pd_by_id(id)->state(), kvapi::PDS_UNCONFIGURED_GOOD);
      EXPECT_EQ(config_->record().pd_map_v3().at(id).dg_id(), -1);
    }
  }
  EXPECT_EQ(must_create_dg(kvapi::DGM_RAID1, {0, 1}), 0);
}

TEST_F(DriveGroupCreateTest, GroupsTakeTheLowestFreeIdAndStopAtFour) {
  EXPECT_EQ(must_create_dg(kvapi::DGM_RAID0, {0}), 0);
  EXPECT_EQ(must_create_dg(kvapi::DGM_RAID0, {1}), 1);
  EXPECT_EQ(must_create_dg(kvapi::DGM_RAID0, {2}), 2);
  EXPECT_TRUE(delete_dgs({1}).failed_dgs().empty());
  finish_dg_destroy();
  EXPECT_EQ(must_create_dg(kvapi::DGM_RAID0, {3}), 1);
  EXPECT_EQ(must_create_dg(kvapi::DGM_RAID0, {4}), 3);
  LogCapture log;
  const grpc::Status full = create_dg(kvapi::DGM_RAID0, {30, 31});
  EXPECT_EQ(full.error_code(), Code::RESOURCE_EXHAUSTED);
  EXPECT_EQ(full.error_message(), "Only support four DGs currently");
  EXPECT_FALSE(log.contains("Only support")) << "not logged";
}

// How a new group starts, by mode and initialisation type; the NVMe drives
// report no type flag, so the default deallocates them. The GPU initialises a
// new group at once; with the worker ended nothing takes its progress over, so
// the group's flags and position stay as the create staged them.
TEST_F(DriveGroupCreateTest, InitialisationByTypeWithDeallocationPassingAndFailing) {
  stop_worker();
  struct Case {
    DriveGroupMode mode;
    kvapi::DriveGroupInitType init;
    bool fail_dealloc;
    std::uint32_t further;  // flags beyond SKIP_HEAD_STRIPE and DIRTY
    std::uint64_t sync_pos;
  };
  const std::uint32_t init = kvapi::DGF_INIT, zero = kvapi::DGF_ZERO_INIT;
  const Case cases[] = {
      {kvapi::DGM_RAID0, kvapi::DGIT_FOREGROUND, false, 0, kNoProgress},
      {kvapi::DGM_RAID5, kvapi::DGIT_FORCE_CLEAN, false, 0, kNoProgress},
      {kvapi::DGM_RAID5, kvapi::DGIT_BACKGROUND, false, init, 0},
      {kvapi::DGM_RAID5, kvapi::DGIT_FOREGROUND, false, init | zero, 0},
      {kvapi::DGM_RAID5, kvapi::DGIT_DEFAULT, false, 0, kNoProgress},
      {kvapi::DGM_RAID5, kvapi::DGIT_DEFAULT, true, init, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " init " << c.init << " fail " << c.fail_dealloc);
    if (c.fail_dealloc)
      machine::add_fault({fmt::format("DeviceIoControl:0x{:05X}", IOCTL_PCI_NVME_DEALLOC), "", "fail", 31, 1, 0});
    int dg_id = -1;
    ASSERT_TRUE(create_dg(c.mode, {0, 1, 2}, &dg_id, c.init).ok());
    {
      std::lock_guard<std::mutex> lock(service_mutex());
      const KalvoDriveGroup& dg = *dgs().at(dg_id);
      EXPECT_EQ(dg.flags & ~static_cast<std::uint32_t>(kvapi::DGF_SKIP_HEAD_STRIPE | kvapi::DGF_DIRTY), c.further);
      EXPECT_NE(dg.flags & kvapi::DGF_DIRTY, 0u);
      EXPECT_EQ(dg.progress, c.sync_pos);
      const auto& stored = config_->record().dg_map().at(dg_id);
      EXPECT_EQ(stored.flags(), dg.flags);
      EXPECT_EQ(stored.sync_pos(), c.sync_pos);
    }
    machine::clear_faults();
    ASSERT_TRUE(delete_dgs({static_cast<std::uint32_t>(dg_id)}).failed_dgs().empty());
    finish_dg_destroy();
  }
}


// Once the GPU engine has stopped on an assertion no kernel serves a change
// for the rest of the run: the requests that only the kernels can carry out
// are refused with a text that says so, and nothing changes.
TEST_F(DriveGroupCreateTest, ChangesOnlyTheKernelsCarryOutAreRefusedAfterAnAssertion) {
  const int dg_id = must_create_dg(kvapi::DGM_RAID1, {0, 1});
  ASSERT_EQ(dg_id, 0);
  {
    // As the worker marks an assertion it has reported.
    std::lock_guard<std::mutex> lock(service_mutex());
    ipc::set_gpu_assert_handled(ipc());
  }
  const std::string text =
      "The GPU engine stopped on an assertion in this run; restart the service before changing drives or groups";
  const std::string before = config_file();
  LogCapture log;
  struct Case {
    const char* name;
    std::function<grpc::Status()> send;
    const char* prefix;
  };
  const Case cases[] = {
      {"DG create", [&] { return create_dg(kvapi::DGM_RAID1, {2, 3}); }, "CreateDG: "},
      {"PD marker", [&] { return edit_pd(1, "marker", "offline"); }, "EditPD: "},
      {"PD hot spare", [&] { return edit_pd(2, "hotspare", "0"); }, "EditPD: "},
      {"PD replace",
       [&] {
         kvapi::PhysicalDriveReplaceRequest request;
         request.set_old_pd(1);
         request.set_new_dev_id("kalvo.fake:9");
         kvapi::PhysicalDriveReplaceReply reply;
         return call(&Stub::PhysicalDriveReplace, request, reply);
       },
       "PDReplace: "},
      {"CC start",
       [&] {
         kvapi::CCStartManualTaskRequest request;
         request.add_dg_ids(0);
         request.set_policy(kvapi::CCP_STOP_ON_ERROR);
         kvapi::Void reply;
         return call(&Stub::CCStartManualTask, request, reply);
       },
       "CC: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const grpc::Status status = c.send();
    EXPECT_EQ(status.error_code(), Code::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), text);
    EXPECT_TRUE(log.contains(spdlog::level::err, c.prefix + text)) << log.dump();
  }
  EXPECT_EQ(config_file(), before);
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    EXPECT_EQ(dgs().size(), 1u);
    EXPECT_EQ(pd_by_id(1)->state(), kvapi::PDS_ONLINE);
    EXPECT_EQ(pd_by_id(2)->state(), kvapi::PDS_UNCONFIGURED_GOOD);
    // So that the case's own stop runs in order: a launcher parked after the
    // assertion lets it go.
    ipc::clear_assert_flags(ipc());
    release_parked_runs();
  }
}

}  // namespace
}  // namespace kalvo

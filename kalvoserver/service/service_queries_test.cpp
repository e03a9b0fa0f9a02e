// The request gates and the service queries, through a gRPC channel to a
// service object on a fresh simulated machine: not started, waiting for a
// reboot (a GPU still in WDDM mode) and ready.
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include "clock/clock.h"
#include "device/disk_table.h"
#include "device/install_paths.h"
#include "device/kalvo_handle.h"
#include "device/kernel_interface.h"
#include "device/kernel_records.h"
#include "drives/kalvo_config.h"
#include "drives/kalvo_version.h"
#include "kalvoapi/api_constants.h"
#include "log_capture.h"
#include "machine/disks.h"
#include "machine/faults.h"
#include "machine/machine.h"
#include "service/kalvo_service.h"
#include "service/request_gate.h"
#include "service/testing/service_harness.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;

// Every test goes through the gRPC channel with the harness's call. SetUp only describes the
// machine, so each test makes its changes to machine_ first and then calls start itself:
// start(false) for a service not started, start(true) to run the initialisation whose result is
// init_status_.
class ServiceApiTest : public kalvo::testing::ServiceHarness {
 protected:
  // The base SetUp comes first, then the machine is replaced by one with three NVMe drives of 64
  // MiB (67,108,864 bytes) each. With the first one holding Windows, two remain for the lists to
  // offer.
  void SetUp() override {
    ServiceHarness::SetUp();
    machine_ = machine::default_machine(3, 64ull << 20);
    machine_.volumes[0].disk = machine_.nvme[0].bdf;  // Windows lives on the first NVMe drive
  }

  // The status goes out through the parameter and is not checked here, so a caller can test a
  // refusal as well as the list.
  kvapi::NVMeDriveListReply nvme_list(grpc::Status& status) {
    kvapi::NVMeDriveListReply reply;
    status = call(&kvapi::ApiCalls::NVMeDriveList, kvapi::NVMeDriveListRequest(), reply);
    return reply;
  }

  // What a lock-only operation (NVMeDriveList) and a no-gate one (Ping)
  // answer.
  struct GateAnswers {
    grpc::Status lock_only, none;
  };
  // An OK in lock_only says more than that the gate let the call through: NVMeDriveList must also
  // have enumerated the disks, since it answers INTERNAL when that fails.
  GateAnswers gate_answers() {
    GateAnswers a;
    a.lock_only = nvme_list_status();
    kvapi::PingReply ping;
    a.none = call(&kvapi::ApiCalls::Ping, kvapi::PingRequest(), ping);
    return a;
  }
  grpc::Status nvme_list_status() {
    grpc::Status status;
    nvme_list(status);
    return status;
  }

  // A failed call would leave the reply at its defaults, ready and need_reboot both false, which
  // looks just like a service not started. The check here keeps the two apart; it is an EXPECT
  // because an ASSERT cannot be used in a function that returns a value.
  kvapi::ServiceStatusReply service_status() {
    kvapi::ServiceStatusReply reply;
    EXPECT_TRUE(call(&kvapi::ApiCalls::ServiceStatus, kvapi::ServiceStatusRequest(), reply).ok());
    return reply;
  }

};

// The full gate over the service's states; the lock-only gate answers in all
// of them. Both hold the mutex for the gate's whole life.
TEST(RequestGate, FullGateTable) {
  // The text is a borrowed pointer: two rows point into the reboot string, which therefore has to
  // outlive the loop.
  struct Case {
    bool ready, need_reboot;
    grpc::StatusCode code;
    const char* text;
  };
  const std::string reboot =
      "Service not activated\r\nDue to switch GPU to TCC mode, Please reboot system to active service.";
  EXPECT_EQ(reboot.size(), 93u);
  // The four rows are all combinations of the two flags. A pending reboot wins over readiness:
  // {true, true} is refused with the reboot text, and only {true, false} opens the gate.
  for (const Case& c : {Case{false, false, grpc::StatusCode::UNAVAILABLE, "Service not activated"},
                        Case{false, true, grpc::StatusCode::UNAVAILABLE, reboot.c_str()},
                        Case{true, true, grpc::StatusCode::UNAVAILABLE, reboot.c_str()},
                        Case{true, false, grpc::StatusCode::OK, ""}}) {
    SCOPED_TRACE(::testing::Message() << "ready " << c.ready << " reboot " << c.need_reboot);
    std::mutex mutex;
    std::atomic<bool> ready{c.ready}, need_reboot{c.need_reboot};
    {
      // The braces end this gate before the next one is built. Both lock the same mutex on the
      // same thread, and std::mutex is not recursive, so overlapping lives would deadlock.
      RequestGate full(RequestGate::Kind::kFull, mutex, ready, need_reboot);
      EXPECT_EQ(full.open(), c.code == grpc::StatusCode::OK);
      EXPECT_EQ(full.status().error_code(), c.code);
      EXPECT_EQ(full.status().error_message(), c.text);
      EXPECT_FALSE(mutex.try_lock()) << "held on the refusal path too";
      // readiness_status gets the bare flags and no mutex, yet must give the same code and text as
      // the full gate, so a caller hears the same refusal from either.
      const grpc::Status early = readiness_status(c.ready, c.need_reboot);
      EXPECT_EQ(early.error_code(), c.code);
      EXPECT_EQ(early.error_message(), c.text);
    }
    {
      RequestGate lock_only(RequestGate::Kind::kLockOnly, mutex, ready, need_reboot);
      EXPECT_TRUE(lock_only.open());
      EXPECT_FALSE(mutex.try_lock());
    }
    ASSERT_TRUE(mutex.try_lock()) << "released with the gate";
    // The successful try_lock took the mutex, and destroying a locked mutex at the end of the
    // iteration would be undefined behaviour.
    mutex.unlock();
  }
}

TEST(RequestGate, ARefusalLogsItsPrefixAndAnswersTheBareText) {
  LogCapture log;
  // The prefix belongs to the log line alone: the log reads "ListNVMe: boom 7" while the client
  // receives "boom 7".
  const grpc::Status s = refuse(grpc::StatusCode::INTERNAL, "ListNVMe: ", spdlog::level::warn, "boom 7");
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(s.error_message(), "boom 7");
  EXPECT_TRUE(log.contains(spdlog::level::warn, "ListNVMe: boom 7")) << log.dump();
}

TEST(RequestGate, FailedIdsKeepRequestOrderAndLogTheirPrefix) {
  LogCapture log;
  kvapi::PhysicalDriveDeleteReply reply;
  // The ids go in as 7 and then 3, so a list sorted by id would fail the checks below.
  add_failed_id(*reply.mutable_failed_pds(), 7, grpc::StatusCode::NOT_FOUND, "DeletePD: ", spdlog::level::err,
                "PD7 not found");
  add_failed_id(*reply.mutable_failed_pds(), 3, grpc::StatusCode::FAILED_PRECONDITION, "DeletePD: ",
                spdlog::level::err, "PD3 is in use");
  ASSERT_EQ(reply.failed_pds_size(), 2);
  EXPECT_EQ(reply.failed_pds(0).id(), 7u);
  // The entry carries the gRPC code as a number: NOT_FOUND is 5, and FAILED_PRECONDITION, in the
  // second entry, is 9.
  EXPECT_EQ(reply.failed_pds(0).code(), 5u);
  EXPECT_EQ(reply.failed_pds(0).error_message(), "PD7 not found");
  EXPECT_EQ(reply.failed_pds(1).id(), 3u);
  EXPECT_EQ(reply.failed_pds(1).code(), 9u);
  EXPECT_TRUE(log.contains(spdlog::level::err, "DeletePD: PD3 is in use")) << log.dump();
}

TEST_F(ServiceApiTest, GatesOfAServiceNotStarted) {
  start(false);
  const GateAnswers a = gate_answers();
  EXPECT_TRUE(a.lock_only.ok()) << a.lock_only.error_message();
  EXPECT_TRUE(a.none.ok());
  const kvapi::ServiceStatusReply s = service_status();
  EXPECT_FALSE(s.service_ready());
  // ServiceStatus sets this to true whatever the state, so it says nothing about readiness.
  EXPECT_TRUE(s.controller_available());
  EXPECT_FALSE(s.need_reboot());
}

TEST_F(ServiceApiTest, GatesOfAReadyService) {
  start(true);
  // Stops here if the initialisation failed, as the answers below would then describe another
  // state.
  ASSERT_EQ(init_status_, 0);
  const GateAnswers a = gate_answers();
  EXPECT_TRUE(a.lock_only.ok()) << a.lock_only.error_message();
  EXPECT_TRUE(a.none.ok());
  const kvapi::ServiceStatusReply s = service_status();
  EXPECT_TRUE(s.service_ready());
  EXPECT_FALSE(s.need_reboot());
}

TEST_F(ServiceApiTest, GatesWhileARebootIsPending) {
  // Has to be set before start, because the initialisation is what finds the GPU in WDDM mode,
  // fails and leaves need_reboot set. This is the {false, true} row of the gate table, reached
  // through a real start.
  machine_.gpus[0].driver_model = "WDDM";
  start(true);
  ASSERT_NE(init_status_, 0);
  const GateAnswers a = gate_answers();
  EXPECT_TRUE(a.lock_only.ok());
  EXPECT_TRUE(a.none.ok());
  const kvapi::ServiceStatusReply s = service_status();
  EXPECT_FALSE(s.service_ready());
  EXPECT_TRUE(s.need_reboot());
}

TEST_F(ServiceApiTest, VersionEvenWithTheDriverFaulted) {
  start(false);
  // Version reads the record on each call, so values set after the start show up. The two halves
  // differ in every byte, so swapping low and high would be noticed.
  config_->record().set_uuid_low(0x1122334455667788ull);
  config_->record().set_uuid_high(0x99AABBCCDDEEFF00ull);
  kvapi::VersionReply reply;
  ASSERT_TRUE(call(&kvapi::ApiCalls::Version, kvapi::VersionRequest(), reply).ok());
  EXPECT_EQ(reply.server_version(), "1.2.4-57.g4b6c41d0.010_ad");
  EXPECT_EQ(reply.kmod_version(), machine_.kdriver.version);
  EXPECT_EQ(reply.uuid_low(), 0x1122334455667788ull);
  EXPECT_EQ(reply.uuid_high(), 0x99AABBCCDDEEFF00ull);
  EXPECT_EQ(reply.gpu_type(), 20);

  // The fault serves one request and is then gone, which is why an empty fault list at the end
  // proves the request was made. Version fills kmod_version only when the driver query returns 0;
  // a failure leaves it empty and the call still answers OK.
  machine::add_fault({fmt::format("DeviceIoControl:0x{:X}", IOCTL_GET_VERSION), "", "fail", 31, 1, 0});
  kvapi::VersionReply faulted;
  ASSERT_TRUE(call(&kvapi::ApiCalls::Version, kvapi::VersionRequest(), faulted).ok());
  EXPECT_EQ(faulted.kmod_version(), "");
  EXPECT_EQ(faulted.server_version(), "1.2.4-57.g4b6c41d0.010_ad");
  EXPECT_EQ(faulted.gpu_type(), 20);
  EXPECT_TRUE(machine::list_faults().empty()) << "the driver was asked";
}

TEST_F(ServiceApiTest, PingAnswersTheSeedWithTheSharedHandshake) {
  start(false);
  // Seed 0 brings back the handshake constant itself and 0xFFFFFFFF its complement. Asking twice
  // shows that the answer depends on the seed alone and not on earlier calls.
  for (std::uint32_t seed : {0u, 1u, 0xFFFFFFFFu, 0x12345678u}) {
    kvapi::PingRequest request;
    request.set_seed(seed);
    kvapi::PingReply first, second;
    ASSERT_TRUE(call(&kvapi::ApiCalls::Ping, request, first).ok());
    ASSERT_TRUE(call(&kvapi::ApiCalls::Ping, request, second).ok());
    EXPECT_EQ(first.seed(), seed ^ kvapi::kPingHandshake);
    EXPECT_EQ(second.seed(), first.seed());
  }
}

TEST_F(ServiceApiTest, NvmeListsLeaveTheSystemDiskOut) {
  start(false);
  grpc::Status status;
  const kvapi::NVMeDriveListReply list = nvme_list(status);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(list.nvme_drives_size(), 2);
  for (int i = 0; i < 2; ++i) {
    // The offset of one skips nvme[0], the system disk: entry 0 of the list is nvme[1] and entry 1
    // is nvme[2].
    const machine::NvmeController& c = machine_.nvme[i + 1];
    const kvapi::NVMeDrive& d = list.nvme_drives(i);
    SCOPED_TRACE(c.bdf);
    EXPECT_EQ(d.nqn(), machine::controller_nqn(c)) << "in order of the NQN";
    EXPECT_EQ(d.capacity(), 64ull << 20);
    EXPECT_EQ(d.nsid(), 1);
    // Always false in this list, because namespaces that are already PDs are left out rather than
    // marked.
    EXPECT_FALSE(d.binded());
    EXPECT_EQ(d.fw_rev(), "GDC5602Q");
    EXPECT_FALSE(d.dev_path().empty());
    EXPECT_FALSE(d.address().empty());
    // NVMeDriveList never fills slot_id or vendor, so a client sees their defaults.
    EXPECT_EQ(d.slot_id(), 0);
    EXPECT_EQ(d.vendor(), "");
  }
  EXPECT_NE(list.nvme_drives(0).nqn(), list.nvme_drives(1).nqn());

  kvapi::NVMeDriveListPathReply paths;
  ASSERT_TRUE(call(&kvapi::ApiCalls::NVMeDriveListPath, kvapi::NVMeDriveListPathRequest(), paths).ok());
  ASSERT_EQ(paths.nvme_paths_size(), 2);
  // Both calls use the same walk over the disk table, so the paths match entry by entry and not
  // just as a set.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(paths.nvme_paths(i), list.nvme_drives(i).dev_path());
}

// A second disk reporting the NQN of another is a further namespace of that
// subsystem: both are offered, rather than the subsystem vanishing.
TEST_F(ServiceApiTest, NvmeListsOfferEveryNamespaceOfASubsystem) {
  // Changed before the start, so that nvme[1] and nvme[2] report one NQN from the first
  // enumeration on.
  machine_.nvme[2].subnqn = machine::controller_nqn(machine_.nvme[1]);
  start(false);
  grpc::Status status;
  const kvapi::NVMeDriveListReply list = nvme_list(status);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(list.nvme_drives_size(), 2);
  EXPECT_EQ(list.nvme_drives(0).nqn(), machine_.nvme[2].subnqn);
  EXPECT_EQ(list.nvme_drives(1).nqn(), machine_.nvme[2].subnqn);
  // With the NQN shared, the device path and the namespace id are what a client has left to tell
  // the two entries apart.
  EXPECT_NE(list.nvme_drives(0).dev_path(), list.nvme_drives(1).dev_path());
  EXPECT_NE(list.nvme_drives(0).nsid(), list.nvme_drives(1).nsid());
  kvapi::NVMeDriveListPathReply paths;
  ASSERT_TRUE(call(&kvapi::ApiCalls::NVMeDriveListPath, kvapi::NVMeDriveListPathRequest(), paths).ok());
  EXPECT_EQ(paths.nvme_paths_size(), 2);
}

TEST_F(ServiceApiTest, ScsiListLeavesTheSystemDiskOut) {
  // Moves Windows from the first NVMe drive to sda, which changes both lists: sda drops out of the
  // SCSI one and nvme[0] comes back into the NVMe one.
  machine_.volumes[0].disk = "sda";
  machine::ScsiDisk sdb;
  sdb.id = "sdb";
  sdb.vendor = "SEAGATE";
  sdb.product = "ST4000NM0023";
  sdb.naa = "5000c500a1b2c3d4";
  sdb.image = "sdb.img";
  machine_.scsi.push_back(sdb);
  start(false);
  kvapi::SCSIDriveListReply reply;
  ASSERT_TRUE(call(&kvapi::ApiCalls::SCSIDriveList, kvapi::SCSIDriveListRequest(), reply).ok());
  ASSERT_EQ(reply.scsi_drives_size(), 1) << "sda holds Windows";
  EXPECT_NE(reply.scsi_drives(0).dev_path().find("sdb"), std::string::npos);
  // The machine gives the identifier in lower case and the service reports it in upper case. Only
  // a part is matched, as the wwid may hold more than these digits.
  EXPECT_NE(reply.scsi_drives(0).wwid().find("5000C500A1B2C3D4"), std::string::npos) << reply.scsi_drives(0).wwid();
  // Unlike the NVMe list, this one keeps disks that are PDs and marks them here; no PD exists in
  // this test.
  EXPECT_FALSE(reply.scsi_drives(0).binded());

  grpc::Status status;
  EXPECT_EQ(nvme_list(status).nvme_drives_size(), 3) << "Windows is no longer on an NVMe drive";
}

TEST_F(ServiceApiTest, FabricTargetsAnswerFixedInEveryState) {
  start(false);
  kvapi::NVMeoFTargetCreateReply created;
  ASSERT_TRUE(call(&kvapi::ApiCalls::NVMeoFTargetCreate, kvapi::NVMeoFTargetCreateRequest(), created).ok());
  EXPECT_EQ(created.port_id(), 0);
  kvapi::NVMeoFTargetListReply targets;
  EXPECT_TRUE(call(&kvapi::ApiCalls::NVMeoFTargetList, kvapi::NVMeoFTargetListRequest(), targets).ok());
  // A serialized size of zero covers the whole reply at once: no target and no other field is
  // sent.
  EXPECT_EQ(targets.ByteSizeLong(), 0u);
  kvapi::RemoteTargetConnectReply connected;
  const grpc::Status connect =
      call(&kvapi::ApiCalls::RemoteTargetConnect, kvapi::RemoteTargetConnectRequest(), connected);
  // The remote calls are refused with a status, while the two target calls above succeed with
  // empty answers; a client has to handle both forms.
  EXPECT_EQ(connect.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(connect.error_message(), "Feature not supported for Windows");
  kvapi::RemoteTargetListReply remotes;
  const grpc::Status list = call(&kvapi::ApiCalls::RemoteTargetList, kvapi::RemoteTargetListRequest(), remotes);
  EXPECT_EQ(list.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(list.error_message(), "Feature not supported for Windows");
}

}  // namespace
}  // namespace kalvo

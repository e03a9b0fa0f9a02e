// PhysicalDriveCreate through a gRPC channel to a started service on a fresh
// simulated machine: three NVMe drives, the system disk sda and a data disk sdb.
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include "drives/drive_group.h"
#include "drives/kalvo_config.h"
#include "drives/testing/dg_test_support.h"
#include "drives/virtual_drive.h"
#include "log_capture.h"
#include "machine/faults.h"
#include "service/pd_create.h"
#include "service/testing/data_disk.h"
#include "service/testing/service_harness.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;
using Stub = kvapi::ApiCalls;

// Both identifiers are kept bare, without the "naa." that the service puts in front of them, so
// tests add the prefix before they ask for a disk or compare its identity.
constexpr char kDataDiskNaa[] = "500A0751E5A1B2D4";  // of kalvo::testing::add_data_disk
constexpr char kSystemDiskNaa[] = "500A0751E5A1B2C3";

// SetUp shapes the simulated machine but does not start the service. A test calls start_ready() or
// start(false) itself, which lets it first change machine_, as the tests on few queues, the bare
// disk and the mounted volume do.
class PdCreateTest : public kalvo::testing::ServiceHarness {
 protected:
  // Three NVMe drives of 268435456 bytes. The restricted-size test repeats this size as kDevice,
  // so the two have to change together.
  PdCreateTest() : ServiceHarness(3, 256ull << 20) {}

  void SetUp() override {
    ServiceHarness::SetUp();
    kalvo::testing::add_data_disk(machine_);
  }

  // An ASSERT in a helper ends the helper, not the test that called it: when the start fails, the
  // test is marked as failed but goes on.
  void start_ready() {
    start(true);
    ASSERT_EQ(init_status_, 0);
  }

  // Names and ids are matched by position. The function returns a value, so it can use EXPECT but
  // not ASSERT; callers that index into the reply rely on the call having succeeded.
  kvapi::PhysicalDriveCreateReply create(const std::vector<std::string>& names, std::vector<int> ids = {},
                                         grpc::Status* status_out = nullptr) {
    kvapi::PhysicalDriveCreateRequest request;
    for (const std::string& name : names) request.add_nvme_devs(name);
    // -1 leaves the choice of id to the service. Two names without ids send {-1, -1}; an empty
    // list of names sends no ids.
    if (ids.empty()) ids.assign(names.size(), -1);
    for (int id : ids) request.add_pd_ids(id);
    kvapi::PhysicalDriveCreateReply reply;
    grpc::Status status = call(&Stub::PhysicalDriveCreate, request, reply);
    // A caller that passes status_out expects the call itself may fail and checks the status on
    // its own; for the others a failed call fails the test here.
    if (status_out) *status_out = status;
    else EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }

  // NQN and disk path of NVMe drive i as the service lists them.
  std::pair<std::string, std::string> nvme(int i) {
    kvapi::NVMeDriveListReply reply;
    EXPECT_TRUE(call(&Stub::NVMeDriveList, kvapi::NVMeDriveListRequest(), reply).ok());
    // Matched by NQN, not by place in the reply, so i is an index into machine_.nvme whatever
    // order the service lists. A drive that the product driver has taken is no longer listed, so a
    // test reads the names it needs before it creates the drive.
    for (const auto& d : reply.nvme_drives())
      if (d.nqn() == machine_.nvme[i].subnqn) return {d.nqn(), d.dev_path()};
    ADD_FAILURE() << "NVMe drive " << i << " not listed";
    return {};
  }

  // Takes the identifier just as the service lists it, prefix included, and returns the path of
  // the first disk that matches.
  std::string scsi_path(const std::string& naa) {
    kvapi::SCSIDriveListReply reply;
    EXPECT_TRUE(call(&Stub::SCSIDriveList, kvapi::SCSIDriveListRequest(), reply).ok());
    for (const auto& d : reply.scsi_drives())
      if (d.wwid() == naa) return d.dev_path();
    ADD_FAILURE() << naa << " not listed";
    return {};
  }

  // Puts a drive group holding one virtual drive into the service.
  void add_group_with_vd() {
    // The test thread changes the same maps that the service's handlers use, so the change is made
    // under the service's mutex.
    std::lock_guard<std::mutex> lock(service_mutex());
    auto members = kalvo::testing::make_test_drives(2, &ipc_page_);
    auto dg = create_drive_group(3, kvapi::DGM_RAID1, 1 << 20, kalvo::testing::join_all(members, 3), &ipc_page_,
                                 KernelInterface{}, 0, 1, kNoProgress, kvapi::DGIT_DEFAULT, kvapi::RBS_HIGH, false);
    // The virtual drive is built inside the group's own map and gets a plain pointer to that
    // group. Its presence is what stops the service from lowering the queue count.
    dg->vds.try_emplace(0, dg.get(), kvapi::VirtualDriveConfig(), KernelInterface{});
    dgs()[3] = dg;
  }

  // Passed by address to the test drives and to the group that add_group_with_vd builds from them.
  IPCPage ipc_page_{};
};

// Several rows break more than one rule, which pins the order in which they are tested: MDTS,
// MPSMIN, queue entries, block size. The row (3, 7, 1, 2) breaks all four and must answer with
// MDTS; (6, 7, 0, 255) has a bad block size too but must answer with the queue.
TEST(CheckNvmeCapability, RulesInOrder) {
  // mdts and lba_shift are powers of two: mdts 3 means 8 pages, lba_shift 9 means 512 bytes and 13
  // means 8192. An mdts of 0 stands for no limit rather than one page, so it passes, as does 5
  // with its 32 pages.
  auto cap = [](std::uint32_t mdts, std::uint32_t lba_shift, std::uint32_t mpsmin, std::uint32_t queue) {
    NvmeCapability c;
    c.mdts = mdts;
    c.lba_shift = lba_shift;
    c.mpsmin = mpsmin;
    c.max_queue_entries = queue;
    return c;
  };
  struct Case {
    NvmeCapability cap;
    const char* answer;
  } cases[] = {
      {cap(1, 3, 5, kNvmeCapabilityNotRead), ""},  // not filled: nothing is checked
      {cap(0, 9, 0, 256), ""},
      {cap(5, 12, 0, 1024), ""},
      {cap(1, 9, 0, 256), "MDTS is too small: 2 pages"},
      {cap(3, 7, 1, 2), "MDTS is too small: 8 pages"},
      {cap(4, 9, 0, 256), "MDTS is too small: 16 pages"},
      {cap(0, 7, 2, 2), "MPSMIN is not supported: 2"},
      {cap(6, 7, 0, 255), "queue len is too small: 255"},
      {cap(6, 13, 0, 256), "LBA size is not supported: 8192"},
      {cap(0, 0, 0, 4096), "LBA size is not supported: 1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(check_nvme_capability(c.cap), c.answer) << c.cap.mdts << " " << c.cap.lba_shift;
}

// One request carries good and bad names together: a refused name must not fail the call or the
// names beside it, and the replies must come in the order of the request.
TEST_F(PdCreateTest, NameFormsResolveOrAreRefused) {
  start_ready();
  const auto [nqn0, path0] = nvme(0);
  const auto [nqn1, path1] = nvme(1);
  const std::string nqn2 = nvme(2).first;
  const std::string sdb = scsi_path(std::string("naa.") + kDataDiskNaa);
  // The form of this path is that of a Windows disk interface, but it must resolve to no identity.
  // The refusal therefore speaks of a device path, not of a GUID, and the guid stays empty.
  const std::string vd_path = "\\\\?\\SCSI#Disk&Ven_KALVO&Prod_VD#1&2&0&000000#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  // reqname is the name with its trailing white space cut off; guid is the identity it resolved
  // to, empty when there was none. The codes are gRPC status numbers: 5 is NOT_FOUND, 9 is
  // FAILED_PRECONDITION. In the two long rows the prefix "kalvo.fake:" has 11 bytes, so 212 more
  // make 223, the longest allowed, and 213 make 224, which is refused.
  struct Case {
    std::string name, reqname, guid;
    int code;
    std::string error;
  } cases[] = {
      {path0 + "\n", path0, nqn0, 0, ""},
      {nqn1 + " \t\r\n", nqn1, nqn1, 0, ""},
      {"NQN." + nqn2.substr(4), "NQN." + nqn2.substr(4), "", 5, "Invalid GUID NQN." + nqn2.substr(4)},
      {sdb, sdb, std::string("naa.") + kDataDiskNaa, 0, ""},
      {vd_path, vd_path, "", 5, "Invalid device path " + vd_path},
      {std::string("naa.") + kSystemDiskNaa, std::string("naa.") + kSystemDiskNaa,
       std::string("naa.") + kSystemDiskNaa, 9, std::string("Device naa.") + kSystemDiskNaa + " is used by rootfs."},
      {"naa.0000000000000001", "naa.0000000000000001", "", 5, "Invalid GUID naa.0000000000000001"},
      {"kalvo.fake:1", "kalvo.fake:1", "kalvo.fake:1", 0, ""},
      {"kalvo.nvmeof:nqn.x", "kalvo.nvmeof:nqn.x", "kalvo.nvmeof:nqn.x", 9,
       "Failed to create PD with \"kalvo.nvmeof:nqn.x\""},
      // A host path is no device of the machine: the name leads nowhere.
      {"kalvo.blk:/etc/hostname", "kalvo.blk:/etc/hostname", "kalvo.blk:/etc/hostname", 5,
       "Device kalvo.blk:/etc/hostname does not exist"},
      // An identity longer than an NQN is no drive's; one as long is.
      {"kalvo.fake:" + std::string(212, 'f'), "kalvo.fake:" + std::string(212, 'f'),
       "kalvo.fake:" + std::string(212, 'f'), 0, ""},
      {"kalvo.fake:" + std::string(213, 'f'), "kalvo.fake:" + std::string(213, 'f'), "", 5,
       "Invalid GUID kalvo.fake:" + std::string(213, 'f') + ": longer than 223 bytes"},
      {" \n", "", "", 5, "Invalid GUID "},
  };
  std::vector<std::string> names;
  for (const Case& c : cases) names.push_back(c.name);
  // Has to exist before the request is sent, since the warnings checked below are logged while the
  // call runs.
  LogCapture log;
  const kvapi::PhysicalDriveCreateReply reply = create(names);
  ASSERT_EQ(reply.pds_size(), static_cast<int>(std::size(cases)));
  for (int i = 0; i < reply.pds_size(); ++i) {
    const Case& c = cases[i];
    const auto& r = reply.pds(i);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.reqname(), c.reqname);
    EXPECT_EQ(r.guid(), c.guid);
    EXPECT_EQ(r.code(), c.code);
    EXPECT_EQ(r.error_message(), c.error);
    // An id is handed out exactly when the creation succeeded; a refused name must carry a
    // negative one.
    EXPECT_EQ(r.pd_id() >= 0, c.code == 0);
    if (c.code) {
      EXPECT_TRUE(log.contains(spdlog::level::warn, "PDCreate: " + c.error)) << log.dump();
    }
  }

  // Held to the end of the test, which is possible because no further call follows: a creation
  // would wait for this mutex and the test would hang.
  std::lock_guard<std::mutex> lock(service_mutex());
  // Five rows of the table have code 0: the disk path, the NQN, the data disk and two fake drives.
  EXPECT_EQ(pds().size(), 5u);
  for (const auto& r : reply.pds()) {
    if (r.code() != 0) continue;
    // The map's key is the resolved identity, not the name asked for, so the drive requested by
    // its disk path is found under its NQN. The stored configuration must give the same identity
    // for the same id.
    ASSERT_TRUE(pds().count(r.guid())) << r.guid();
    EXPECT_EQ(pds().at(r.guid())->pd_id(), r.pd_id());
    std::string guid;
    EXPECT_EQ(config_->get_pd_guid(r.pd_id(), guid), 0);
    EXPECT_EQ(guid, r.guid());
  }
  EXPECT_EQ(config_->record().pd_map_v3_size(), 5) << "failed tasks leave no record";
  EXPECT_EQ(pds().at(nqn0)->pd_type(), kvapi::PDT_NVME_PCI);
  EXPECT_EQ(pds().at(std::string("naa.") + kDataDiskNaa)->pd_type(), kvapi::PDT_SCSI);
  const std::vector<std::int32_t> events = kalvo::testing::stored_event_codes();
  // One such event for each of the five drives created; the refused names must add none.
  EXPECT_EQ(std::count(events.begin(), events.end(), 10007), 5);
}

// A restricted size must leave room for the metadata area (its header and
// configuration copy, 2101248 bytes); a smaller one is refused before any
// record is made, and the smallest allowed one gives a usable drive.
TEST_F(PdCreateTest, ARestrictedSizeBelowTheMetadataAreaIsRefused) {
  start_ready();
  // One past the device's end is refused the same way: it would be taken
  // as the whole device.
  constexpr std::uint64_t kDevice = 256ull << 20;
  // The rows share NVMe drive 0, so the one that succeeds has to come last: the refused ones leave
  // the drive free, the last one takes it. 2101247 is one byte below the smallest size, and
  // kDevice + 1 is 268435457.
  struct Case {
    std::uint64_t bytes;
    int code;
  } cases[] = {{512, 3}, {2101247, 3}, {kDevice + 1, 3}, {2101248, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    kvapi::PhysicalDriveCreateRequest request;
    request.add_nvme_devs(nvme(0).first);
    request.set_restricted_size(c.bytes);
    kvapi::PhysicalDriveCreateReply reply;
    ASSERT_TRUE(call(&Stub::PhysicalDriveCreate, request, reply).ok());
    ASSERT_EQ(reply.pds_size(), 1);
    EXPECT_EQ(reply.pds(0).code(), c.code) << reply.pds(0).error_message();
    if (c.code != 0) {
      EXPECT_EQ(reply.pds(0).error_message(),
                c.bytes > kDevice ? "Restricted size " + std::to_string(c.bytes) + " is above the " +
                                        std::to_string(kDevice) + " bytes of device " + nvme(0).first
                                  : "Restricted size " + std::to_string(c.bytes) +
                                        " is below the 2101248 bytes the drive's metadata area needs");
      std::lock_guard<std::mutex> lock(service_mutex());
      EXPECT_TRUE(config_->record().pd_map_v3().empty()) << "no record was made";
      continue;
    }
    std::lock_guard<std::mutex> lock(service_mutex());
    auto pd = pd_by_id(reply.pds(0).pd_id());
    ASSERT_TRUE(pd);
    // The drive's size is the whole restricted size in sectors of 512 bytes, 2101248 / 512 = 4104,
    // with the metadata area not taken off.
    EXPECT_EQ(pd->data_sectors(), 2101248u / 512);
  }
}

// A disk that reports no identifier resolves to no identity: its path is
// refused as such, not as a drive that failed to come up.
TEST_F(PdCreateTest, ADiskWithoutAnyIdentifierIsAnInvalidDevicePath) {
  // No identifier is set on this disk, and it joins the machine before the service starts.
  machine::ScsiDisk bare;
  bare.id = "sdc";
  bare.image = "sdc.img";
  machine_.scsi.push_back(bare);
  start_ready();
  const std::string path = scsi_path("");
  // Without a path the request would hold a blank name, which is refused with another text, and
  // the test would no longer be about the disk.
  ASSERT_FALSE(path.empty());
  const kvapi::PhysicalDriveCreateReply reply = create({path});
  EXPECT_EQ(reply.pds(0).code(), 5);
  EXPECT_EQ(reply.pds(0).error_message(), "Invalid device path " + path);
  std::lock_guard<std::mutex> lock(service_mutex());
  EXPECT_TRUE(config_->record().pd_map_v3().empty());
}

// Only the replace handler's own call may skip the busy test: a client that
// sets the flag still cannot make a disk with a mounted volume a drive.
TEST_F(PdCreateTest, AClientsReplaceFlagDoesNotSkipTheBusyTest) {
  // Puts a mounted volume on the data disk, which is what makes the busy test refuse it.
  machine_.volumes.push_back({"E:", "sdb", 0, 0, false});
  start_ready();
  const std::string naa = std::string("naa.") + kDataDiskNaa;
  // The round without the flag shows the normal refusal; the round with it must end in the very
  // same code and text.
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace);
    kvapi::PhysicalDriveCreateRequest request;
    request.add_nvme_devs(naa);
    request.set_replace(replace);
    kvapi::PhysicalDriveCreateReply reply;
    ASSERT_TRUE(call(&Stub::PhysicalDriveCreate, request, reply).ok());
    EXPECT_EQ(reply.pds(0).code(), 9);
    EXPECT_EQ(reply.pds(0).error_message(), "Device " + naa + " is busy");
  }
  std::lock_guard<std::mutex> lock(service_mutex());
  EXPECT_TRUE(pds().empty());
}

// The path resolves to the same NQN as the second name, so the first entry wins and the second is
// refused with 9, FAILED_PRECONDITION. A drive that already exists from an earlier request gives
// 6, ALREADY_EXISTS, instead.
TEST_F(PdCreateTest, SameDeviceByPathThenNqnIsADuplicate) {
  start_ready();
  const auto [nqn, path] = nvme(0);
  const kvapi::PhysicalDriveCreateReply reply = create({path, nqn});
  ASSERT_EQ(reply.pds_size(), 2);
  EXPECT_EQ(reply.pds(0).code(), 0) << reply.pds(0).error_message();
  EXPECT_EQ(reply.pds(1).code(), 9);
  EXPECT_EQ(reply.pds(1).error_message(), "Device " + nqn + " is being created (duplicated operation).");

  // A live NVMe drive has left the inbox driver's disks, so its NQN no longer
  // resolves; a fake drive still does and is refused as created.
  EXPECT_EQ(create({nqn}).pds(0).error_message(), "Invalid GUID " + nqn);
  ASSERT_EQ(create({"kalvo.fake:1"}).pds(0).code(), 0);
  const kvapi::PhysicalDriveCreateReply again = create({"kalvo.fake:1"});
  EXPECT_EQ(again.pds(0).code(), 6);
  EXPECT_EQ(again.pds(0).error_message(), "Device kalvo.fake:1 has already been created");
}

// One device has one drive, whatever name it is asked by: a disk taken as a
// block device and then asked for by its NQN (or its disk path), or a SCSI
// disk by its identifier and then as a block device, is refused as created,
// and the first drive keeps its device. Both names in one request are one
// device too.
TEST_F(PdCreateTest, OneDeviceUnderTwoNamesIsOneDrive) {
  start_ready();
  const std::string naa = std::string("naa.") + kDataDiskNaa;
  const std::string scsi = "kalvo.blk:" + scsi_path(naa);
  // second_identity is what the second name resolves to and what the refusal must quote: a disk
  // path turns into its NQN, while a "kalvo.blk:" name, an NQN and an "naa." name stay as they
  // are.
  struct Case {
    std::string first, second, second_identity;
  };
  const auto [nqn0, path0] = nvme(0);
  const auto [nqn1, path1] = nvme(1);
  const Case cases[] = {
      {"kalvo.blk:" + path0, nqn0, nqn0},
      {"kalvo.blk:" + path1, path1, nqn1},
      {naa, scsi, scsi},
      {scsi, naa, naa},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " then " + c.second);
    const kvapi::PhysicalDriveCreateReply first = create({c.first});
    ASSERT_EQ(first.pds(0).code(), 0) << first.pds(0).error_message();
    const kvapi::PhysicalDriveCreateReply second = create({c.second});
    EXPECT_EQ(second.pds(0).code(), 6) << second.pds(0).error_message();
    // When the identities differ, the text also names the drive that holds the device, by id and
    // identity. Asking again by the same identity gives the shorter text without them. c.first can
    // stand for that identity because the first names here resolve to themselves.
    EXPECT_EQ(second.pds(0).error_message(), "Device " + c.second_identity + " has already been created as PD" +
                                                 std::to_string(first.pds(0).pd_id()) + " (" + c.first + ")");
    {
      // The lock lives in a block of its own, since the deletion below goes through a gate on the
      // service's mutex and would otherwise wait for this test.
      std::lock_guard<std::mutex> lock(service_mutex());
      ASSERT_EQ(pds().size(), 1u);
      EXPECT_EQ(pds().begin()->first, first.pds(0).guid());
      EXPECT_EQ(pds().begin()->second->state(), kvapi::PDS_UNCONFIGURED_GOOD);
      EXPECT_EQ(config_->record().pd_map_v3_size(), 1);
    }
    // Gives the device back and empties the map for the next row. The last two rows use the same
    // data disk, and the checks above expect exactly one drive.
    kvapi::PhysicalDriveDeleteRequest deletion;
    deletion.add_pd_ids(static_cast<std::uint32_t>(first.pds(0).pd_id()));
    kvapi::PhysicalDriveDeleteReply deleted;
    ASSERT_TRUE(call(&Stub::PhysicalDriveDelete, deletion, deleted).ok());
    // A deletion call returns OK even when single drives could not be deleted; those are found in
    // failed_pds, so the status alone proves nothing.
    ASSERT_EQ(deleted.failed_pds_size(), 0);
  }
  const auto [nqn2, path2] = nvme(2);
  const kvapi::PhysicalDriveCreateReply both = create({"kalvo.blk:" + path2, nqn2});
  EXPECT_EQ(both.pds(0).code(), 0) << both.pds(0).error_message();
  EXPECT_EQ(both.pds(1).code(), 9);
  EXPECT_EQ(both.pds(1).error_message(), "Device " + nqn2 + " is being created (duplicated operation).");
}

// Ids run from 0 to 31, so 32 is the first one too high. -2 is tested rather than -1 because -1 is
// the request for a free id.
TEST_F(PdCreateTest, ExplicitIdsMustBeInRangeAndFree) {
  start_ready();
  ASSERT_EQ(create({"kalvo.fake:a"}, {5}).pds(0).pd_id(), 5);
  struct Case {
    int id, code;
    std::string error;
  } cases[] = {
      {5, 6, "PD5 is already used"},
      {32, 3, "PD id 32 is out of range 0-31"},
      {-2, 3, "PD id -2 is out of range 0-31"},
  };
  for (const Case& c : cases) {
    // The same fake name is used in each round, which works because a refusal over the id leaves
    // nothing behind that would make the name a duplicate.
    const kvapi::PhysicalDriveCreateReply reply = create({"kalvo.fake:b"}, {c.id});
    EXPECT_EQ(reply.pds(0).code(), c.code) << c.id;
    EXPECT_EQ(reply.pds(0).error_message(), c.error);
    EXPECT_EQ(reply.pds(0).pd_id(), -1);
  }
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    EXPECT_EQ(pds().size(), 1u);
    std::string guid;
    ASSERT_EQ(config_->get_pd_guid(5, guid), 0);
    EXPECT_EQ(guid, "kalvo.fake:a") << "PD 5 is intact";
    EXPECT_EQ(pds().at("kalvo.fake:a")->pd_id(), 5);
  }

  // A missing entry of pd_ids asks for the lowest free id.
  kvapi::PhysicalDriveCreateRequest request;
  // Sent without create(), which would fill in -1. With id 5 in use, the lowest free one is 0.
  request.add_nvme_devs("kalvo.fake:c");
  kvapi::PhysicalDriveCreateReply reply;
  ASSERT_TRUE(call(&Stub::PhysicalDriveCreate, request, reply).ok());
  EXPECT_EQ(reply.pds(0).pd_id(), 0);
}

// Thirty-three devices in one request name more drives than there are ids:
// refused whole. The thirty-third drive after thirty-two others is refused
// on its own.
TEST_F(PdCreateTest, ThirtyThreeDrivesExceedTheIdSpace) {
  start_ready();
  std::vector<std::string> names;
  for (int i = 0; i < 33; ++i) names.push_back("kalvo.fake:" + std::to_string(i));
  // No ids are sent, so the device list is the one list over its limit. The call as a whole fails
  // and the reply has no entries, unlike the refusal of a single drive further down.
  kvapi::PhysicalDriveCreateRequest request;
  for (const std::string& name : names) request.add_nvme_devs(name);
  kvapi::PhysicalDriveCreateReply refused;
  const grpc::Status status = call(&Stub::PhysicalDriveCreate, request, refused);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "Too many devices: 33 (at most 32)");
  EXPECT_EQ(refused.pds_size(), 0);

  // Leaves the names 0 to 31, just enough to use up the 32 ids. One more drive then gets code 8,
  // RESOURCE_EXHAUSTED, in its own entry while the call itself succeeds.
  names.pop_back();
  const kvapi::PhysicalDriveCreateReply reply = create(names);
  ASSERT_EQ(reply.pds_size(), 32);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(reply.pds(i).code(), 0) << i;
  const kvapi::PhysicalDriveCreateReply extra = create({"kalvo.fake:32"});
  ASSERT_EQ(extra.pds_size(), 1);
  EXPECT_EQ(extra.pds(0).code(), 8);
  EXPECT_EQ(extra.pds(0).error_message(), "Exceed max PD number: 32");
}

// The service has one queue count for its drives, 65 here at first. A drive with 8 queues can
// bring it down to 8 only while no virtual drive exists; otherwise that drive is refused and the
// count must stay at 65.
TEST_F(PdCreateTest, FewQueuesLowerTheCountUnlessAVirtualDriveExists) {
  machine_.nvme[1].queue_pairs = 8;
  machine_.nvme[2].queue_pairs = 8;
  start_ready();
  const std::string nqn1 = nvme(1).first, nqn2 = nvme(2).first;
  add_group_with_vd();
  const kvapi::PhysicalDriveCreateReply refused = create({nqn1});
  EXPECT_EQ(refused.pds(0).code(), 9);
  EXPECT_EQ(refused.pds(0).error_message(), "Failed to prepare PD: too few io queues 8");
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    EXPECT_FALSE(pds().count(nqn1));
    EXPECT_EQ(config_->record().pd_map_v3_size(), 0) << "the record is gone";
    EXPECT_EQ(pd_qp_nr(), 65);
    // Takes the virtual drive away with its group, so the next drive with 8 queues is accepted and
    // lowers the count.
    dgs().clear();
  }
  const kvapi::PhysicalDriveCreateReply accepted = create({nqn2});
  EXPECT_EQ(accepted.pds(0).code(), 0) << accepted.pds(0).error_message();
  std::lock_guard<std::mutex> lock(service_mutex());
  EXPECT_EQ(pd_qp_nr(), 8);
}

// A service that is not activated refuses the call as a whole, so the reason is in the gRPC status
// and not in an entry of the reply. That is why the status is taken out through status_out.
TEST_F(PdCreateTest, EmptyRequestAndGateRefusals) {
  start(false);
  grpc::Status status;
  kvapi::PhysicalDriveCreateReply refused = create({"kalvo.fake:1"}, {}, &status);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "Service not activated");
  EXPECT_EQ(refused.pds_size(), 0);
}

TEST_F(PdCreateTest, AClientsReplaceStillWaitsForTheMutex) {
  start_ready();
  EXPECT_EQ(create({}).pds_size(), 0);
  kvapi::PhysicalDriveCreateRequest request;
  request.add_nvme_devs("kalvo.fake:1");
  request.add_pd_ids(-1);
  request.set_replace(true);
  // Locked by hand, not by a guard, because the mutex has to be released in the middle of the
  // test. The call runs on another thread and must still be waiting after 300 ms.
  service_mutex().lock();
  // The launch policy matters: a deferred task would not start, and wait_for would report deferred
  // instead of timeout. A failed call gives -1, which no gRPC status code equals.
  auto pending = std::async(std::launch::async, [&] {
    kvapi::PhysicalDriveCreateReply reply;
    return call(&Stub::PhysicalDriveCreate, request, reply).ok() ? reply.pds(0).code() : -1;
  });
  // EXPECT and not ASSERT: leaving the test here would keep the mutex locked while the future's
  // destructor waits for a call that needs it.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  service_mutex().unlock();
  EXPECT_EQ(pending.get(), 0);
}

// NVMe drive 0 is a locked self-encrypting drive whose key is "password".
class LockedSedCreateTest : public PdCreateTest {
 protected:
  // Has to belong to the key that the test stores last, or the final creation would be refused as
  // well.
  static constexpr const char* kPasswordCredential = "44bf288480c509345e58927634ce99a3f99bf7643488b3320de6601acb5ebf46";
  void SetUp() override {
    PdCreateTest::SetUp();
    // The lock state is set before the service starts. The start is part of SetUp here, so tests
    // of this fixture do not call start_ready() themselves.
    machine_.nvme[0].opal = {true, true, true, kPasswordCredential, 0};
    start_ready();
  }
  // The lock ends with the helper, so the creation that follows can take the mutex.
  void store_key(const std::string& nqn, const std::string& key) {
    std::lock_guard<std::mutex> lock(service_mutex());
    ASSERT_TRUE(config_->set_sed_key(nqn, 0, key));
  }
  // Unlike nvme(), it treats a drive that is not listed as an answer, not as a test failure.
  bool listed(const std::string& nqn) {
    kvapi::NVMeDriveListReply reply;
    EXPECT_TRUE(call(&Stub::NVMeDriveList, kvapi::NVMeDriveListRequest(), reply).ok());
    for (const auto& d : reply.nvme_drives())
      if (d.nqn() == nqn) return true;
    return false;
  }
  // The refusal sits in the drive's own entry, with the call itself succeeding. The listing is
  // asked for before the lock is taken, so no call is made while the test holds the mutex.
  void expect_refused(const kvapi::PhysicalDriveCreateReply& reply, const std::string& nqn, const std::string& text) {
    ASSERT_EQ(reply.pds_size(), 1);
    EXPECT_EQ(reply.pds(0).code(), static_cast<int>(grpc::StatusCode::FAILED_PRECONDITION));
    EXPECT_EQ(reply.pds(0).error_message(), text);
    EXPECT_TRUE(listed(nqn)) << "the drive is offered again, back on the inbox driver";
    std::lock_guard<std::mutex> lock(service_mutex());
    EXPECT_FALSE(pds().count(nqn));
    EXPECT_EQ(config_->record().pd_map_v3_size(), 0) << "no record is kept";
  }
};

// A locked drive that cannot be unlocked is no drive to create: refused with
// the reason, and put back as it was, so a retry with the right key works.
TEST_F(LockedSedCreateTest, ALockedDriveThatCannotBeUnlockedIsRefusedAndPutBack) {
  // The three tries run on one drive: no key, a wrong key, the right key. Each later try depends
  // on the refusal before it having put the drive back.
  const std::string nqn = nvme(0).first;
  expect_refused(create({nqn}), nqn,
                 "Failed to create PD with \"" + nqn + "\": it is a locked self-encrypting drive with no stored SED key");
  store_key(nqn, "wrong");
  expect_refused(create({nqn}), nqn,
                 "Failed to create PD with \"" + nqn +
                     "\": its stored SED key did not unlock it, and the drive counted a failed try");
  store_key(nqn, "password");
  const kvapi::PhysicalDriveCreateReply created = create({nqn});
  ASSERT_EQ(created.pds_size(), 1);
  EXPECT_EQ(created.pds(0).code(), 0) << created.pds(0).error_message();
  std::lock_guard<std::mutex> lock(service_mutex());
  ASSERT_TRUE(pds().count(nqn));
  EXPECT_EQ(pds().at(nqn)->state(), kvapi::PDS_UNCONFIGURED_GOOD);
}

// The drive's copy of the configuration is what makes it known at the next
// start: a creation whose copy could not be written is a failed creation.
TEST_F(PdCreateTest, AFailedMetadataWriteFailsTheCreation) {
  start_ready();
  const std::string nqn = nvme(1).first;
  // Added once the service is up and the name is known, so that it hits the creation. Nothing
  // removes the fault before the retry below, which succeeds only because the first creation has
  // used it up.
  machine::add_fault({"internal_io", "write", "fail", 1117, 1, 0});
  const kvapi::PhysicalDriveCreateReply refused = create({nqn});
  ASSERT_EQ(refused.pds_size(), 1);
  EXPECT_EQ(refused.pds(0).code(), static_cast<int>(grpc::StatusCode::FAILED_PRECONDITION));
  EXPECT_EQ(refused.pds(0).error_message(), "Failed to write the metadata of PD with \"" + nqn + "\"");
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    EXPECT_FALSE(pds().count(nqn));
    EXPECT_EQ(config_->record().pd_map_v3_size(), 0);
  }
  // nvme() itself fails the test when the drive is not listed, so this also shows that the device
  // went back to the inbox driver.
  EXPECT_EQ(nvme(1).first, nqn) << "offered again";
  const kvapi::PhysicalDriveCreateReply created = create({nqn});
  EXPECT_EQ(created.pds(0).code(), 0) << created.pds(0).error_message();
}

}  // namespace
}  // namespace kalvo

// The real service given what a careless or curious caller sends: flags
// meant for the service's own calls, names of any length, lists that repeat
// or name what does not exist, devices that lead nowhere, sizes past a
// device's end; and a configuration file cut short. Each gets the answer the
// service gives its own callers, and nothing on a drive or in the file is
// written where it must not be.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "e2e_harness.h"
#include "kalvoapi/kalvoapi.grpc.pb.h"
#include "machine/machine.h"

namespace kalvo::e2e {
namespace {

using nlohmann::json;
using Stub = kvapi::KalvoAPI::Stub;

std::unique_ptr<Stub> stub_of(int port) {
  return kvapi::KalvoAPI::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

template <typename Request, typename Reply>
grpc::Status send(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Reply*),
                  const Request& request, Reply& reply) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  return (stub.*method)(&context, request, &reply);
}

class RequestChecksTest : public E2eTest {
 protected:
  RequestChecksTest() : E2eTest(3, "128M") {}

  std::string log() const {
    return testing::TempSysroot::read(sysroot_.c("Program Files/Morvane/logs/kalvo_server.log"));
  }

  // Starts the service on a new port without waiting for it to be ready;
  // waits instead until its log has grown by `expected`, and stops it.
  std::string start_expecting(const std::string& expected) {
    const std::size_t before = std::filesystem::exists(sysroot_.c("Program Files/Morvane/logs/kalvo_server.log"))
                                   ? log().size()
                                   : 0;
    sim({"service", "start", "--", "-p", std::to_string(free_loopback_port())}, true);
    std::string tail;
    wait_for("the log to say: " + expected, [&] {
      tail = log().substr(std::min(before, log().size()));
      return tail.find(expected) != std::string::npos;
    });
    sim({"service", "stop"}, true);
    return tail;
  }
};

// A configuration file cut before its layout version, of drives and a key
// but no group, is no old layout to upgrade: the start stops, the file stays
// as it is and nothing is kept as an old layout's copy; with the whole file
// back the service starts with its drives. A file that cannot be opened is
// told in the system's words.
TEST_F(RequestChecksTest, ACutConfigurationWithoutGroupsStopsTheStartAndIsKept) {
  start_service();
  create_pds(2);
  const std::string guid = ctl_json({"list", "pd"})["Result"][0]["Guid"];
  sysroot_.write(sysroot_.c("keys.txt"), guid + ", a-sed-key\n");
  ctl_ok({"edit", "config", "sed", "file", "C:\\keys.txt"});
  {
    // The tool cannot set LED settings; what an earlier setup left.
    auto stub = stub_of(port());
    kvapi::ConfigEditRequest led;
    led.set_type(kvapi::CT_LED);
    led.mutable_led_conf()->set_vendor("vendor");
    kvapi::ConfigEditReply reply;
    const grpc::Status status = send(*stub, &Stub::ConfigEdit, led, reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  stop_service();

  const std::string whole = testing::TempSysroot::read(conf_path());
  kvapi::KalvoConfig head;
  ASSERT_TRUE(head.ParseFromString(whole));
  ASSERT_EQ(head.dg_map_size(), 0);
  const auto* descriptor = head.GetDescriptor();
  for (int i = 0; i < descriptor->field_count(); ++i)
    if (descriptor->field(i)->number() >= kvapi::KalvoConfig::kConfigVerFieldNumber)
      head.GetReflection()->ClearField(&head, descriptor->field(i));
  const std::string cut = head.SerializeAsString();
  ASSERT_FALSE(cut.empty());
  ASSERT_EQ(whole.rfind(cut, 0), 0u) << "not the file's head";
  sysroot_.write(conf_path(), cut);

  const std::string tail = start_expecting("is not a whole configuration");
  EXPECT_EQ(tail.find("Detected config of previous version"), std::string::npos) << tail;
  EXPECT_EQ(testing::TempSysroot::read(conf_path()), cut);
  EXPECT_FALSE(std::filesystem::exists(conf_path() + ".v0"));

  std::filesystem::remove(conf_path());
  std::filesystem::create_directory(conf_path());
  const std::string unreadable = start_expecting("Failed to open config file");
  EXPECT_NE(unreadable.find("kalvo.conf: Access is denied."), std::string::npos) << unreadable;
  EXPECT_EQ(unreadable.find("Windows error"), std::string::npos) << unreadable;
  std::filesystem::remove(conf_path());

  sysroot_.write(conf_path(), whole);
  start_service();
  EXPECT_EQ(ctl_json({"list", "pd"})["Result"].size(), 2u);
  EXPECT_EQ(ctl_json({"describe", "config", "sed"})["Result"]["guids"], json::array({guid}));
}

// What a caller names is taken as the service's own callers' names are: a
// client's replace flag still gets the busy test, an identity is no longer
// than an NQN, a replace answer repeats a cut name, a block device that is
// not there is said to be missing, a disk without identifier has no valid
// path, a restricted size past the device is refused, and a subsystem seen
// on two disks is listed with both.
TEST_F(RequestChecksTest, NamesFlagsAndSizesAreCheckedAsTheServicesOwn) {
  machine::Machine m = machine::load_machine();
  ASSERT_EQ(m.nvme.size(), 3u);
  const std::string busy_nqn = machine::controller_nqn(m.nvme[0]);
  m.volumes.push_back({"E:", m.nvme[0].bdf, 0, 0, false});
  // The third disk reports the second one's subsystem.
  const std::string shared_nqn = machine::controller_nqn(m.nvme[1]);
  m.nvme[2].subnqn = shared_nqn;
  machine::save_machine(m);
  start_service();
  sim({"add-scsi", "--id", "sdc", "--size", "64MiB"});

  const json drives = ctl_json({"list", "nd"})["Result"];
  std::vector<std::string> paths;
  for (const json& d : drives)
    if (d["NQN"] == shared_nqn) paths.push_back(d["DevPath"]);
  EXPECT_EQ(paths.size(), 2u) << drives.dump();

  // Names the tool does not send go as a client of the API sends them.
  auto stub = stub_of(port());
  auto create = [&](const std::string& name, bool replace = false) {
    kvapi::PhysicalDriveCreateRequest request;
    request.add_nvme_devs(name);
    request.set_replace(replace);
    kvapi::PhysicalDriveCreateReply reply;
    EXPECT_TRUE(send(*stub, &Stub::PhysicalDriveCreate, request, reply).ok());
    return reply.pds_size() == 1 ? reply.pds(0) : kvapi::PhysicalDriveCreateResult();
  };
  const kvapi::PhysicalDriveCreateResult flagged = create(busy_nqn, true);
  EXPECT_EQ(flagged.code(), 9);
  EXPECT_EQ(flagged.error_message(), "Device " + busy_nqn + " is busy");

  const std::string fake = "kalvo.fake:" + std::string(250000, 'f');
  const kvapi::PhysicalDriveCreateResult long_fake = create(fake);
  EXPECT_EQ(long_fake.code(), 5);
  EXPECT_NE(long_fake.error_message().find("longer than 223 bytes"), std::string::npos);
  EXPECT_LT(long_fake.error_message().size(), 400u);

  const kvapi::PhysicalDriveCreateResult missing = create("kalvo.blk:/nonexistent");
  EXPECT_EQ(missing.code(), 5);
  EXPECT_EQ(missing.error_message(), "Device kalvo.blk:/nonexistent does not exist");

  kvapi::SCSIDriveListReply scsi;
  ASSERT_TRUE(send(*stub, &Stub::SCSIDriveList, kvapi::SCSIDriveListRequest(), scsi).ok());
  std::string bare;
  for (const auto& d : scsi.scsi_drives())
    if (d.wwid().empty()) bare = d.dev_path();
  ASSERT_FALSE(bare.empty()) << scsi.DebugString();
  const kvapi::PhysicalDriveCreateResult no_id = create(bare);
  EXPECT_EQ(no_id.code(), 5);
  EXPECT_EQ(no_id.error_message(), "Invalid device path " + bare);

  const ProgramResult too_big = ctl({"create", "pd", "-q", "--size", "256MiB", paths.at(0)});
  EXPECT_NE(too_big.status, 0);
  EXPECT_NE((too_big.out + too_big.err).find("is above the 134217728 bytes of device"), std::string::npos)
      << too_big.out << too_big.err;
  EXPECT_TRUE(ctl_json({"list", "pd"})["Result"].empty()) << "a refused device became a drive";

  // A replace of a 200 KB name: the answer repeats it cut, so it reaches a
  // default client.
  ctl_ok({"create", "pd", "-q", paths.at(0)});
  kvapi::PhysicalDriveReplaceRequest replace;
  replace.set_old_pd(0);
  replace.set_new_dev_id("kalvo.blk:/" + std::string(200000, 'b'));
  kvapi::PhysicalDriveReplaceReply replaced;
  const grpc::Status answer = send(*stub, &Stub::PhysicalDriveReplace, replace, replaced);
  EXPECT_EQ(answer.error_code(), grpc::StatusCode::NOT_FOUND) << answer.error_message().substr(0, 200);
  EXPECT_LT(answer.error_message().size(), 400u);
}

// Lists that the handlers collapse or pass over are answered as they are,
// however they repeat or name groups that do not exist.
TEST_F(RequestChecksTest, ListsThatRepeatOrNameMissingGroupsAreAnswered) {
  start_service();
  create_pds(2);
  ctl_ok({"create", "dg", "RAID1", "0", "1", "-q"});
  ctl_ok({"create", "vd", "0", "4MB"});
  auto stub = stub_of(port());
  const std::vector<std::uint32_t> five = {0, 1, 2, 3, 7};

  kvapi::DriveGroupListRequest all_five;
  all_five.set_all(true);
  for (std::uint32_t id : five) all_five.add_dg_ids(id);
  kvapi::DriveGroupListRequest zeros;
  for (int i = 0; i < 5; ++i) zeros.add_dg_ids(0);
  for (const auto* request : {&all_five, &zeros}) {
    kvapi::DriveGroupListReply reply;
    const grpc::Status status = send(*stub, &Stub::DriveGroupList, *request, reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(reply.drive_groups_size(), 1);
  }

  kvapi::VirtualDriveListRequest vds;
  vds.set_all(true);
  for (std::uint32_t id : five) vds.add_dg_ids(static_cast<std::int32_t>(id));
  kvapi::VirtualDriveListReply vd_reply;
  const grpc::Status listed = send(*stub, &Stub::VirtualDriveList, vds, vd_reply);
  ASSERT_TRUE(listed.ok()) << listed.error_message();
  EXPECT_EQ(vd_reply.virtual_drives_size(), 1);

  kvapi::CCSetExcludedDGsRequest exclude;
  for (int i = 0; i < 5; ++i) exclude.add_dg_ids(7);
  kvapi::Void done;
  const grpc::Status excluded = send(*stub, &Stub::CCSetExcludedDGs, exclude, done);
  ASSERT_TRUE(excluded.ok()) << excluded.error_message();
  EXPECT_EQ(ctl_json({"describe", "cc"})["Result"]["ExcludedDgs"], json::array({7})) << ctl({"describe", "cc"}).out;

  kvapi::CCStartManualTaskRequest manual;
  for (std::uint32_t id : five) manual.add_dg_ids(id);
  const grpc::Status started = send(*stub, &Stub::CCStartManualTask, manual, done);
  ASSERT_TRUE(started.ok()) << started.error_message();
}

}  // namespace
}  // namespace kalvo::e2e

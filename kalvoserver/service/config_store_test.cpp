// Every request that changes the stored configuration, with the file's
// replacement failing: the request must not answer OK for a change the file
// does not hold (a kill and a restart would lose it), and the change must land
// once the save can be retried. And requests whose input would make the
// configuration outgrow a drive's metadata area are refused with nothing
// changed.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drives/kalvo_config.h"
#include "machine/faults.h"
#include "service/testing/storage_harness.h"

namespace kalvo {
namespace {

using Stub = kvapi::ApiCalls;

class ConfigStoreTest : public kalvo::testing::StorageHarness {
 public:
  // The request table below drives a case through these.
  using ServiceHarness::call;
  using StorageHarness::create_dg;
  using StorageHarness::create_vd;
  using StorageHarness::edit_pd;
  using StorageHarness::must_create_dg;
  using ServiceHarness::dgs;
  using ServiceHarness::pds;
  using ServiceHarness::service_mutex;

  ConfigStoreTest() : StorageHarness(4, 96ull << 20) {}

  grpc::Status edit_dg(const char* attr, const char* value) {
    kvapi::DriveGroupEditRequest request;
    request.set_dg_id(0);
    request.set_attr(attr);
    request.set_val(value);
    kvapi::DriveGroupEditReply reply;
    return call(&Stub::DriveGroupEdit, request, reply);
  }
  grpc::Status set_sed_key(const std::string& guid, const std::string& key) {
    kvapi::ConfigEditRequest request;
    request.set_type(kvapi::CT_SED);
    (*(*request.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key())[0] = key;
    kvapi::ConfigEditReply reply;
    return call(&Stub::ConfigEdit, request, reply);
  }
  grpc::Status set_excluded(const std::vector<std::uint32_t>& ids) {
    kvapi::CCSetExcludedDGsRequest request;
    for (std::uint32_t id : ids) request.add_dg_ids(id);
    kvapi::Void reply;
    return call(&Stub::CCSetExcludedDGs, request, reply);
  }
  void make_dg_with_vd() {
    ASSERT_EQ(must_create_dg(kvapi::DGM_RAID1, {0, 1}), 0);
    ASSERT_TRUE(create_vd(0, 8ull << 20).ok());
  }
};

struct SavingRequest {
  const char* name;
  std::function<void(ConfigStoreTest&)> set_up;
  std::function<grpc::Status(ConfigStoreTest&)> send;
  // A change no later save could take back (a deleted drive's copy is wiped
  // and its device given away) is undone when it cannot be stored.
  bool undone = false;
};

const std::vector<SavingRequest>& saving_requests() {
  static const std::vector<SavingRequest> requests = {
      {"DriveGroupCreate", nullptr, [](ConfigStoreTest& t) { return t.create_dg(kvapi::DGM_RAID1, {0, 1}); }},
      {"DriveGroupDelete", [](ConfigStoreTest& t) { ASSERT_EQ(t.must_create_dg(kvapi::DGM_RAID1, {0, 1}), 0); },
       [](ConfigStoreTest& t) {
         kvapi::DriveGroupDeleteRequest request;
         request.add_dg_ids(0);
         kvapi::DriveGroupDeleteReply reply;
         return t.call(&Stub::DriveGroupDelete, request, reply);
       }},
      {"DriveGroupEdit", [](ConfigStoreTest& t) { t.make_dg_with_vd(); },
       [](ConfigStoreTest& t) { return t.edit_dg("rebuild_speed", "low"); }},
      {"VirtualDriveCreate", [](ConfigStoreTest& t) { ASSERT_EQ(t.must_create_dg(kvapi::DGM_RAID1, {0, 1}), 0); },
       [](ConfigStoreTest& t) { return t.create_vd(0, 8ull << 20); }},
      {"VirtualDriveDelete", [](ConfigStoreTest& t) { t.make_dg_with_vd(); },
       [](ConfigStoreTest& t) {
         kvapi::VirtualDriveDeleteRequest request;
         request.set_dg_id(0);
         request.add_vd_ids(0);
         request.set_force(true);
         kvapi::VirtualDriveDeleteReply reply;
         return t.call(&Stub::VirtualDriveDelete, request, reply);
       }},
      {"PhysicalDriveCreate", nullptr,
       [](ConfigStoreTest& t) {
         kvapi::PhysicalDriveCreateRequest request;
         request.add_nvme_devs("kalvo.fake:c");
         kvapi::PhysicalDriveCreateReply reply;
         grpc::Status status = t.call(&Stub::PhysicalDriveCreate, request, reply);
         if (!status.ok() || reply.pds_size() != 1) return status;
         return grpc::Status(static_cast<grpc::StatusCode>(reply.pds(0).code()), reply.pds(0).error_message());
       }},
      {"PhysicalDriveDelete", nullptr,
       [](ConfigStoreTest& t) {
         kvapi::PhysicalDriveDeleteRequest request;
         request.add_pd_ids(3);
         kvapi::PhysicalDriveDeleteReply reply;
         return t.call(&Stub::PhysicalDriveDelete, request, reply);
       },
       true},
      {"PhysicalDriveEdit locating", nullptr, [](ConfigStoreTest& t) { return t.edit_pd(2, "locating", "start"); }},
      {"PhysicalDriveEdit hotspare", nullptr, [](ConfigStoreTest& t) { return t.edit_pd(2, "hotspare", "global"); }},
      {"ConfigEdit", nullptr, [](ConfigStoreTest& t) { return t.set_sed_key("nqn.some-drive", "secret"); }},
      {"ConfigDelete", [](ConfigStoreTest& t) { ASSERT_TRUE(t.set_sed_key("nqn.some-drive", "secret").ok()); },
       [](ConfigStoreTest& t) {
         kvapi::ConfigDeleteRequest request;
         request.set_type(kvapi::CT_SED);
         request.mutable_sed_req()->set_flags(1);
         kvapi::ConfigDeleteReply reply;
         return t.call(&Stub::ConfigDelete, request, reply);
       }},
      {"CCSetScheduleMode", nullptr,
       [](ConfigStoreTest& t) {
         kvapi::CCSetScheduleModeRequest request;
         request.set_mode(kvapi::CCS_WEEKLY);
         request.set_base_epoch(1700000000);
         kvapi::Void reply;
         return t.call(&Stub::CCSetScheduleMode, request, reply);
       }},
      {"CCSetPolicy", nullptr,
       [](ConfigStoreTest& t) {
         kvapi::CCSetPolicyRequest request;
         request.set_policy(kvapi::CCP_AUTO_FIX);
         kvapi::Void reply;
         return t.call(&Stub::CCSetPolicy, request, reply);
       }},
      {"CCSetExcludedDGs", nullptr, [](ConfigStoreTest& t) { return t.set_excluded({1, 2}); }},
  };
  return requests;
}

struct SaveFault {
  const char* name;
  const char* call;
};

class FailedSaveTest : public ConfigStoreTest,
                       public ::testing::WithParamInterface<std::tuple<std::size_t, SaveFault>> {};

// With the fault in place the file keeps what it held, so a request that
// answered OK would lose its change to a kill and a restart; once the fault
// is gone the worker's retry stores what the service holds: the change, or
// the state before it where the change was undone.
TEST_P(FailedSaveTest, RequestFailsAndItsChangeIsStoredByTheRetry) {
  const auto& [index, fault] = GetParam();
  const SavingRequest& request = saving_requests()[index];
  SCOPED_TRACE(std::string(request.name) + " with a failing " + fault.call);
  if (request.set_up) request.set_up(*this);
  ASSERT_FALSE(HasFatalFailure());
  const std::string before = config_file();

  machine::add_fault({fault.call, "kalvo.conf", "fail", 112, -1, 0});
  const grpc::Status status = request.send(*this);
  ASSERT_EQ(config_file(), before) << "the fault did not stop the save";
  ASSERT_FALSE(status.ok()) << "answered OK for a change the file does not hold";
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(status.error_message().find("could not be stored"), std::string::npos) << status.error_message();
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    EXPECT_TRUE(config_->unstored());
  }
  machine::clear_faults();

  periodic_step();
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    EXPECT_FALSE(config_->unstored());
  }
  EXPECT_NE(config_file(), before) << "the retry did not store the change";
  // What a restart reads is what the service holds.
  kvapi::KalvoConfig stored;
  ASSERT_TRUE(stored.ParseFromString(config_file()));
  std::lock_guard<std::mutex> lock(service_mutex());
  EXPECT_EQ(stored.dg_map_size(), config_->record().dg_map_size());
  EXPECT_EQ(stored.pd_map_v3_size(), config_->record().pd_map_v3_size());
  EXPECT_EQ(stored.config_epoch(), config_->record().config_epoch());
  if (request.undone) {
    kvapi::KalvoConfig old;
    ASSERT_TRUE(old.ParseFromString(before));
    EXPECT_EQ(stored.pd_map_v3_size(), old.pd_map_v3_size()) << "the undone change was stored";
  }
}

std::vector<std::size_t> request_indexes() {
  std::vector<std::size_t> indexes(saving_requests().size());
  for (std::size_t i = 0; i < indexes.size(); ++i) indexes[i] = i;
  return indexes;
}

INSTANTIATE_TEST_SUITE_P(EveryRequest, FailedSaveTest,
                         ::testing::Combine(::testing::ValuesIn(request_indexes()),
                                            ::testing::Values(SaveFault{"Rename", "MoveFileExA"},
                                                              SaveFault{"Flush", "FlushFileBuffers"})),
                         [](const auto& info) {
                           std::string name = saving_requests()[std::get<0>(info.param)].name;
                           for (char& c : name)
                             if (c == ' ') c = '_';
                           return name + "_" + std::get<1>(info.param).name;
                         });

// The largest key that still fits beside the rest of the configuration:
// found by measuring the record with the key in place.
std::size_t largest_fitting_key(const KalvoConfig& config, const std::string& guid) {
  std::size_t low = 0, high = max_requested_config_bytes();
  while (low < high) {
    const std::size_t mid = (low + high + 1) / 2;
    const std::size_t size = config.size_after(
        [&](KalvoConfig& c) { c.set_sed_key(guid, 0, std::string(mid, 'k')); });
    if (size <= max_requested_config_bytes()) low = mid;
    else high = mid - 1;
  }
  return low;
}

// The largest key that leaves at least `room` bytes below the most a request
// may make the configuration.
std::size_t largest_key_leaving(const KalvoConfig& config, const std::string& guid, std::size_t room) {
  const std::size_t limit = max_requested_config_bytes() - room;
  std::size_t low = 0, high = limit;
  while (low < high) {
    const std::size_t mid = (low + high + 1) / 2;
    const std::size_t size = config.size_after([&](KalvoConfig& c) { c.set_sed_key(guid, 0, std::string(mid, 'k')); });
    if (size <= limit) low = mid;
    else high = mid - 1;
  }
  return low;
}

// What a refusal for room says the configuration would grow to.
std::size_t refused_size(const grpc::Status& status) {
  const std::string& text = status.error_message();
  const std::size_t at = text.find("would grow to ");
  return at == std::string::npos ? 0 : std::stoul(text.substr(at + 14));
}

struct GrowingRequest {
  const char* name;
  std::function<void(ConfigStoreTest&)> set_up;
  std::function<grpc::Status(ConfigStoreTest&)> send;
  // What the service holds of the kind the request adds to.
  std::function<std::string(ConfigStoreTest&)> state;
};

std::string pd_and_spare_state(ConfigStoreTest& t) {
  std::lock_guard<std::mutex> lock(t.service_mutex());
  std::string text = std::to_string(t.pds().size());
  for (const auto& [id, pd] : t.pds()) text += " " + pd->guid() + ":" + std::to_string(pd->state());
  return text;
}

std::string dg_state(ConfigStoreTest& t) {
  std::lock_guard<std::mutex> lock(t.service_mutex());
  std::string text = std::to_string(t.dgs().size());
  for (const auto& [id, dg] : t.dgs()) text += " DG" + std::to_string(id) + ":" + std::to_string(dg->vds.size());
  return text;
}

std::string cc_state(ConfigStoreTest& t) {
  kvapi::CCDescribeReply reply;
  EXPECT_TRUE(t.call(&Stub::CCDescribe, kvapi::Void(), reply).ok());
  return reply.cur_task().DebugString();
}

const std::vector<GrowingRequest>& growing_requests() {
  static const std::vector<GrowingRequest> requests = {
      {"PhysicalDriveCreate", nullptr,
       [](ConfigStoreTest& t) {
         kvapi::PhysicalDriveCreateRequest request;
         request.add_nvme_devs("kalvo.fake:" + std::string(200, 'f'));
         kvapi::PhysicalDriveCreateReply reply;
         grpc::Status status = t.call(&Stub::PhysicalDriveCreate, request, reply);
         if (!status.ok() || reply.pds_size() != 1) return status;
         return grpc::Status(static_cast<grpc::StatusCode>(reply.pds(0).code()), reply.pds(0).error_message());
       },
       pd_and_spare_state},
      {"DriveGroupCreate", nullptr, [](ConfigStoreTest& t) { return t.create_dg(kvapi::DGM_RAID1, {0, 1}); },
       dg_state},
      {"VirtualDriveCreate", [](ConfigStoreTest& t) { ASSERT_EQ(t.must_create_dg(kvapi::DGM_RAID1, {0, 1}), 0); },
       [](ConfigStoreTest& t) { return t.create_vd(0, 8ull << 20); }, dg_state},
      {"PhysicalDriveEdit_hotspare",
       [](ConfigStoreTest& t) { ASSERT_EQ(t.must_create_dg(kvapi::DGM_RAID1, {0, 1}), 0); },
       [](ConfigStoreTest& t) { return t.edit_pd(2, "hotspare", "0"); }, pd_and_spare_state},
      {"CCStartManualTask", [](ConfigStoreTest& t) { ASSERT_EQ(t.must_create_dg(kvapi::DGM_RAID1, {0, 1}), 0); },
       [](ConfigStoreTest& t) {
         kvapi::CCStartManualTaskRequest request;
         kvapi::Void reply;
         return t.call(&Stub::CCStartManualTask, request, reply);
       },
       cc_state},
  };
  return requests;
}

class GrowingRequestTest : public ConfigStoreTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  // Replaces the filler key by the largest one that leaves `room` bytes, and
  // `more` bytes longer.
  void fill_leaving(std::size_t room, std::size_t more = 0) {
    std::size_t key = 0;
    {
      std::lock_guard<std::mutex> lock(service_mutex());
      key = largest_key_leaving(*config_, kFiller, room) + more;
    }
    ASSERT_TRUE(set_sed_key(kFiller, std::string(key, 'k')).ok());
  }
  static constexpr char kFiller[] = "nqn.room-filler";
};

// Every request that adds to the configuration, at the edge of the room: one
// step less room than it adds is refused with nothing changed, in the service
// or in the file; exactly its room is taken, and the service's own saves
// after it still land.
TEST_P(GrowingRequestTest, RefusedJustShortOfItsRoomAndTakenAtIt) {
  const GrowingRequest& request = growing_requests()[GetParam()];
  if (request.set_up) request.set_up(*this);
  ASSERT_FALSE(HasFatalFailure());

  // Full: the refusal names what the request would add.
  fill_leaving(0);
  ASSERT_FALSE(HasFatalFailure());
  const std::string state = request.state(*this);
  std::string before = config_file();
  const grpc::Status full = request.send(*this);
  ASSERT_EQ(full.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << full.error_message();
  const std::size_t would_be = refused_size(full);
  ASSERT_GT(would_be, before.size()) << full.error_message();
  const std::size_t adds = would_be - before.size();
  EXPECT_EQ(config_file(), before);
  EXPECT_EQ(request.state(*this), state);

  // One byte more of the key than leaves that room.
  fill_leaving(adds, 1);
  ASSERT_FALSE(HasFatalFailure());
  before = config_file();
  ASSERT_LT(max_requested_config_bytes() - before.size(), adds);
  const grpc::Status short_of_room = request.send(*this);
  EXPECT_EQ(short_of_room.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << short_of_room.error_message();
  EXPECT_EQ(config_file(), before);
  EXPECT_EQ(request.state(*this), state);

  fill_leaving(adds);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_GE(max_requested_config_bytes() - config_file().size(), adds);
  const grpc::Status taken = request.send(*this);
  ASSERT_TRUE(taken.ok()) << taken.error_message();
  EXPECT_NE(request.state(*this), state);
  // The service's own changes after it still fit what the drives hold.
  ASSERT_TRUE(edit_pd(3, "locating", "start").ok());
  ASSERT_TRUE(edit_pd(3, "locating", "stop").ok());
  std::lock_guard<std::mutex> lock(service_mutex());
  EXPECT_FALSE(config_->unstored());
  EXPECT_LE(config_file().size(), max_stored_config_bytes());
}

INSTANTIATE_TEST_SUITE_P(EveryGrowingRequest, GrowingRequestTest,
                         ::testing::Range(std::size_t{0}, growing_requests().size()),
                         [](const auto& info) { return std::string(growing_requests()[info.param].name); });

TEST_F(ConfigStoreTest, ConfigurationAtTheLimitIsStoredOneByteOverIsRefused) {
  const std::string guid = "nqn.sed-drive";
  std::size_t key_bytes = 0;
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    key_bytes = largest_fitting_key(*config_, guid);
  }
  ASSERT_GT(key_bytes, 0u);
  const std::string before = config_file();
  const grpc::Status over = set_sed_key(guid, std::string(key_bytes + 1, 'k'));
  EXPECT_EQ(over.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << over.error_message();
  EXPECT_EQ(config_file(), before);
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    EXPECT_FALSE(config_->has_sed_key(guid, 0));
  }

  ASSERT_TRUE(set_sed_key(guid, std::string(key_bytes, 'k')).ok());
  // Within the few bytes a key's length prefix and the save counter move.
  EXPECT_GE(config_file().size() + 16, max_requested_config_bytes());
  EXPECT_LE(config_file().size(), max_stored_config_bytes());
  // Every drive holds the whole copy: a restart checks each one against it.
  restart();
  ASSERT_EQ(init_status_, 0);
  std::lock_guard<std::mutex> lock(service_mutex());
  for (const auto& [id, pd] : pds()) EXPECT_EQ(pd->state(), kvapi::PDS_UNCONFIGURED_GOOD) << "PD" << pd->pd_id();
  EXPECT_EQ(config_->get_sed_key(guid, 0), std::string(key_bytes, 'k'));
}

TEST_F(ConfigStoreTest, AnExclusionListTheDrivesCannotHoldIsRefused) {
  const std::string before = config_file();
  std::vector<std::uint32_t> ids(720000);
  for (std::uint32_t i = 0; i < ids.size(); ++i) ids[i] = i;
  // Ids of groups that do not exist are kept, so only the room on the drives
  // bounds the list.
  const grpc::Status status = set_excluded(ids);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
  EXPECT_EQ(config_file(), before);
  kvapi::CCDescribeReply reply;
  ASSERT_TRUE(call(&Stub::CCDescribe, kvapi::Void(), reply).ok());
  EXPECT_EQ(reply.excluded_dgs_size(), 0);
  EXPECT_TRUE(set_excluded({1}).ok());
}

}  // namespace
}  // namespace kalvo

// ConfigEdit, ConfigDescribe and ConfigDelete through a gRPC channel to a
// started service.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include "drives/kalvo_config.h"
#include "kalvoapi/meta_header.h"
#include "log_capture.h"
#include "machine/faults.h"
#include "machine/machine.h"
#include "service/testing/data_disk.h"
#include "service/testing/service_harness.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;
using Stub = kvapi::ApiCalls;

using kalvo::testing::kDataDiskNaa;

// Reads from `offset` to the end of the file. A file that cannot be opened, or an offset past its
// end, gives an empty string and no error, so a case that searches the result for something absent
// has to check first that it is not empty.
std::string file_bytes(const std::filesystem::path& path, std::uint64_t offset = 0) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The helpers send their requests through the stub like any client, except `sed_key`, which reads
// the service's own store: ConfigDescribe answers only with GUIDs, so a key's value cannot be
// checked through a reply.
class ConfigRequestsTest : public kalvo::testing::ServiceHarness {
 protected:
  ConfigRequestsTest() : ServiceHarness(1, 256ull << 20) {}

  // The data disk joins the machine before `start`, so it is already present when the service
  // comes up. A failed ASSERT here keeps the case's body from running against a service that did
  // not start.
  void SetUp() override {
    ServiceHarness::SetUp();
    kalvo::testing::add_data_disk(machine_);
    start(true);
    ASSERT_EQ(init_status_, 0);
  }

  // Sends keys for a single GUID. `operator[]` creates the GUID's entry even when `keys` is empty;
  // the handler then has no range to store for it.
  grpc::Status edit_sed(const std::string& guid, const std::map<std::uint32_t, std::string>& keys) {
    kvapi::ConfigEditRequest request;
    request.set_type(kvapi::CT_SED);
    auto& ranges = *(*request.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key();
    for (const auto& [range, key] : keys) ranges[range] = key;
    kvapi::ConfigEditReply reply;
    return call(&Stub::ConfigEdit, request, reply);
  }

  grpc::Status describe(kvapi::ConfigType type, kvapi::ConfigDescribeReply& reply) {
    kvapi::ConfigDescribeRequest request;
    request.set_type(type);
    return call(&Stub::ConfigDescribe, request, reply);
  }

  // For CT_SED, `flags` 1 clears the whole key map and `guid` is not looked at; with other flags
  // the GUID's range 0 is erased. For CT_LED both arguments are ignored.
  grpc::Status remove(kvapi::ConfigType type, std::uint32_t flags = 0, const std::string& guid = "") {
    kvapi::ConfigDeleteRequest request;
    request.set_type(type);
    if (type == kvapi::CT_SED) {
      request.mutable_sed_req()->set_flags(flags);
      request.mutable_sed_req()->set_guid(guid);
      request.mutable_sed_req()->set_range(1);  // not read: deletion concerns range 0
    }
    kvapi::ConfigDeleteReply reply;
    return call(&Stub::ConfigDelete, request, reply);
  }

  // Gives the key in plain text, or an empty string for a range that has none. The lock is held
  // because the handlers work on the same `config_` from gRPC's threads.
  std::string sed_key(const std::string& guid, std::uint32_t range) {
    std::lock_guard<std::mutex> lock(service_mutex());
    return config_->get_sed_key(guid, range);
  }
};

TEST_F(ConfigRequestsTest, UnknownTypesAreRefusedByAllThree) {
  // Neither number is CT_LED or CT_SED, so `served()` turns both away before a handler touches the
  // configuration. The number itself reaches the handler, which puts it in the message.
  for (int type : {2, 7}) {
    const std::string text = "Unknown config type: " + std::to_string(type);
    kvapi::ConfigEditRequest edit;
    edit.set_type(static_cast<kvapi::ConfigType>(type));
    kvapi::ConfigEditReply edit_reply;
    grpc::Status status = call(&Stub::ConfigEdit, edit, edit_reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), text);
    kvapi::ConfigDescribeReply described;
    status = describe(static_cast<kvapi::ConfigType>(type), described);
    EXPECT_EQ(status.error_message(), text);
    status = remove(static_cast<kvapi::ConfigType>(type));
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), text);
  }
}

TEST_F(ConfigRequestsTest, LedCycle) {
  kvapi::ConfigEditRequest edit;
  edit.set_type(kvapi::CT_LED);
  edit.mutable_led_conf()->set_vendor("Acme");
  edit.mutable_led_conf()->set_product("Bay 9");
  kvapi::ConfigEditReply edit_reply;
  ASSERT_TRUE(call(&Stub::ConfigEdit, edit, edit_reply).ok());

  kvapi::ConfigDescribeReply described;
  ASSERT_TRUE(describe(kvapi::CT_LED, described).ok());
  EXPECT_EQ(described.led_conf().vendor(), "Acme");
  EXPECT_EQ(described.led_conf().product(), "Bay 9");
  {
    // The braces end the lock before the next request, whose handler takes the service's mutex
    // through its gate.
    std::lock_guard<std::mutex> lock(service_mutex());
    EXPECT_EQ(config_->record().led_conf().vendor(), "Acme") << "stored";
  }

  ASSERT_TRUE(remove(kvapi::CT_LED).ok());
  kvapi::ConfigDescribeReply gone;
  const grpc::Status status = describe(kvapi::CT_LED, gone);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "LED config does not exist");
  // The LED branch clears without looking for a configuration first, unlike the deletion of a
  // single SED key, which answers NOT_FOUND.
  EXPECT_TRUE(remove(kvapi::CT_LED).ok()) << "deleting no LED configuration is fine";
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    EXPECT_FALSE(config_->record().has_led_conf());
  }

  // An edit without a configuration applies and stores an empty one.
  kvapi::ConfigEditRequest empty;
  empty.set_type(kvapi::CT_LED);
  ASSERT_TRUE(call(&Stub::ConfigEdit, empty, edit_reply).ok());
  kvapi::ConfigDescribeReply empty_described;
  ASSERT_TRUE(describe(kvapi::CT_LED, empty_described).ok());
  // Presence is what tells an empty configuration from a deleted one: the handler fills the
  // reply's `led_conf` whenever the LED manager holds a configuration, even one with no fields
  // set.
  EXPECT_TRUE(empty_described.has_led_conf());
  EXPECT_EQ(empty_described.led_conf().vendor(), "");
}

TEST_F(ConfigRequestsTest, SedRangesAreReplacedAndDeletedByRangeZero) {
  kvapi::ConfigDescribeReply none;
  ASSERT_TRUE(describe(kvapi::CT_SED, none).ok());
  EXPECT_FALSE(none.has_sed_reply()) << "no key stored: an empty reply";

  ASSERT_TRUE(edit_sed("nqn.a", {{0, "a0"}, {1, "a1"}}).ok());
  // Keys are set range by range, so {0: a0, 1: a1} becomes {0: a0, 1: a1-new} and does not shrink
  // to range 1 alone.
  ASSERT_TRUE(edit_sed("nqn.a", {{1, "a1-new"}}).ok());
  ASSERT_TRUE(edit_sed("nqn.b", {{1, "b1"}}).ok());
  EXPECT_EQ(sed_key("nqn.a", 0), "a0") << "ranges the request does not name stay";
  EXPECT_EQ(sed_key("nqn.a", 1), "a1-new");

  kvapi::ConfigEditRequest no_conf;
  no_conf.set_type(kvapi::CT_SED);
  kvapi::ConfigEditReply edit_reply;
  EXPECT_TRUE(call(&Stub::ConfigEdit, no_conf, edit_reply).ok());

  kvapi::ConfigDescribeReply described;
  ASSERT_TRUE(describe(kvapi::CT_SED, described).ok());
  // Compared as a set because a protobuf map has no defined iteration order.
  std::set<std::string> guids(described.sed_reply().guids().begin(), described.sed_reply().guids().end());
  EXPECT_EQ(guids, (std::set<std::string>{"nqn.a", "nqn.b"}));

  // nqn.b holds a key for range 1 only. The request even names range 1, but the handler looks up
  // range 0 and finds nothing to delete.
  const grpc::Status only_range1 = remove(kvapi::CT_SED, 0, "nqn.b");
  EXPECT_EQ(only_range1.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(only_range1.error_message(), "nqn.b not found in SED key map");
  ASSERT_TRUE(remove(kvapi::CT_SED, 0, "nqn.a").ok());
  EXPECT_EQ(sed_key("nqn.a", 0), "");
  EXPECT_EQ(sed_key("nqn.a", 1), "a1-new");

  // Clears what the single deletions left behind: range 1 of both nqn.a and nqn.b.
  ASSERT_TRUE(remove(kvapi::CT_SED, 1).ok());
  kvapi::ConfigDescribeReply cleared;
  ASSERT_TRUE(describe(kvapi::CT_SED, cleared).ok());
  EXPECT_FALSE(cleared.has_sed_reply());
  EXPECT_TRUE(remove(kvapi::CT_SED, 1).ok()) << "flags 1 with no keys";
}

// A key the platform cannot protect is refused with the request, and nothing
// of it is stored: neither it nor the other keys of the same request.
TEST_F(ConfigRequestsTest, AKeyThatCannotBeProtectedFailsTheEditAndChangesNothing) {
  ASSERT_TRUE(edit_sed("nqn.a", {{0, "a0"}}).ok());
  const std::filesystem::path conf = sysroot_.c("Program Files/Morvane/conf/kalvo.conf");
  const std::string saved = file_bytes(conf);
  // Armed only after the first edit, whose key has to be protected and saved for the comparisons
  // below.
  machine::add_fault({"CryptProtectData", "", "fail", 5, 1, 0});
  // The handler first stores the keys in a copy for its room check, so the failure comes up there,
  // before `config_` changes. Both keys belong to one GUID, so the message is the same whichever
  // is tried first.
  const grpc::Status first_fails = edit_sed("nqn.a", {{0, "a0-new"}, {1, "a1"}});
  EXPECT_EQ(first_fails.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(first_fails.error_message(), "Failed to protect the SED key of nqn.a");
  EXPECT_EQ(sed_key("nqn.a", 0), "a0");
  EXPECT_EQ(sed_key("nqn.a", 1), "");
  EXPECT_EQ(file_bytes(conf), saved) << "nothing saved";
  // An empty list shows that the edit used the fault up.
  EXPECT_TRUE(machine::list_faults().empty());
}

TEST_F(ConfigRequestsTest, AKeyIsInNoLogReplyFileOrImage) {
  const std::string key = "Kx7-secret-9Qz2-passphrase";
  // The disk becomes a physical drive first, so that it has a metadata area to search at the end.
  kvapi::PhysicalDriveCreateRequest create;
  create.add_nvme_devs(kDataDiskNaa);
  create.add_pd_ids(-1);
  kvapi::PhysicalDriveCreateReply created;
  ASSERT_TRUE(call(&Stub::PhysicalDriveCreate, create, created).ok());
  ASSERT_EQ(created.pds(0).code(), 0) << created.pds(0).error_message();

  // Capturing starts before the edit, so the log of both the edit and the describe is searched.
  LogCapture log;
  ASSERT_TRUE(edit_sed(kDataDiskNaa, {{0, key}}).ok());
  kvapi::ConfigDescribeReply described;
  ASSERT_TRUE(describe(kvapi::CT_SED, described).ok());
  EXPECT_EQ(described.DebugString().find(key), std::string::npos);
  EXPECT_EQ(log.dump().find(key), std::string::npos);
  // Without this, the searches would also pass if the key had simply been dropped.
  EXPECT_EQ(sed_key(kDataDiskNaa, 0), key) << "the store still gives it back to the service";

  EXPECT_EQ(file_bytes(sysroot_.c("Program Files/Morvane/conf/kalvo.conf")).find(key), std::string::npos);
  std::uint64_t at = 0;
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    at = meta_area_offset(pds().at(kDataDiskNaa)->data_sectors());
  }
  const std::string metadata = file_bytes(machine::image_path("sdb.img"), at);
  // A search in an empty string finds nothing, so an unreadable image or a wrong offset would
  // otherwise pass as a key that is absent.
  ASSERT_FALSE(metadata.empty());
  EXPECT_EQ(metadata.find(key), std::string::npos);
}

}  // namespace
}  // namespace kalvo

// VirtualDriveEdit and the virtual-drive lists through gRPC, on drives big
// enough for a 1 GiB cache drive.
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "device/kernel_records.h"
#include "drives/drive_group.h"
#include "drives/kalvo_config.h"
#include "log_capture.h"
#include "machine/faults.h"
#include "service/testing/storage_harness.h"
#include "win/storage.h"

namespace kalvo {
namespace {

using kalvo::testing::LogCapture;
using Code = grpc::StatusCode;

// DG0 (RAID1 of PDs 0, 1): VD0 the drive to edit, VD1 a small drive.
// DG1 (RAID1 of PDs 2, 3): VD0 the would-be cache drive, over 1 GiB.
class VirtualDriveEditTest : public kalvo::testing::StorageHarness {
 protected:
  // Four drives of 1.25 GiB each. A RAID1 pair offers the room of one drive, so the extra 256 MiB
  // keeps DG1's drive above 1 GiB after whatever the group needs for itself.
  VirtualDriveEditTest() : StorageHarness(4, (1ull << 30) + (256ull << 20)) {}

  void SetUp() override {
    StorageHarness::SetUp();
    ASSERT_EQ(must_create_dg(kvapi::DGM_RAID1, {0, 1}), 0);
    ASSERT_EQ(must_create_dg(kvapi::DGM_RAID1, {2, 3}), 1);
    ASSERT_TRUE(create_vd(0, 1 << 20).ok());
    ASSERT_TRUE(create_vd(0, 1 << 20).ok());
    ASSERT_TRUE(create_vd(1, 0, nullptr, true).ok());
    std::lock_guard<std::mutex> lock(service_mutex());
    // These point at the drives inside the groups. One test adds another drive to DG0 and goes on
    // using them, so the container must keep its elements in place.
    user_ = &dgs().at(0)->vds.at(0);
    small_ = &dgs().at(0)->vds.at(1);
    cache_ = &dgs().at(1)->vds.at(0);
    // At 4096 bytes a block this asks for at least 262,144 blocks. With fewer, the size check
    // would refuse the cache drive and hide the checks after it.
    ASSERT_GE(cache_->block_count * 4096, 1ull << 30);
    for (VirtualDrive* vd : {user_, small_, cache_}) ASSERT_TRUE(vd->started);
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(service_mutex());
      // Links made by link() have no set-up cache behind them, so they are cut by hand before the
      // harness takes the drives down. The lock ends with the block, ahead of the harness's own
      // teardown.
      for (VirtualDrive* vd : {user_, small_, cache_}) vd->cache_vd = vd->cached_vd = nullptr;
      cache_users().clear();
      vd_caches().clear();
    }
    StorageHarness::TearDown();
  }

  // The request goes through the stub to the real handler, which needs the service mutex. A caller
  // that still holds that mutex would wait forever.
  grpc::Status edit(int dg_id, int vd_id, const std::string& attr, const std::string& value, bool force = false) {
    kvapi::VirtualDriveEditRequest request;
    request.set_dg_id(dg_id);
    request.set_vd_id(vd_id);
    request.set_attr(attr);
    request.set_value(value);
    request.set_force(force);
    kvapi::VirtualDriveEditReply reply;
    return call(&Stub::VirtualDriveEdit, request, reply);
  }
  // Links `user` to `cache` as an attach would, stored too.
  void link(VirtualDrive* user, VirtualDrive* cache) {
    // Writes the same four links as the handler but never calls setup_stripe_cache, so no mapper
    // device exists. The caller holds the service mutex, and update_vd comes last so that it
    // records the new link.
    user->cache_vd = cache;
    cache->cached_vd = user;
    cache_users()[vd_key(cache->dg_id, cache->vd_id)] = user;
    vd_caches()[vd_key(user->dg_id, user->vd_id)] = cache;
    config_->update_vd(*user);
  }

  VirtualDrive* user_ = nullptr;
  VirtualDrive* small_ = nullptr;
  VirtualDrive* cache_ = nullptr;
};

// The first two rows carry an unknown attribute as well as an unknown id, so NOT_FOUND shows that
// the lookup wins. The last two differ in the attribute's case alone, and only the lower-case one
// gets as far as the detach.
TEST_F(VirtualDriveEditTest, LookupsComeBeforeTheAttribute) {
  struct Case {
    int dg_id, vd_id;
    const char* attr;
    const char* value;
    Code code;
    std::string text;
    // The log line with its prefix; the status text above has none, and the prefix differs between
    // the refusals.
    std::string logged;
  };
  const Case cases[] = {
      {2, 0, "foo", "x", Code::NOT_FOUND, "DG2 not found", "EditVD: DG2 not found"},
      {0, 5, "foo", "x", Code::NOT_FOUND, "DG0/VD5 not found", "EditVD: DG0/VD5 not found"},
      {0, 0, "StripeCache", "none", Code::INVALID_ARGUMENT, "Unknown VD attribute StripeCache",
       "Edit VD: Unknown VD attribute StripeCache"},
      {0, 0, "stripecache", "none", Code::NOT_FOUND, "No stripe cache configured",
       "EditVD: No stripe cache configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    const grpc::Status status = edit(c.dg_id, c.vd_id, c.attr, c.value);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.text);
    EXPECT_TRUE(log.contains(c.logged)) << log.dump();
  }
}

// The attach checks in their order: each row sets up the one fault it shows
// (undone afterwards), so every earlier check passes.
TEST_F(VirtualDriveEditTest, AttachRefusalsInOrder) {
  std::string user_path, small_path, cache_path;
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    user_path = user_->get_disk_path();
    small_path = small_->get_disk_path();
    cache_path = cache_->get_disk_path();
  }
  // The last row rests on this: a path of this form has no "/dev/kvd" in it, so with no fault set
  // it passes every other check and is refused by the final one.
  ASSERT_EQ(cache_path.rfind("\\\\.\\PHYSICALDRIVE", 0), 0u) << cache_path;
  struct Row {
    std::string value;
    std::function<void(bool)> fault;  // true: set up, false: undo
    std::string text;
  };
  // The state is set on the group, and the refusal shows it through the drive. The undo writes
  // OPTIMAL, which is right only for a group that was optimal before.
  const auto dg_state = [this](int dg_id, kvapi::DriveGroupState state) {
    return [this, dg_id, state](bool on) {
      dgs().at(dg_id)->state = on ? state : kvapi::DGS_OPTIMAL;
    };
  };
  // The fault is tied to the cache drive's path, so the same call on another disk does not meet
  // it. The undo clears the faults even if the call was never made.
  const auto fail_once = [&cache_path](std::string call, std::uint32_t error) {
    return [&cache_path, call, error](bool on) {
      if (on) machine::add_fault({call, cache_path, "fail", error, 1, 0});
      else machine::clear_faults();
    };
  };
  // Two rows share this ending: the edited drive is named by its ids, the would-be cache drive by
  // its path.
  const std::string exported = " can not configure stripe-cache that is already exported.";
  const Row rows[] = {
      {cache_path, dg_state(0, kvapi::DGS_OFFLINE), "DG0/VD0 not in active state: offline"},
      {cache_path, [this](bool on) { user_->cache_vd = on ? small_ : nullptr; },
       "DG0/VD0 has configured stripe-cache already"},
      {cache_path, [this](bool on) { user_->exported = on; }, "DG0/VD0" + exported},
      {cache_path, [this](bool on) { cache_->exported = on; }, cache_path + exported},
      {user_path, [](bool) {}, "Cannot add self as the stripe cache"},
      {"None", [](bool) {}, "Failed to find the corresponding VD of None"},
      {cache_path, [this](bool on) { cache_->cached_vd = on ? small_ : nullptr; },
       cache_path + " has already been set as the strip-cache for DG0/VD1"},
      {cache_path, dg_state(1, kvapi::DGS_OFFLINE), "DG1/VD0 is not in active state: offline"},
      // The size query names the system's own error, whatever it is.
      {cache_path, fail_once("CreateFileA", win::ERROR_FILE_NOT_FOUND),
       "Failed to open " + cache_path + ": The system cannot find the file specified."},
      {cache_path, fail_once(fmt::format("DeviceIoControl:0x{:05X}", win::IOCTL_DISK_GET_LENGTH_INFO),
                             win::ERROR_IO_DEVICE),
       "Failed to open " + cache_path + ": The request could not be performed because of an I/O device error."},
      {small_path, [](bool) {}, "sripe cache cannot be smaller than 1 GiB"},
      {cache_path, [](bool) {}, cache_path + " is not a KALVO virtual drive"},
  };
  // Taken before the first row and compared after the last, so a refusal that stored anything
  // would show.
  const std::string conf = config_file();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    {
      // The mutex is held only while a fault is set or undone, and is free during the edit, whose
      // handler needs it.
      std::lock_guard<std::mutex> lock(service_mutex());
      r.fault(true);
    }
    LogCapture log;
    // The edited drive is DG0/VD0 in every row; only the value and the fault change.
    const grpc::Status status = edit(0, 0, "stripecache", r.value);
    {
      std::lock_guard<std::mutex> lock(service_mutex());
      r.fault(false);
    }
    EXPECT_EQ(status.error_code(), Code::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), r.text);
    // Searched without a prefix, since the rows are logged under both spellings.
    EXPECT_TRUE(log.contains(r.text)) << log.dump();
  }
  EXPECT_EQ(config_file(), conf);
  std::lock_guard<std::mutex> lock(service_mutex());
  // The row that faked a configured cache has been undone by now, so a link found here would come
  // from a refused attach.
  EXPECT_EQ(user_->cache_vd, nullptr);
  EXPECT_TRUE(cache_users().empty());
  EXPECT_TRUE(vd_caches().empty());
}

// Takes the forced branch, which starts no flush; the links come from link(), with no cache really
// set up.
TEST_F(VirtualDriveEditTest, AForcedDetachClearsBothMapsAndTheStoredLink) {
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    link(user_, cache_);
    // Makes sure the link was recorded at first. Without this, the -1 at the end could be a value
    // that never changed.
    ASSERT_EQ(config_->record().dg_map().at(0).virtual_drives_map().at(0).cache_dg_vd_id(), vd_key(1, 0));
  }
  ASSERT_TRUE(edit(0, 0, "stripecache", "none", true).ok());
  std::lock_guard<std::mutex> lock(service_mutex());
  EXPECT_EQ(user_->cache_vd, nullptr);
  EXPECT_EQ(cache_->cached_vd, nullptr);
  EXPECT_TRUE(cache_users().empty());
  EXPECT_TRUE(vd_caches().empty());
  // A drive without a cache drive is recorded with -1.
  EXPECT_EQ(config_->record().dg_map().at(0).virtual_drives_map().at(0).cache_dg_vd_id(), -1);
}

// What the lists show of linked, plain and unstarted drives.
TEST_F(VirtualDriveEditTest, ListsShowCacheStatesAndPaths) {
  // The driver's create request fails, yet create_vd still answers OK. That leaves a drive which
  // exists in its group but has no disk.
  machine::add_fault({fmt::format("DeviceIoControl:0x{:05X}", IOCTL_VD_CREATE), "", "fail", 31, 1, 0});
  ASSERT_TRUE(create_vd(0, 1 << 20).ok());  // DG0/VD2, not started
  std::string small_path;
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    link(user_, cache_);
    // Only DG1 is degraded. DG0/VD0 must show it through its cache drive, while the other drives
    // of DG0 stay optimal.
    dgs().at(1)->state = kvapi::DGS_DEGRADED;
    small_path = small_->get_disk_path();
  }
  // Two empty lists select everything: three drives in DG0 and one in DG1.
  const auto reply = list_vds({}, {});
  EXPECT_EQ(reply.failed_vd_ids_size(), 0);
  ASSERT_EQ(reply.virtual_drives_size(), 4);
  struct Shown {
    int dg_id, vd_id;
    kvapi::DriveGroupState state;
    std::string dev_path;
  };
  const Shown shown[] = {
      {0, 0, kvapi::DGS_DEGRADED, ""},  // its cache's state; no mapper device set up
      {0, 1, kvapi::DGS_OPTIMAL, small_path},
      {0, 2, kvapi::DGS_OPTIMAL, ""},
      {1, 0, kvapi::DGS_DEGRADED, "= Stripe Cache ="},
  };
  // The expected rows rely on the reply's order, by group and then by drive id.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto& vd = reply.virtual_drives(i);
    EXPECT_EQ(vd.dg_id(), shown[i].dg_id);
    EXPECT_EQ(vd.vd_id(), shown[i].vd_id);
    EXPECT_EQ(vd.state(), shown[i].state);
    EXPECT_EQ(vd.dev_path(), shown[i].dev_path);
    EXPECT_FALSE(vd.exported());
  }
  {
    std::lock_guard<std::mutex> lock(service_mutex());
    dgs().at(1)->state = kvapi::DGS_OPTIMAL;
  }
  // Selections by group and by drive id, and ids that match nothing.
  EXPECT_EQ(list_vds({1}, {}).virtual_drives_size(), 1);
  // A drive id without a group matches in every group: DG0/VD0 and DG1/VD0.
  EXPECT_EQ(list_vds({}, {0}).virtual_drives_size(), 2);
  // The repeated group counts once, so the result is VD1 and VD2 of DG0 and not four entries.
  EXPECT_EQ(list_vds({0, 0}, {2, 1}).virtual_drives_size(), 2);
  // The all flag overrides both lists, even though neither id exists.
  EXPECT_EQ(list_vds({3}, {7}, true).virtual_drives_size(), 4);
  // A list that names only unknown groups selects nothing. It must not be mistaken for an empty
  // list, which selects all.
  EXPECT_EQ(list_vds({3}, {}).virtual_drives_size(), 0);

  kvapi::VirtualDriveListIDRequest ids_request;
  ids_request.set_dg_id(0);
  kvapi::VirtualDriveListIDReply ids;
  ASSERT_TRUE(call(&Stub::VirtualDriveListID, ids_request, ids).ok());
  EXPECT_EQ(ids.vd_ids_size(), 3);
  ids_request.set_dg_id(3);
  kvapi::VirtualDriveListIDReply none;
  // An unknown group gets OK and an empty list here, unlike VirtualDriveDescribe, which answers
  // NOT_FOUND for an unknown drive.
  ASSERT_TRUE(call(&Stub::VirtualDriveListID, ids_request, none).ok());
  EXPECT_EQ(none.vd_ids_size(), 0);

  kvapi::VirtualDriveDescribeRequest describe;
  describe.set_dg_id(0);
  // The drive that never started: it is still described in full, with an empty path in place of
  // the "N/A" placeholder.
  describe.set_vd_id(2);
  kvapi::VirtualDriveDescribeReply described;
  ASSERT_TRUE(call(&Stub::VirtualDriveDescribe, describe, described).ok());
  EXPECT_EQ(described.virtual_drive().dev_path(), "");
  EXPECT_EQ(described.virtual_drive().model(), "SER0001");
  EXPECT_EQ(described.virtual_drive().nqn().rfind(kVdNqnPrefix, 0), 0u);
  describe.set_vd_id(6);
  LogCapture log;
  const grpc::Status missing = call(&Stub::VirtualDriveDescribe, describe, described);
  EXPECT_EQ(missing.error_code(), Code::NOT_FOUND);
  EXPECT_EQ(missing.error_message(), "DG0/VD6 not found");
  // The level is checked as well: a failed lookup is logged as a warning, not as an error.
  EXPECT_TRUE(log.contains(spdlog::level::warn, "VirtualDriveDescribe: DG0/VD6 not found"));
}

}  // namespace
}  // namespace kalvo

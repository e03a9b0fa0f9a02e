// A request killed at any instant leaves every drive usable after the
// restart: each one a good free drive, a member of a stored group, or a free
// NVMe drive the tool offers, and every drive that is a physical drive holds
// both its metadata copies whole, of the stored configuration. Each case holds
// the request inside one of its windows (a drive's write, a rename of
// kalvo.conf), kills the service there with SIGKILL and starts it again.
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kalvoapi/kalvoapi.pb.h"
#include "kalvoapi/meta_header.h"
#include "e2e_harness.h"

namespace kalvo::e2e {
namespace {

using nlohmann::json;

constexpr std::uint64_t kKillDriveBytes = 128ull << 20;

class RequestKillTest : public E2eTest {
 protected:
  RequestKillTest() : E2eTest(4, "128M") {}

  // What is wrong with one copy (main or spare) on the image of NVMe drive
  // `nqn`, as the restore command reads it: empty when it is whole and of
  // the stored configuration.
  std::string copy_fault(const std::string& image, bool spare, const kvapi::KalvoConfig& stored) {
    const auto& header_area = kMetadataAreas[spare ? kMetaSpareHeaderArea : kMetaHeaderArea];
    const auto& config_area = kMetadataAreas[spare ? kMetaSpareConfigArea : kMetaConfigArea];
    const std::uint64_t area = meta_area_offset_from_end(kKillDriveBytes);
    auto read = [&](std::uint64_t offset, std::size_t length) {
      std::string bytes(length, '\0');
      std::ifstream in(image, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(offset));
      in.read(bytes.data(), static_cast<std::streamsize>(length));
      return bytes;
    };
    const std::string raw = read(area + header_area.offset, kMetaHeaderSize);
    const KalvoMetaHeader header = decode_meta_header(
        std::span<const std::uint8_t, kMetaHeaderSize>(reinterpret_cast<const std::uint8_t*>(raw.data()), kMetaHeaderSize));
    if (!meta_magic_matches(header)) return "no header";
    if (compute_header_crc(header) != header.HeaderCrc) return "header checksum";
    if (header.UuidLow != stored.uuid_low() || header.UuidHigh != stored.uuid_high()) return "another configuration";
    if (header.KalvoConfSize > config_area.max_size) return "copy too large";
    const std::string copy = read(area + config_area.offset, header.KalvoConfSize);
    if (meta_crc32(copy) != header.KalvoConfCrc) return "copy checksum";
    kvapi::KalvoConfig parsed;
    if (!parsed.ParseFromString(copy)) return "copy does not parse";
    return {};
  }

  // After the restart: every physical drive good free or a member of a
  // stored group (online or rebuilding), with both copies whole; every NVMe
  // drive of the machine a physical drive or offered free. `pulled` drives
  // are gone from the machine: a member of them shows missing.
  void expect_every_drive_usable(int pulled = 0) {
    kvapi::KalvoConfig stored;
    ASSERT_TRUE(stored.ParseFromString(testing::TempSysroot::read(conf_path()))) << "kalvo.conf does not parse";
    const json pds = ctl_json({"list", "pd"})["Result"];
    std::set<std::string> taken;
    int missing = 0;
    for (const json& row : pds) {
      const int id = row["PdId"];
      const std::string state = row["State"];
      SCOPED_TRACE(fmt::format("PD{} ({})", id, state));
      if (state == "MISSING") {
        EXPECT_LE(++missing, pulled) << "missing, but not pulled";
        continue;
      }
      // The pd list names a free drive's group "N/A".
      if (row["DgId"] == "N/A") {
        EXPECT_EQ(state, "UNCONFIGURED_GOOD");
      } else {
        EXPECT_TRUE(state == "ONLINE" || state == "REBUILD");
        EXPECT_FALSE(dg(std::stoi(row["DgId"].get<std::string>())).is_null())
            << "a member of a group the service does not have";
      }
      const machine::NvmeController c = controller_of(id);
      const std::string image = machine::image_path(c.namespaces.at(0).image).string();
      EXPECT_EQ(copy_fault(image, false, stored), "") << "main copy";
      EXPECT_EQ(copy_fault(image, true, stored), "") << "spare copy";
      taken.insert(machine::controller_nqn(c));
    }
    const std::vector<std::string> offered = free_nvme_nqns();
    taken.insert(offered.begin(), offered.end());
    EXPECT_EQ(taken.size() + static_cast<std::size_t>(pulled), machine::load_machine().nvme.size())
        << "a drive neither a PD nor offered";
  }

  // Holds the `n`th internal write (from 1) of the drive of kernel instance
  // `instance` that comes after this call.
  void hold_write(int instance, int n) {
    const std::string match = fmt::format("instance {} write", instance);
    if (n > 1)
      sim({"fault", "add", "internal_io", "--match", match, "--mode", "delay", "--delay-ms", "0", "--count",
           std::to_string(n - 1)});
    hold_call("internal_io", match);
  }

  // Runs `args` beside the test, waits until `call` matching `match` is held,
  // kills the service there and starts it again with no fault left.
  void kill_while_held(const std::vector<std::string>& args, const std::string& call, const std::string& match) {
    auto answer = std::async(std::launch::async, [&] { return ctl(args); });
    wait_until_held(call, match);
    kill_service();
    answer.get();
    sim({"fault", "clear"});
    start_service();
  }
};

// A new redundant group's members are deallocated whole and their copies put
// back; the service is killed while the first member's put-back is held
// (both of its copies gone by then). After the restart every member is a
// good free drive with its copies again, and the group can be made.
struct KilledGroup {
  const char* mode;
  int members;
};

class DgCreateKillTest : public RequestKillTest, public ::testing::WithParamInterface<KilledGroup> {};

TEST_P(DgCreateKillTest, AKillWhileAMembersCopiesAreGoneLeavesItAGoodFreeDrive) {
  const KilledGroup group = GetParam();
  start_service();
  create_pds(group.members);
  const std::vector<std::string> create = {"create", "drive_group", group.mode,
                                           fmt::format("0-{}", group.members - 1), "-q"};
  // The partition-table wipe writes twice; the put-back's first write is the third.
  hold_write(0, 3);
  kill_while_held(create, "internal_io", "instance 0 write");
  expect_every_drive_usable();
  EXPECT_EQ(ctl_json({"list", "pd"})["Result"].size(), static_cast<std::size_t>(group.members));
  EXPECT_TRUE(ctl_json({"list", "drive_group"})["Result"].empty());
  ctl_ok(create);
  expect_every_drive_usable();
}

INSTANTIATE_TEST_SUITE_P(RedundantModes, DgCreateKillTest,
                         ::testing::Values(KilledGroup{"RAID1", 2}, KilledGroup{"RAID5", 3}, KilledGroup{"RAID10", 4}),
                         [](const ::testing::TestParamInfo<KilledGroup>& info) { return std::string(info.param.mode); });

// A drive created while the service is killed between the save of kalvo.conf
// and the drive's own copy: the configuration names it, the drive holds no
// copy. It comes back a good free drive that holds its copies, alone and as
// one of three drives created in one request.
TEST_F(RequestKillTest, APdCreateKilledBeforeItsCopyLeavesAGoodFreeDrive) {
  start_service();
  const std::vector<std::string> nqns = free_nvme_nqns();
  // One drive: its first write is its copy, after kalvo.conf was renamed.
  hold_write(0, 1);
  kill_while_held({"create", "pd", "-q", nqns.at(0)}, "internal_io", "instance 0 write");
  expect_every_drive_usable();
  ASSERT_EQ(ctl_json({"list", "pd"})["Result"].size(), 1u);

  // Three drives: each one's save writes the copies of those made so far;
  // the second drive's first copy is held.
  const std::vector<std::string> more = free_nvme_nqns();
  ASSERT_GE(more.size(), 3u);
  hold_write(2, 1);
  kill_while_held({"create", "pd", "-q", more[0], more[1], more[2]}, "internal_io", "instance 2 write");
  expect_every_drive_usable();
}

// A deletion is killed while the deleted drive's wipe is held, and again
// while the save of kalvo.conf is: each time the drive comes back either a
// good free drive with its copies, or no drive of the service that holds no
// copy of its configuration any more.
TEST_F(RequestKillTest, APdDeleteKilledAtAnyStepLeavesNoDriveWithStrayCopies) {
  start_service();
  // One at a time, so that PD1 is kernel instance 1.
  for (int i = 0; i < 2; ++i) ctl_ok({"create", "pd", "-q", free_nvme_nqns().at(0)});
  const machine::NvmeController deleted = controller_of(1);
  auto expect_no_stray_copy = [&] {
    kvapi::KalvoConfig stored;
    ASSERT_TRUE(stored.ParseFromString(testing::TempSysroot::read(conf_path())));
    if (!pd(1).is_null()) return;  // a PD still, checked as every PD is
    const std::string image = machine::image_path(deleted.namespaces.at(0).image).string();
    EXPECT_NE(copy_fault(image, false, stored), "") << "a whole main copy on a drive that is no PD";
    EXPECT_NE(copy_fault(image, true, stored), "") << "a whole spare copy on a drive that is no PD";
  };
  SCOPED_TRACE("killed in the wipe");
  hold_write(1, 1);
  kill_while_held({"delete", "pd", "1"}, "internal_io", "instance 1 write");
  expect_every_drive_usable();
  expect_no_stray_copy();
  if (!pd(1).is_null()) {
    SCOPED_TRACE("killed in the save");
    hold_call("MoveFileExA", "kalvo.conf");
    kill_while_held({"delete", "pd", "1"}, "MoveFileExA", "kalvo.conf");
    expect_every_drive_usable();
    expect_no_stray_copy();
  }
}

// A replacement of a pulled member is one stored change. The service is
// killed while the first rename of kalvo.conf the replacement makes is held,
// and again while the second is: each time the next start serves the group,
// and every drive is a usable one (the old member missing until the change
// is stored, the new drive free or its rebuilding member).
TEST_F(RequestKillTest, APdReplaceKilledAtEachSaveLeavesAGroupEveryStartServes) {
  start_service();
  create_pds(2);
  ctl_ok({"create", "drive_group", "RAID1", "0-1", "-q"});
  ctl_ok({"create", "virtual_drive", "0", "4MB"});
  wait_until_groups_settle();
  sim({"remove-nvme", controller_of(1).bdf, "--wait", "30"});
  wait_for("PD1 missing", [&] { return pd(1)["State"] == "MISSING"; });
  const std::string replacement = free_nvme_nqns().at(0);
  for (const int passed : {0, 1}) {
    SCOPED_TRACE(fmt::format("killed at rename {}", passed + 1));
    if (passed > 0)
      sim({"fault", "add", "MoveFileExA", "--match", "kalvo.conf", "--mode", "fail", "--error", "0", "--count",
           std::to_string(passed)});
    hold_call("MoveFileExA", "kalvo.conf");
    kill_while_held({"replace", "physical_drive", "1", replacement}, "MoveFileExA", "kalvo.conf");
    ASSERT_TRUE(service_ready()) << "the start after the kill did not serve";
    const json group = dg(0);
    ASSERT_FALSE(group.is_null());
    EXPECT_NE(group["State"], "OFFLINE");
    EXPECT_NE(group["State"], "FAILED");
    expect_every_drive_usable(1);
  }
  // The second kill came after the change was stored: the new drive is the member.
  EXPECT_EQ(pd(1)["Guid"], replacement);
}

}  // namespace
}  // namespace kalvo::e2e

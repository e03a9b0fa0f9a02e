// `restore config` as an administrator meets it after a loss: it restores the
// configuration the drives really carry, never one planted in a virtual
// drive's data; it speaks at once after a forced end, whatever virtual drives
// the killed run left; and it does not pick one of several configurations on
// its own. A start without the configuration file says that the drives carry
// one.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e_harness.h"
#include "kalvoapi/kalvoapi.pb.h"
#include "machine/machine.h"
#include "sysroot.h"

namespace kalvo::e2e {
namespace {

using nlohmann::json;

constexpr std::uint64_t kMiB = 1ull << 20;

std::string read_image(const std::filesystem::path& image, std::uint64_t offset, std::uint64_t length) {
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(length, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(length));
  return bytes;
}

class RestoreScanTest : public E2eTest {
 protected:
  explicit RestoreScanTest(int nvme = 2, std::string size = "256M") : E2eTest(nvme, std::move(size)) {}

  kvapi::KalvoConfig stored_config() {
    kvapi::KalvoConfig config;
    EXPECT_TRUE(config.ParseFromString(testing::TempSysroot::read(conf_path()))) << "kalvo.conf does not parse";
    return config;
  }
};

// Two drives restricted to a little less than their disks (190 MiB of a
// 192 MiB data area): their metadata areas reach into the place every reader
// looks and no locator names them. PD0's first copy, saved right after it was
// made, is written into the RAID 1 group's virtual drive where it lands in
// the window before the end area. The restore takes the copy the last save
// wrote, with the group, and the start from it serves the group; a clean
// image gives the same.
class PlantedCopyTest : public RestoreScanTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PlantedCopyTest, RestoreTakesTheRealCopyNotOnePlantedInAVirtualDrive) {
  const bool planted = GetParam();
  start_service();
  const std::vector<std::string> nqns = free_nvme_nqns();
  ASSERT_EQ(nqns.size(), 2u);
  ctl_ok({"create", "pd", nqns[0], nqns[1], "--size", "190MiB", "-q"});
  const machine::NvmeController pd0 = controller_of(0);
  const std::string early_copy = read_image(machine::image_path(pd0.namespaces.at(0).image), 190 * kMiB, 64 * 1024);
  ASSERT_EQ(early_copy.substr(0, 15), "KalvoTech Magic");
  ctl_ok({"create", "dg", "RAID1", "0", "1", "-q"});
  ctl_ok({"create", "vd", "0", "198MB"});
  wait_until_groups_settle();
  if (planted) disk_write(disk_of_vd(0, 0), 188 * kMiB, early_copy);
  const json before = all_lists();
  stop_service();
  const kvapi::KalvoConfig saved = stored_config();
  ASSERT_EQ(saved.dg_map_size(), 1);
  std::filesystem::remove(conf_path());

  const ProgramResult restore = ctl({"restore", "config", "-a"});
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  const kvapi::KalvoConfig restored = stored_config();
  EXPECT_EQ(restored.config_epoch(), saved.config_epoch()) << restore.out << restore.err;
  EXPECT_EQ(restored.dg_map_size(), 1) << restore.out;

  start_service();
  const json after = all_lists();
  EXPECT_EQ(after["drive_group"], before["drive_group"]);
  EXPECT_EQ(after["virtual_drive"], before["virtual_drive"]);
}

INSTANTIATE_TEST_SUITE_P(Image, PlantedCopyTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Planted" : "Clean");
                         });

// After a forced end the kernel driver still presents the killed run's
// virtual drives, whose reads no engine answers any more. The restore judges
// each disk at once: it leaves the product's own virtual drives unread, and
// once the drives were handed back no group has a member, so a read of such a
// disk fails at once instead of waiting for its command's deadline.
class KilledRunTest : public RestoreScanTest {
 protected:
  KilledRunTest() : RestoreScanTest(2, "1G") {}
};

TEST_F(KilledRunTest, AfterAForcedEndRestoreSpeaksAtOnceAndReadsNoVirtualDrive) {
  start_service();
  create_pds(2);
  ctl_ok({"create", "dg", "RAID1", "0", "1", "-f", "-q"});
  // Each large enough to hold a metadata area where a reader would look.
  for (int i = 0; i < 8; ++i) ctl_ok({"create", "vd", "0", "100MB"});
  wait_until_groups_settle();
  const std::string vd_disk = disk_of_vd(0, 7);
  kill_service();
  std::filesystem::remove(conf_path());

  const auto started = std::chrono::steady_clock::now();
  const ProgramResult restore = ctl({"restore", "config", "-a"});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(restore.status, 0) << restore.out << restore.err;
  // One read of a virtual drive alone waited 30 s for its completion.
  EXPECT_LT(took, std::chrono::seconds(20)) << restore.out << restore.err;
  std::size_t skipped = 0;
  for (std::size_t at = 0; (at = restore.err.find(": a virtual drive of this product holds no metadata area\n", at)) !=
                           std::string::npos;
       ++at)
    ++skipped;
  EXPECT_EQ(skipped, 8u) << restore.err;
  const kvapi::KalvoConfig restored = stored_config();
  EXPECT_EQ(restored.dg_map_size(), 1);

  const auto read_started = std::chrono::steady_clock::now();
  const ProgramResult read = sim({"disk-read", vd_disk, "0", "4096"}, true);
  EXPECT_NE(read.status, 0) << "no member serves the group any more";
  EXPECT_LT(std::chrono::steady_clock::now() - read_started, std::chrono::seconds(20));
}

std::string uuid_text(const kvapi::KalvoConfig& config) {
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    const std::uint64_t half = i < 8 ? config.uuid_low() : config.uuid_high();
    out += fmt::format("{:02x}", static_cast<std::uint8_t>(half >> (8 * (i % 8))));
  }
  return out;
}

// kalvo.conf lost and the service started without it: the start says that
// the drives carry the lost configuration, and `create pd` on one of its
// members says what the drive carried. The restore then finds copies of two
// configurations, the lost one and the new one that drive took since, and
// does not take the newest on its own; told which, it restores the lost one.
TEST_F(RestoreScanTest, AStartWithoutItsFileSaysSoAndRestoreChoosesNoConfigurationAlone) {
  start_service();
  create_pds(2);
  ctl_ok({"create", "dg", "RAID1", "0", "1", "-f", "-q"});
  ctl_ok({"create", "vd", "0", "16MB"});
  wait_until_groups_settle();
  stop_service();
  const std::string lost = uuid_text(stored_config());
  std::filesystem::remove(conf_path());

  start_service();
  const ProgramResult events = list_all_events();
  EXPECT_NE(events.out.find("2 drives carry copies of configuration " + lost), std::string::npos) << events.out;
  EXPECT_NE(events.out.find("kalvoctl restore config"), std::string::npos) << events.out;
  const std::vector<std::string> free = free_nvme_nqns();
  ASSERT_EQ(free.size(), 2u) << "the lost group's members are free drives now";
  const ProgramResult created = ctl_ok({"create", "pd", free[0]});
  EXPECT_NE(created.err.find("carried a copy of configuration " + lost), std::string::npos) << created.err;
  stop_service();
  const std::string made = uuid_text(stored_config());
  ASSERT_NE(made, lost);

  const ProgramResult automatic = ctl({"restore", "config", "-a"});
  EXPECT_EQ(automatic.status, 9) << automatic.out << automatic.err;
  EXPECT_NE(automatic.out.find("The drives carry copies of 2 configurations:"), std::string::npos) << automatic.out;
  EXPECT_NE(automatic.out.find("UUID " + lost + ": "), std::string::npos) << automatic.out;
  EXPECT_NE(automatic.out.find("Drive groups: DG0 RAID1 with 1 virtual drive;"), std::string::npos) << automatic.out;
  EXPECT_NE(automatic.out.find("UUID " + made + ": "), std::string::npos) << automatic.out;
  EXPECT_EQ(uuid_text(stored_config()), made) << "nothing was restored";

  const ProgramResult told = ctl({"restore", "config", "-a", "--uuid", lost});
  ASSERT_EQ(told.status, 0) << told.out << told.err;
  const kvapi::KalvoConfig restored = stored_config();
  EXPECT_EQ(uuid_text(restored), lost);
  EXPECT_EQ(restored.dg_map_size(), 1);

  start_service();
  EXPECT_EQ(ctl_json({"list", "dg"})["Result"].size(), 1u);
  EXPECT_EQ(ctl_json({"list", "vd"})["Result"].size(), 1u);
}

}  // namespace
}  // namespace kalvo::e2e

// restore config on a simulated machine: controllers on the product driver
// are moved back, their namespaces scanned through the disk paths, and the
// newest copy written.
#include "internal/subcmd/restore/restore_config.h"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include "internal/subcmd/restore/testing/meta_image.h"
#include "machine/commands.h"
#include "machine/machine.h"
#include "machine/state.h"
#include "sysroot.h"

namespace kalvoctl::restore {
namespace {

// 256 MiB, a multiple of 4096, so the header at the end of such a disk lies at 256 - 64 = 192 MiB.
constexpr std::uint64_t kSize = 256ull << 20;

// Every test starts with three drives: 0 and 1 sit on the product driver and hold good copies with
// epochs 10 and 11, while 2 keeps the driver init_machine gave it and holds a copy that fails its
// check. A test may overwrite copies before it calls run().
class RestoreConfigTest : public kalvo::testing::SysrootTest {
 protected:
  void SetUp() override {
    machine_ = kalvo::machine::default_machine(3, kSize);
    kalvo::machine::init_machine(machine_, false);
    kalvo::machine::update_state([&](nlohmann::json& s) {
      // Controller 2 is left out, which is why the first test expects two driver installs and not
      // three.
      for (int i : {0, 1}) s["controllers"][machine_.nvme[i].bdf]["driver"] = "kalvo";
    });
    // Just the directory is made, so a kalvo.conf found in it later was written by the restore.
    std::filesystem::create_directories(sysroot_.c("Program Files/Morvane/conf"));
    for (int i : {0, 1}) {
      configs_[i].set_config_epoch(10 + i);
      configs_[i].set_config_ver(4);
      testing::HeaderFields fields;
      // One second apart, so drive 1 holds the newer of the two good copies.
      fields.timestamp = 1700000000 + i;
      write_copy(i, fields, configs_[i].SerializeAsString());
    }
    testing::HeaderFields broken;
    broken.magic = "KalvoTech Magic";
    // HeaderBytes takes any value from 0 up as given and still computes a matching header CRC
    // around it. The scan therefore accepts the header and fails at the configuration's own CRC.
    broken.conf_crc = 1;
    write_copy(2, broken, configs_[0].SerializeAsString());
  }

  // A copy where the service writes it: at the end of the namespace, or
  // behind a restricted data area of `data_sectors`.
  void write_copy(int controller, const testing::HeaderFields& fields, const std::string& copy,
                  std::uint64_t data_sectors = 0) {
    const auto image = kalvo::machine::image_path(machine_.nvme[controller].namespaces[0].image);
    // The count is in 512-byte sectors and is used as given, so the caller rounds it down to a
    // multiple of 8 first; 0 selects the end of the disk.
    const std::uint64_t at = data_sectors ? data_sectors * 512 : testing::HeaderOffsetFor(kSize);
    testing::WriteAt(image, at, testing::HeaderBytes(fields, copy));
    testing::WriteAt(image, at + 4096, copy);
  }

  // The recorded driver installs, one line for each controller that was moved.
  std::vector<std::string> installs() {
    std::vector<std::string> lines;
    for (const std::string& line : kalvo::machine::recorded_commands())
      if (line.starts_with("DiInstallDevice")) lines.push_back(line);
    return lines;
  }

  // Selects automatically with no UUID and an empty input stream, so no answer can come from a
  // prompt. The output of both streams is kept for the checks that follow.
  Outcome run(bool present) {
    std::istringstream in;
    std::ostringstream out, err;
    Outcome o = RestoreConfig(true, "", [present] { return present; }, in, out, err);
    out_ = out.str();
    err_ = err.str();
    return o;
  }

  kalvo::machine::Machine machine_;
  ::kvapi::KalvoConfig configs_[2];
  std::string out_, err_;
};

TEST_F(RestoreConfigTest, ControllersMoveBackAndTheNewestCopyIsWritten) {
  Outcome o = run(false);
  ASSERT_EQ(o.code, 0u) << o.message << "\n" << out_ << err_;
  EXPECT_EQ(installs().size(), 2u);
  const nlohmann::json state = kalvo::machine::read_state();
  for (int i : {0, 1}) EXPECT_EQ(state["controllers"][machine_.nvme[i].bdf]["driver"], "inbox");
  EXPECT_NE(out_.find("Found the following configs:\n0: "), std::string::npos) << out_;
  // Candidates are numbered in disk order, and 1700000001 on drive 1 beats 1700000000 on drive 0.
  EXPECT_NE(out_.find("Automatically selected 1: "), std::string::npos) << out_;
  // This line can only come from drive 2, the one whose stored CRC was set to 1.
  EXPECT_NE(err_.find(": config CRC mismatch ("), std::string::npos) << err_;
  EXPECT_EQ(kalvo::testing::TempSysroot::read(sysroot_.c("Program Files/Morvane/conf/kalvo.conf")),
            configs_[1].SerializeAsString());
}

// A drive made with a restricted size keeps its metadata area behind that
// size, not at the end of the disk; the copies found elsewhere name the size.
TEST_F(RestoreConfigTest, ADriveOfRestrictedSizeIsReadWhereItsAreaLies) {
  // 250001 / 8 * 8 = 250000, so the area begins at byte 250000 * 512 = 128000000.
  constexpr std::uint64_t kRestricted = 250001;  // sectors; the data area is 250000
  ::kvapi::KalvoConfig config;
  config.set_config_epoch(20);
  config.set_config_ver(4);
  (*config.mutable_pd_map_v3())[0].set_guid(machine_.nvme[0].subnqn);
  auto& restricted = (*config.mutable_pd_map_v3())[2];
  restricted.set_guid(machine_.nvme[2].subnqn);
  restricted.set_restricted_nr_sects(kRestricted);
  testing::HeaderFields fields;
  fields.timestamp = 1700000100;
  // Drive 0's copy sits at the end of its disk, where it is found first, and its entry for drive 2
  // supplies the size that leads the scan to drive 2's area.
  write_copy(0, fields, config.SerializeAsString());
  fields.timestamp = 1700000200;
  // The latest timestamp of the three, so a scan that missed this area would select another
  // candidate.
  write_copy(2, fields, config.SerializeAsString(), kRestricted / 8 * 8);  // the old one at the end stays

  Outcome o = run(false);
  ASSERT_EQ(o.code, 0u) << o.message << "\n" << out_ << err_;
  EXPECT_EQ(err_.find("no config found"), std::string::npos) << err_;
  EXPECT_EQ(err_.find("CRC mismatch"), std::string::npos) << "the broken copy at the end is not reported: " << err_;
  // Index 2 exists only when all three drives gave a candidate.
  EXPECT_NE(out_.find("\n2: Device "), std::string::npos) << out_;
  EXPECT_NE(out_.find("Automatically selected 2: "), std::string::npos) << "the newest copy, in scan order: " << out_;
  ::kvapi::KalvoConfig restored;
  ASSERT_TRUE(restored.ParseFromString(
      kalvo::testing::TempSysroot::read(sysroot_.c("Program Files/Morvane/conf/kalvo.conf"))));
  // Compared as messages because protobuf does not promise a fixed order for serialized map
  // entries, and pd_map_v3 holds two.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(restored, config)) << restored.DebugString();
}

TEST_F(RestoreConfigTest, RefusesBeforeAnyDriverMovesWhileTheServiceIsThere) {
  Outcome o = run(true);
  EXPECT_EQ(o.code, 9u);
  EXPECT_EQ(o.message, kServiceRunning);
  // No install was recorded, which shows that the return came before the driver step.
  EXPECT_TRUE(installs().empty());
  EXPECT_EQ(out_ + err_, "");
  EXPECT_FALSE(std::filesystem::exists(sysroot_.c("Program Files/Morvane/conf/kalvo.conf")));
}

}  // namespace
}  // namespace kalvoctl::restore

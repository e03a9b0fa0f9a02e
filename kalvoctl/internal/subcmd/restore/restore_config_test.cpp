// restore config on a simulated machine: controllers on the product driver
// are moved back, their namespaces scanned through the disk paths, and the
// newest copy written.
#include "internal/subcmd/restore/restore_config.h"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/subcmd/restore/testing/meta_image.h"
#include "machine/commands.h"
#include "machine/machine.h"
#include "machine/state.h"
#include "sysroot.h"

namespace kalvoctl::restore {
namespace {

constexpr std::uint64_t kSize = 256ull << 20;

class RestoreConfigTest : public kalvo::testing::SysrootTest {
 protected:
  void SetUp() override {
    machine_ = kalvo::machine::default_machine(3, kSize);
    kalvo::machine::init_machine(machine_, false);
    kalvo::machine::update_state([&](nlohmann::json& s) {
      for (int i : {0, 1}) s["controllers"][machine_.nvme[i].bdf]["driver"] = "kalvo";
    });
    std::filesystem::create_directories(sysroot_.c("Program Files/Morvane/conf"));
    for (int i : {0, 1}) {
      configs_[i].set_config_epoch(10 + i);
      configs_[i].set_config_ver(4);
      testing::HeaderFields fields;
      fields.timestamp = 1700000000 + i;
      write_copy(i, fields, configs_[i].SerializeAsString());
    }
    testing::HeaderFields broken;
    broken.magic = "KalvoTech Magic";
    broken.conf_crc = 1;
    write_copy(2, broken, configs_[0].SerializeAsString());
  }

  void write_copy(int controller, const testing::HeaderFields& fields, const std::string& copy) {
    const auto image = kalvo::machine::image_path(machine_.nvme[controller].namespaces[0].image);
    const std::uint64_t at = testing::HeaderOffsetFor(kSize);
    testing::WriteAt(image, at, testing::HeaderBytes(fields, copy));
    testing::WriteAt(image, at + 4096, copy);
  }

  std::vector<std::string> installs() {
    std::vector<std::string> lines;
    for (const std::string& line : kalvo::machine::recorded_commands())
      if (line.starts_with("DiInstallDevice")) lines.push_back(line);
    return lines;
  }

  Outcome run(bool present) {
    std::istringstream in;
    std::ostringstream out, err;
    Outcome o = RestoreConfig(true, [present] { return present; }, in, out, err);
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
  EXPECT_NE(out_.find("Automatically selected 1: "), std::string::npos) << out_;
  EXPECT_NE(err_.find(": config CRC mismatch ("), std::string::npos) << err_;
  EXPECT_EQ(kalvo::testing::TempSysroot::read(sysroot_.c("Program Files/Morvane/conf/kalvo.conf")),
            configs_[1].SerializeAsString());
}

TEST_F(RestoreConfigTest, RefusesBeforeAnyDriverMovesWhileTheServiceIsThere) {
  Outcome o = run(true);
  EXPECT_EQ(o.code, 9u);
  EXPECT_EQ(o.message, kServiceRunning);
  EXPECT_TRUE(installs().empty());
  EXPECT_EQ(out_ + err_, "");
  EXPECT_FALSE(std::filesystem::exists(sysroot_.c("Program Files/Morvane/conf/kalvo.conf")));
}

}  // namespace
}  // namespace kalvoctl::restore

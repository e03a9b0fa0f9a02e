// restore config and update mount_dependency run as whole commands on a
// simulated machine, with the service double answering or not.
#include <cerrno>
#include <sstream>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "cmd/root.h"
#include "internal/subcmd/update/mount_dependency.h"
#include "internal/subcmd/restore/testing/meta_image.h"
#include "linux_view.h"
#include "linuxfs/linuxfs.h"
#include "machine/commands.h"
#include "machine/faults.h"
#include "machine/machine.h"
#include "machine/state.h"
#include "sysroot.h"
#include "testing/command_fixture.h"

namespace kalvoctl::cmd {
namespace {

namespace lfs = kalvo::linuxfs;

// How the simulated service looks to the tool: no process, a process that gives no answer, or one
// reached by dialing.
enum class Service { kAbsent, kSilent, kAnswering };

// The process lister reads service_ when the tool calls it, so a test may change the state between
// two runs in the same body.
class ToolCommandTest : public testing::CommandTest {
 protected:
  ToolCommandTest() {
    lister_ = [this](std::vector<kalvo::win::ProcessEntry>& list) {
      list.clear();
      if (service_ == Service::kSilent) list.push_back({1, 0, "kalvo_server.exe"});
      return service_ != Service::kAnswering;  // answering: the list cannot be read, so the tool dials
    };
  }

  std::vector<std::string> Recorded(const std::string& prefix) {
    std::vector<std::string> lines;
    for (const std::string& line : kalvo::machine::recorded_commands())
      if (line.starts_with(prefix)) lines.push_back(line);
    return lines;
  }

  Service service_ = Service::kAbsent;
};

// A machine whose controller is held by the kalvo driver, with a config copy on its disk and a
// conf folder without kalvo.conf, so a file found there after a run came from the restore.
class RestoreCommandTest : public ToolCommandTest {
 protected:
  void SetUp() override {
    machine_ = kalvo::machine::default_machine(1, kSize);
    kalvo::machine::init_machine(machine_, false);
    kalvo::machine::update_state([&](nlohmann::json& s) { s["controllers"][machine_.nvme[0].bdf]["driver"] = "kalvo"; });
    std::filesystem::create_directories(sysroot_.c("Program Files/Morvane/conf"));
    // Gives the copy some content: a message with no field set serializes to an empty string.
    config_.set_config_epoch(3);
    const std::string copy = config_.SerializeAsString();
    const auto image = kalvo::machine::image_path(machine_.nvme[0].namespaces[0].image);
    // The header goes to an offset derived from the disk size, the copy 4096 bytes after it. The
    // header is built from the same bytes as the copy, so change both together.
    const std::uint64_t at = restore::testing::HeaderOffsetFor(kSize);
    restore::testing::WriteAt(image, at, restore::testing::HeaderBytes({}, copy));
    restore::testing::WriteAt(image, at + 4096, copy);
  }

  bool ConfWritten() const { return std::filesystem::exists(sysroot_.c("Program Files/Morvane/conf/kalvo.conf")); }

  // 256 << 20 is 268435456 bytes. The machine and HeaderOffsetFor must be given the same size.
  static constexpr std::uint64_t kSize = 256ull << 20;
  kalvo::machine::Machine machine_;
  ::kvapi::KalvoConfig config_;
};

// The restored file must equal the copy on the disk byte for byte. --auto picks the copy without a
// question, so the run gets no input.
TEST_F(RestoreCommandTest, RestoresTheCopyFromTheMovedControllers) {
  Outcome o = Run({"restore", "config", "--auto"});
  EXPECT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_TRUE(o.err.ends_with("Restore config kalvo.conf successfully.\n")) << o.err;
  EXPECT_EQ(Recorded("DiInstallDevice").size(), 1u);
  EXPECT_EQ(kalvo::testing::TempSysroot::read(sysroot_.c("Program Files/Morvane/conf/kalvo.conf")),
            config_.SerializeAsString());
  EXPECT_EQ(o.out.find("{"), std::string::npos) << "no JSON object in any format";
}

// The silent service is found in the process list, the answering one by the dial; both must stop
// the restore with code 9 before a controller or the config file is touched. The shortened words
// "re", "conf" and "-a" reach the same command.
TEST_F(RestoreCommandTest, RefusesWhileTheServiceRunsAnsweringOrNot) {
  for (Service s : {Service::kSilent, Service::kAnswering}) {
    service_ = s;
    Outcome o = Run({"re", "conf", "-a"});
    EXPECT_EQ(o.code, 9);
    EXPECT_EQ(o.err,
              "Restore config failed: Please stop the kalvo service before restoring the config, and restart the "
              "kalvo service after restored the config.\n");
  }
  EXPECT_TRUE(Recorded("DiInstallDevice").empty());
  EXPECT_FALSE(ConfWritten());
}

// The argument check fails before the run step, so the machine is still untouched for the second
// run. That one has no --auto and reads its answers from the input: "0", then an empty line.
TEST_F(RestoreCommandTest, AnArgumentIsASyntaxErrorAndTouchesNothing) {
  Outcome o = Run({"restore", "config", "x"});
  EXPECT_EQ(o.code, 3);
  EXPECT_TRUE(o.err.starts_with("Restore config failed: Requires no argument\n")) << o.err;
  EXPECT_TRUE(Recorded("DiInstallDevice").empty());
  EXPECT_FALSE(ConfWritten());
  EXPECT_EQ(Run({"restore", "config"}, "0\n\n").code, 1);  // Enter declines
  EXPECT_FALSE(ConfWritten());
}

// One fstab entry mounts a device on /data, which systemd names data.mount; the tests look for the
// drop-in folder under that unit name.
class UpdateCommandTest : public ToolCommandTest {
 protected:
  void SetUp() override {
    kalvo::machine::init_machine(kalvo::machine::default_machine(0), false);
    view_.file("/dev/kvd0n1", "").fstab("/dev/kvd0n1 /data ext4 defaults 0 0\n");
    service_ = Service::kAnswering;
  }
  kalvo::testing::LinuxView view_;
};

// The first line on err is the result of the whole command, then one follows for the mount point.
// The second run finds the drop-in in place and still lists /data, with null rather than an empty
// list for the removed ones.
TEST_F(UpdateCommandTest, WritesTheDropInsAndReportsEachMountPoint) {
  Outcome o = Run({"update", "mount_dependency"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "Update mount dependency successfully.\nUpdate mount dependency Added mount point: /data successfully.\n");
  EXPECT_EQ(lfs::kind_of("/etc/systemd/system/data.mount.d/override.conf"), lfs::Kind::file);
  EXPECT_EQ(Recorded("systemctl"), std::vector<std::string>{"systemctl daemon-reload"});
  Outcome json = Run({"up", "mount_dependency", "--format", "json"});
  EXPECT_NE(json.out.find("\"DependedMountPoints\": [\n            \"/data\"\n        ],\n        \"RemovedDependencies\": null"),
            std::string::npos)
      << json.out;
}

// The drop-in is written although the reload fails, so the mount point keeps its success line
// while the command as a whole ends with 2.
TEST_F(UpdateCommandTest, AFailingReloadExits2AndStillPrints) {
  kalvo::machine::add_fault({"systemctl", "", "fail", 1, 1, 0});
  Outcome o = Run({"update", "mount_dependency"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "Update mount dependency failed: exit status 1\nUpdate mount dependency Added mount point: /data successfully.\n");
}

TEST_F(UpdateCommandTest, ADropInThatCannotBeWrittenIsAFailure) {
  // A plain file at the folder's path makes the mkdir for /data fail; /logs shows that the work
  // goes on and that the reload still follows.
  view_.file("/dev/kvd1n1", "")
      .fstab("/dev/kvd0n1 /data ext4 defaults 0 0\n/dev/kvd1n1 /logs ext4 defaults 0 0\n")
      .file("/etc/systemd/system/data.mount.d", "not a folder");
  Outcome o = Run({"update", "mount_dependency"});
  EXPECT_EQ(o.code, 2) << o.err;
  EXPECT_TRUE(o.err.starts_with("Update mount dependency failed: mkdir /etc/systemd/system/data.mount.d: ")) << o.err;
  EXPECT_NE(o.err.find("Update mount dependency Added mount point: /data failed: mkdir "), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("Added mount point: /data successfully"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("Added mount point: /logs successfully."), std::string::npos) << "the others are still written";
  EXPECT_EQ(lfs::kind_of("/etc/systemd/system/logs.mount.d/override.conf"), lfs::Kind::file);
  EXPECT_EQ(Recorded("systemctl"), std::vector<std::string>{"systemctl daemon-reload"});
  Outcome json = Run({"update", "mount_dependency", "--format", "json"});
  EXPECT_EQ(json.code, 2);
  EXPECT_NE(json.out.find("\"ErrorCode\": 2"), std::string::npos) << json.out;
}

TEST_F(UpdateCommandTest, AStaleDropInThatStaysIsReportedFailedInBothForms) {
  // /mnt/old is not in fstab, so its drop-in is stale; systemd writes the "/" inside a path as
  // "-", which gives mnt-old.mount. The file holds the tool's own text, kDropInText.
  view_.file("/etc/systemd/system/mnt-old.mount.d/override.conf", std::string(update::kDropInText));
  kalvo::machine::add_fault({"linux_remove", "mnt-old.mount.d/override.conf", "fail", EPERM, 2, 0});
  Outcome o = Run({"update", "mount_dependency"});
  EXPECT_EQ(o.code, 2) << o.err;
  const std::string error = "remove /etc/systemd/system/mnt-old.mount.d/override.conf: Operation not permitted";
  EXPECT_EQ(o.err, "Update mount dependency failed: " + error +
                       "\nUpdate mount dependency Added mount point: /data successfully.\n"
                       "Update mount dependency Removed mount point: /mnt/old failed: " + error + "\n");
  EXPECT_EQ(o.err.find("Removed mount point: /mnt/old successfully"), std::string::npos);
  Outcome json = Run({"update", "mount_dependency", "--format", "json"});
  EXPECT_EQ(json.code, 2);
  const nlohmann::json parsed = nlohmann::json::parse(json.out);
  EXPECT_EQ(parsed["ErrorCode"], 2);
  // A failed removal must not be listed as removed: it stands under FailedMountPoints with its
  // error.
  EXPECT_TRUE(parsed["Result"]["RemovedDependencies"].is_null()) << json.out;
  EXPECT_EQ(parsed["Result"]["FailedMountPoints"]["/mnt/old"], error) << json.out;
  EXPECT_EQ(lfs::kind_of("/etc/systemd/system/mnt-old.mount.d/override.conf"), lfs::Kind::file);
}

// Code 3 is for wrong arguments and 2 for work that failed, as the missing fstab at the end shows.
// Neither a drop-in nor a reload may come from the refused runs.
TEST_F(UpdateCommandTest, AnArgumentIsASyntaxErrorAndTouchesNothing) {
  Outcome o = Run({"update", "mount_dependency", "x"});
  EXPECT_EQ(o.code, 3);
  EXPECT_TRUE(o.err.starts_with("Update mount dependency failed: Requires no argument\n")) << o.err;
  Outcome json = Run({"update", "mount_dependency", "x", "--format", "json"});
  EXPECT_EQ(json.code, 3);
  // The whole JSON text is compared, so a change of indent or key order fails here too.
  EXPECT_EQ(json.out, "{\n    \"ErrorCode\": 3,\n    \"ErrorMessage\": \"Requires no argument\",\n    \"Result\": null\n}\n");
  EXPECT_EQ(lfs::kind_of("/etc/systemd/system/data.mount.d"), lfs::Kind::missing);
  EXPECT_TRUE(Recorded("systemctl").empty());
  view_.remove("/etc/fstab");
  o = Run({"update", "mount_dependency"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "Update mount dependency failed: open /etc/fstab: No such file or directory\n");
}

}  // namespace
}  // namespace kalvoctl::cmd

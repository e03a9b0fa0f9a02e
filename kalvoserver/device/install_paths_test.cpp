/*
 * Checks the path getters in two ways: as plain text against the full expected paths, and by
 * writing a file through one getter and reading it back from a temporary system root.
 */
#include "device/install_paths.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "device/file_util.h"
#include "sysroot.h"

namespace kalvo {
namespace {

TEST(InstallPaths, EveryGetterAppendsItsSuffixToProgramFiles) {
  const std::pair<std::string, std::string> cases[] = {
      {get_config_path(), "C:\\Program Files\\Morvane\\conf\\kalvo.conf"},
      {get_server_config_path(), "C:\\Program Files\\Morvane\\conf\\kalvoserver.conf"},
      {get_event_db_path(), "C:\\Program Files\\Morvane\\conf\\event.db"},
      {get_log_dir(), "C:\\Program Files\\Morvane\\logs\\"},
      {get_server_log_path(), "C:\\Program Files\\Morvane\\logs\\kalvo_server.log"},
      {get_led_conf_dir(), "C:\\Program Files\\Morvane\\led_conf\\"},
      {get_vendor_yaml_path(), "C:\\Program Files\\Morvane\\led_conf\\vendor.yaml"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(InstallPaths, ConfigPathLandsInTheSystemRoot) {
  kalvo::testing::TempSysroot root;
  // The folder is made first, so the test does not depend on write_whole_file creating missing
  // directories.
  std::filesystem::create_directories(root.c("Program Files/Morvane/conf"));
  ASSERT_EQ(write_whole_file(get_config_path(), "cfg"), 0);
  EXPECT_EQ(kalvo::testing::TempSysroot::read(root.c("Program Files/Morvane/conf/kalvo.conf")), "cfg");
}

}  // namespace
}  // namespace kalvo

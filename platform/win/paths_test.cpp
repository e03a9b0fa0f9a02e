#include "win/paths.h"

#include <gtest/gtest.h>

#include "sysroot.h"

namespace kalvo::win {
namespace {

using kalvo::testing::SysrootTest;

class PathsTest : public SysrootTest {};

TEST_F(PathsTest, WindowsPathsMapUnderTheSystemRoot) {
  const auto root = sysroot_.path();
  struct Case {
    const char* in;
    std::filesystem::path out;
  };
  const Case cases[] = {
      {"C:\\Program Files\\Morvane\\conf\\kalvo.conf", root / "C/Program Files/Morvane/conf/kalvo.conf"},
      {"C:/Program Files/Morvane/l10n/en-us.json", root / "C/Program Files/Morvane/l10n/en-us.json"},
      {"d:\\data\\x", root / "D/data/x"},
      {"\\\\?\\C:\\long\\path", root / "C/long/path"},
      {"relative\\file", root / "C/relative/file"},
      {"/etc/passwd", root / "C/etc/passwd"},
      {"C:\\..\\..\\..\\etc\\passwd", root / "C/etc/passwd"},
      {"C:\\a\\.\\b\\..\\c", root / "C/a/c"},
  };
  for (const Case& c : cases) {
    auto mapped = map_path(c.in);
    ASSERT_TRUE(mapped) << c.in;
    EXPECT_EQ(*mapped, c.out) << c.in;
  }
}

TEST_F(PathsTest, DeviceAndNetworkPathsAreNotFiles) {
  for (const char* p : {"\\\\.\\PhysicalDrive0", "\\\\?\\pci#ven_144d&dev_a80a#{guid}", "\\\\server\\share\\f", ""}) {
    EXPECT_FALSE(map_path(p)) << p;
  }
  EXPECT_TRUE(is_device_namespace("\\\\.\\PhysicalDrive0"));
  EXPECT_TRUE(is_device_namespace("\\\\?\\scsi#disk"));
  EXPECT_FALSE(is_device_namespace("\\\\?\\C:\\x"));
  EXPECT_FALSE(is_device_namespace("C:\\x"));
}

TEST(KnownFolders, ProgramFilesIsAnswered) {
  char buffer[MAX_PATH];
  ASSERT_TRUE(sh_get_special_folder_path_a(buffer, CSIDL_PROGRAM_FILES, 0));
  EXPECT_STREQ(buffer, "C:\\Program Files");
  EXPECT_FALSE(sh_get_special_folder_path_a(buffer, 0x7777, 0));
}

}  // namespace
}  // namespace kalvo::win
